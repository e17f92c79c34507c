// The floor editor on a line: edits, snap previews, the configuration tree and comparison.
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "layout/snap.h"
#include "line/line.h"

namespace norv::line {

namespace {

// The id a new component is shown under in snap previews.
constexpr std::string_view kNewID = "NEW";

// Puts "NEW" where the preview's texts name the internal id: the id opens a snapped text
// ("<id>.<port> to ...") and follows the opening of a refusal ("not connected: <id> port ...").
void ShowAsNew(layout::EditResult& r, const std::string& internal) {
  r.ID = std::string(kNewID);
  const std::string dotted = internal + ".";
  if (r.Snapped.starts_with(dotted)) {
    r.Snapped = std::string(kNewID) + r.Snapped.substr(internal.size());
  }
  const std::string refused = "not connected: " + internal + " ";
  if (r.Refused.starts_with(refused)) {
    r.Refused = "not connected: " + std::string(kNewID) + r.Refused.substr(refused.size() - 1);
  }
}

}  // namespace

base::Result<EditResp> Line::Edit(const layout::Edit& e) {
  if (running_) return base::Fail(ErrRunning());
  base::Result<layout::Applied> a = layout::Apply(cat_, built_.get(), lay_, e);
  if (!a.has_value()) return base::Fail(Refuse(Why::kInvalid, a.error().Message()));
  EditResp resp;
  resp.Errors = a->Built->Errors;
  resp.Result = std::move(a->Result);
  if (base::Status in = install(std::move(a->Layout), a->Built); !in.has_value()) {
    return base::Fail(Refuse(Why::kInvalid, in.error().Message()));
  }
  resp.Rev = rev_;
  return resp;
}

base::Result<layout::EditResult> Line::Snap(std::string_view id, std::string_view type, double x,
                                            double y, std::optional<int64_t> rot) const {
  layout::Layout others;
  others.Instances.emplace();
  others.Instances->reserve(lay_.Insts().size());
  others.Loads = lay_.Loads;
  const layout::Instance* dragged = nullptr;
  for (const layout::Instance& i : lay_.Insts()) {
    if (dragged == nullptr && !id.empty() && i.ID == id) {
      dragged = &i;
    } else {
      others.Instances->push_back(i);
    }
  }
  layout::Instance inst;
  std::string internal;
  if (dragged != nullptr) {
    inst = *dragged;
  } else {
    if (!id.empty() && id != kNewID) {
      return base::Fail(Refuse(Why::kNotFound, base::Sprintf("no instance %q", id)));
    }
    // '#' is outside the id rule, and the loop makes the id unique even in a layout read from
    // a file, whose ids are not checked.
    std::unordered_set<std::string_view> ids;
    for (const layout::Instance& i : lay_.Insts()) ids.insert(i.ID);
    internal = "#" + std::string(kNewID);
    while (ids.contains(internal)) internal += "#";
    inst.ID = internal;
    inst.Type = std::string(type);
  }
  if (cat_.ByID(inst.Type) == nullptr) {
    return base::Fail(Refuse(Why::kInvalid, base::Sprintf("unknown component type %q", inst.Type)));
  }
  if (rot.has_value()) inst.Rot = *rot;
  inst.X = x;
  inst.Y = y;
  layout::Placement placed = layout::Snap(cat_, built_.get(), others, inst);
  if (dragged == nullptr) ShowAsNew(placed.Result, internal);
  return std::move(placed.Result);
}

layout::Config Line::Config() const { return layout::Tree(cat_, lay_, *built_); }

base::Result<layout::Compare> Line::Compare(std::string_view type) const {
  layout::Config tree = Config();
  for (const layout::ConfigType& t : tree.Types) {
    if (t.Type == type) return layout::CompareType(t);
  }
  return base::Fail(Refuse(Why::kNotFound, base::Sprintf("no component type %q", type)));
}

}  // namespace norv::line
