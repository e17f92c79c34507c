/*
 * Implements the layout reader and writer and the passes that fit a layout to a catalog. Decode
 * caps the size and then hands the text to the JSON reader, which is driven by the JSONFields
 * tables below; Write encodes through the same tables. MigrateFrom renames parameters on a copy
 * and then calls AttachSystems; Migrate only gathers saved versions first. AttachSystems gives
 * unserved instances new system instances with fresh IDs from SystemIDs and moves parameters to
 * them. DetachSystems moves parameters back when a system type is gone, and Adapt runs attach
 * before detach on a copy.
 */
#include "layout/layout.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "norvpkg/semver.h"

namespace norv::layout {

namespace json = base::json;
using json::Rule;

const json::Fields<Instance>& Instance::JSONFields() {
  // The table is built on first use and shared by every later call; the Write test expects keys in
  // this chain's order (id, type, x, y, rot, flip, params).
  static const auto f = json::Fields<Instance>("Instance")
                            .Field("id", &Instance::ID)
                            .Field("type", &Instance::Type)
                            .Field("x", &Instance::X)
                            .Field("y", &Instance::Y)
                            .Field("rot", &Instance::Rot)
                            .Field("flip", &Instance::Flip, Rule::kWhenSet)
                            .Field("params", &Instance::Params, Rule::kWhenSet);
  return f;
}

const json::Fields<SystemInst>& SystemInst::JSONFields() {
  static const auto f = json::Fields<SystemInst>("SystemInst")
                            .Field("id", &SystemInst::ID)
                            .Field("type", &SystemInst::Type)
                            .Field("params", &SystemInst::Params, Rule::kWhenSet)
                            .Field("serves", &SystemInst::Serves, Rule::kWhenSet);
  return f;
}

const json::Fields<Layout>& Layout::JSONFields() {
  // "instances" has no kWhenSet rule, so an absent list is still written, as null.
  static const auto f = json::Fields<Layout>("Layout")
                            .Field("instances", &Layout::Instances)
                            .Field("systems", &Layout::Systems, Rule::kWhenSet)
                            .Field("loads", &Layout::Loads, Rule::kWhenSet);
  return f;
}

const std::vector<Instance>& Layout::Insts() const {
  // A function-local static lets the const overload return a reference without making the list
  // present.
  static const std::vector<Instance> kNone;
  return Instances ? *Instances : kNone;
}

std::vector<Instance>& Layout::Insts() {
  // Creating the list here makes edits through the returned reference persist, and a layout
  // touched this way writes [] instead of null.
  if (!Instances) Instances.emplace();
  return *Instances;
}

base::Result<Layout> Decode(std::string_view data) {
  // A document of exactly kMaxLayoutBytes still passes; one byte more fails without being parsed.
  if (data.size() > kMaxLayoutBytes) {
    return base::Fail(base::Errorf("layout larger than %d bytes", kMaxLayoutBytes));
  }
  Layout l;
  base::Status st = json::Decode(data, l);
  if (!st) {
    // Only trailing data gets its own message; every other reader error is wrapped with %w, so it
    // stays the cause.
    const json::ReadError* re = st.error().As<json::ReadError>();
    if (re != nullptr && re->kind == json::ErrorKind::kTrailingData) {
      return base::Fail(base::Errorf("layout: trailing data after the JSON object"));
    }
    return base::Fail(base::Errorf("layout: %w", st.error()));
  }
  return l;
}

base::Result<std::string> Write(const Layout& l, const json::Style& style) {
  return json::Encode(l, style);
}

bool hasParam(const norvpkg::Compiled* pkg, std::string_view name) {
  if (pkg == nullptr || pkg->Pkg == nullptr) return false;
  const norvpkg::Package& p = *pkg->Pkg;
  if (p.Physical && p.Physical->Params) {
    for (const auto& pp : *p.Physical->Params) {
      if (pp.Name == name) return true;
    }
  }
  // Control and external parameters match only through a "field:" source, so their variable names
  // never count: "field:jamTime" knows "jamTime", and the 6 skips "field:".
  auto field = [&](const std::vector<norvpkg::Param>& ps) {
    for (const auto& q : ps) {
      std::string_view s = q.Source;
      if (s.starts_with("field:") && s.substr(6) == name) return true;
    }
    return false;
  };
  if (p.Control && field(p.Control->Params)) return true;
  if (p.External && field(p.External->Params)) return true;
  return false;
}

namespace {

constexpr bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidID(std::string_view id) {
  // The length is counted in bytes, and any non-ASCII byte fails the letter and digit tests.
  if (id.empty() || id.size() > 32 || !IsLetter(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

Layout MigrateFrom(const Layout& l, const SavedVersions& saved, const catalog::Catalog& cat) {
  Layout out = l;
  if (out.Instances) {
    for (Instance& inst : *out.Instances) {
      auto sv = saved.find(inst.Type);
      if (sv == saved.end() || sv->second.empty()) continue;
      auto pkg = cat.ByID(inst.Type);
      if (pkg == nullptr || !pkg->Pkg->Migration || pkg->Pkg->Migration->RenameParams.empty()) {
        continue;
      }
      const norvpkg::Migration& m = *pkg->Pkg->Migration;
      auto have = norvpkg::ParseSemver(sv->second);
      auto current = norvpkg::ParseSemver(pkg->Pkg->Version);
      auto from = norvpkg::ParseSemver(m.From);
      if (!have || !current || !from) continue;
      // With From 1.0.0 and current 1.2.0, a saved 1.1.9 is renamed, while 1.2.0 (not below
      // current) and 0.9.0 (below From) are skipped.
      if (from->Compare(*have) > 0 || have->Compare(*current) >= 0) continue;
      // Renames go in ascending order of the old name (the map's order).
      for (const auto& [old_name, new_name] : m.RenameParams) {
        auto it = inst.Params.find(old_name);
        if (it == inst.Params.end()) continue;
        // The value is copied before erase invalidates the iterator; insert_or_assign then
        // overwrites an existing new name, so len 3000 with length 1000 leaves length 3000.
        norvpkg::Value v = it->second;
        inst.Params.erase(it);
        inst.Params.insert_or_assign(new_name, v);
      }
    }
  }
  AttachSystems(out, cat);
  return out;
}

Layout Migrate(const Layout& l, const catalog::Catalog& old_cat, const catalog::Catalog& new_cat) {
  SavedVersions saved;
  for (const Instance& inst : l.Insts()) {
    auto pkg = old_cat.ByID(inst.Type);
    // Types missing from old_cat get no saved version, so MigrateFrom leaves their instances
    // alone.
    if (pkg != nullptr) saved[inst.Type] = pkg->Pkg->Version;
  }
  return MigrateFrom(l, saved, new_cat);
}

std::shared_ptr<const norvpkg::Compiled> systemFor(const catalog::Catalog& cat,
                                                   std::string_view port) {
  // The first match in Names() order wins.
  for (const std::string& name : cat.Names()) {
    auto pkg = cat.Get(name);
    if (pkg == nullptr || pkg->Pkg->Kind != "system") continue;
    const auto& ext = pkg->Pkg->External;
    if (ext && ext->Serve && ext->Serve->Port == port) return pkg;
  }
  return nullptr;
}

namespace {

// The free system IDs of one layout: prefix + 1, 2, ..., skipping every instance and system ID
// and every ID handed out before. An ID once taken stays taken, so each prefix's count
// resumes where it stopped: n IDs cost O(n + IDs of the layout) look-ups in all.
class SystemIDs {
 public:
  explicit SystemIDs(const Layout& l) {
    for (const Instance& inst : l.Insts()) used_.insert(inst.ID);
    for (const SystemInst& s : l.Systems) used_.insert(s.ID);
  }

  // The first free prefix + n, now taken.
  std::string Next(std::string_view prefix) {
    auto it = last_.find(prefix);
    // The transparent comparator lets the lookup use the string_view, but the key must be stored
    // as a std::string.
    if (it == last_.end()) it = last_.emplace(std::string(prefix), 0).first;
    for (uint64_t& n = it->second;;) {
      // The count is pre-incremented from 0, so with WCS2 and WCS4 already used, three calls give
      // WCS1, WCS3 and WCS5.
      std::string id = base::Sprintf("%s%d", prefix, ++n);
      if (used_.insert(id).second) return id;
    }
  }

 private:
  std::unordered_set<std::string> used_;
  std::map<std::string, uint64_t, std::less<>> last_;  // prefix -> the last number tried
};

}  // namespace

std::string nextSystemID(const Layout& l, std::string_view prefix) {
  // A fresh SystemIDs is built on each call, so an unchanged layout always gets the same answer.
  return SystemIDs(l).Next(prefix);
}

void AttachSystems(Layout& l, const catalog::Catalog& cat) {
  if (!l.Instances) return;
  std::set<std::string, std::less<>> served;
  // Seeding from existing systems skips instances that are already served; the insert below also
  // skips a later instance with a duplicate ID.
  for (const SystemInst& s : l.Systems) served.insert(s.Serves.begin(), s.Serves.end());
  SystemIDs ids(l);
  // The serving system package by comm port (systemFor walks the catalog).
  std::map<std::string, std::shared_ptr<const norvpkg::Compiled>, std::less<>> system_of;
  for (Instance& inst : *l.Instances) {
    auto pkg = cat.ByID(inst.Type);
    if (pkg == nullptr || pkg->Pkg->Comm.empty() || served.contains(inst.ID)) continue;
    const std::string& port = pkg->Pkg->Comm.front().ID;
    auto known = system_of.find(port);
    // Null results are remembered too, so systemFor walks the catalog once per port.
    if (known == system_of.end()) known = system_of.emplace(port, systemFor(cat, port)).first;
    const auto& sys = known->second;
    if (sys == nullptr) continue;
    // With no palette the prefix is empty, and IDs are plain numbers.
    std::string prefix = sys->Pkg->Palette ? sys->Pkg->Palette->Prefix : "";
    SystemInst si;
    si.ID = ids.Next(prefix);
    si.Type = sys->Pkg->ID;
    for (auto it = inst.Params.begin(); it != inst.Params.end();) {
      // A parameter moves only when the system knows it and the instance's package does not: belt
      // destinations=5 moves, jamTime=2 stays.
      if (!hasParam(pkg.get(), it->first) && hasParam(sys.get(), it->first)) {
        si.Params.insert_or_assign(it->first, it->second);
        it = inst.Params.erase(it);
      } else {
        ++it;
      }
    }
    si.Serves.push_back(inst.ID);
    served.insert(inst.ID);
    l.Systems.push_back(std::move(si));
  }
}

void DetachSystems(Layout& l, const catalog::Catalog& cat) {
  std::vector<SystemInst> kept;
  for (SystemInst& s : l.Systems) {
    auto pkg = cat.ByID(s.Type);
    // A system of an installed system type is kept even when the IDs it serves are not instances.
    if (pkg != nullptr && pkg->Pkg->Kind == "system") {
      kept.push_back(std::move(s));
      continue;
    }
    // With no instance list, the parameters of a dropped system are lost.
    if (!l.Instances) continue;
    for (const std::string& id : s.Serves) {
      Instance* inst = nullptr;
      for (Instance& i : *l.Instances) {
        if (i.ID == id) {
          inst = &i;
          break;
        }
      }
      if (inst == nullptr) continue;
      auto ipkg = cat.ByID(inst->Type);
      for (const auto& [name, value] : s.Params) {
        // Parameters the instance's package does not know go away with the system, and known ones
        // overwrite the instance's values.
        if (hasParam(ipkg.get(), name)) inst->Params.insert_or_assign(name, value);
      }
    }
  }
  // The list is replaced only after the loop, because the kept systems were moved out of
  // l.Systems.
  l.Systems = std::move(kept);
}

Layout Adapt(const Layout& l, const catalog::Catalog& cat) {
  Layout out = l;
  // Attaching first means instances served by a system about to be detached still count as served,
  // so they get a new system only on a later pass.
  AttachSystems(out, cat);
  DetachSystems(out, cat);
  return out;
}

}  // namespace norv::layout
