/*
 * Edits layouts before building. ApplySet writes an "ID.param" value into every instance and
 * system with that ID. ApplySeed asks the catalog which packages take a seed through a field and
 * routes each derived value through ApplySet. HashLayout names a layout by hashing its compact
 * JSON text.
 */
#include "scenario/apply.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/json_write.h"

namespace norv::scenario {

base::Status ApplySet(layout::Layout& l, std::string_view key, const norvpkg::Value& value) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return base::Fail(base::Errorf("%q: want ID.param", key));
  std::string_view id = key.substr(0, dot);
  std::string param(key.substr(dot + 1));
  bool found = false;
  // When the layout has no instance list, only systems are searched.
  if (l.Instances) {
    for (layout::Instance& in : *l.Instances) {
      if (in.ID != id) continue;
      // Duplicate IDs are all updated, not just the first.
      in.Params.insert_or_assign(param, value);
      found = true;
    }
  }
  for (layout::SystemInst& s : l.Systems) {
    if (s.ID != id) continue;
    s.Params.insert_or_assign(param, value);
    found = true;
  }
  if (found) return {};
  // The error lists every ID so the user can see the valid choices.
  std::vector<std::string> ids;
  for (const layout::Instance& in : l.Insts()) ids.push_back(in.ID);
  for (const layout::SystemInst& s : l.Systems) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  std::string have;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) have += ' ';
    have += ids[i];
  }
  return base::Fail(base::Errorf("%q: no instance or system %s (have %s)", key, id, have));
}

namespace {

// The parameter name that feeds the package's external "nSeed", or "" when there is none.
std::string SeedParam(const catalog::Catalog& cat, const std::string& type) {
  auto pkg = cat.ByID(type);
  if (pkg == nullptr || !pkg->Pkg->External) return "";
  // Only the first "nSeed" parameter decides. Its source must be "field:" followed by at least one
  // character, otherwise there is no seed parameter.
  for (const norvpkg::Param& p : pkg->Pkg->External->Params) {
    if (p.Name != "nSeed") continue;
    constexpr std::string_view kField = "field:";
    if (p.Source.size() > kField.size() && p.Source.starts_with(kField)) {
      return p.Source.substr(kField.size());
    }
    return "";
  }
  return "";
}

}  // namespace

void ApplySeed(layout::Layout& l, const catalog::Catalog& cat, uint32_t seed) {
  // IDs and names are copied first: ApplySet walks the lists being changed.
  struct Target {
    std::string key;
    double value;
  };
  std::vector<Target> targets;
  const std::vector<layout::Instance>& insts = l.Insts();
  for (size_t i = 0; i < insts.size(); i++) {
    std::string name = SeedParam(cat, insts[i].Type);
    if (!name.empty()) {
      // Instances use their index among all instances, not among seeded ones. With seed 7,
      // instance 2 gets 9, and system entry 0 below gets 1007.
      targets.push_back({insts[i].ID + "." + name, double(seed) + double(i)});
    }
  }
  for (size_t j = 0; j < l.Systems.size(); j++) {
    std::string name = SeedParam(cat, l.Systems[j].Type);
    if (!name.empty()) {
      targets.push_back({l.Systems[j].ID + "." + name, double(seed) + 1000 + double(j)});
    }
  }
  for (const Target& t : targets) {
    (void)ApplySet(l, t.key, norvpkg::Value{t.value, false});  // failures are ignored
  }
}

base::Result<std::string> HashLayout(const layout::Layout& l) {
  // A write failure is returned unchanged.
  base::Result<std::string> text = layout::Write(l, base::json::kCompact);
  if (!text) return text;
  auto sum = base::Sha256(*text);
  // Only the first 8 digest bytes are used, giving 16 hex digits.
  return base::HexBytes(sum.data(), 8);
}

}  // namespace norv::scenario
