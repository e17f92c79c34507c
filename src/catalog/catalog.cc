/*
 * Implements the catalog's lookups, its dependency closure and its all-or-nothing import, plus the
 * JSON field tables of the import report. Import checks each batch manifest's checksum and that no
 * name repeats, and orders the batch so that each package follows the batch packages it requires.
 * ImportOne then runs for each package against a staging clone, so every compiled package is
 * visible to those after it. Whole-catalog rule checks and the optional trial runs run on the
 * staging map, and only when all succeed is the staging map swapped into the catalog.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/json_write.h"
#include "catalog/bump.h"
#include "catalog/rules.h"
#include "norvpkg/codec.h"

namespace norv::catalog {

using base::Errorf;
using base::Fail;
using norvpkg::Compiled;
using norvpkg::Package;
using Rule = base::json::Rule;

const base::json::Fields<Entry>& Entry::JSONFields() {
  static const auto f = base::json::Fields<Entry>("Entry")
                            .Field("Name", &Entry::Name)
                            .Field("Version", &Entry::Version)
                            .Field("From", &Entry::From)
                            .Field("Action", &Entry::Action)
                            .Field("Bump", &Entry::Bump);
  return f;
}

const base::json::Fields<Report>& Report::JSONFields() {
  // Both lists are written as null when empty, so a report with no entries and no trial texts has
  // two null keys.
  static const auto f = base::json::Fields<Report>("Report")
                            .Field("Entries", &Report::Entries, Rule::kNullIfEmpty)
                            .Field("Trial", &Report::Trial, Rule::kNullIfEmpty);
  return f;
}

base::Result<std::string> ReportJSON(const Report& r) {
  return base::json::Encode(r, base::json::kCompact);
}

std::shared_ptr<const Compiled> Catalog::Get(std::string_view name) const {
  // The map's comparator is not transparent, so a std::string is built to search with.
  auto it = pkgs_.find(std::string(name));
  return it == pkgs_.end() ? nullptr : it->second;
}

std::vector<std::string> Catalog::Names() const {
  std::vector<std::string> out;
  out.reserve(pkgs_.size());
  for (const auto& [name, c] : pkgs_) out.push_back(name);
  return out;
}

std::shared_ptr<const Compiled> Catalog::ByID(std::string_view id) const {
  // A linear scan in name order; the first match wins, and packages of any other kind with that id
  // are skipped.
  for (const auto& [name, c] : pkgs_) {
    const Package& p = *c->Pkg;
    if (p.ID == id &&
        (p.Kind == "component" || p.Kind == "animated" || p.Kind == "system" || p.Kind == "load")) {
      return c;
    }
  }
  return nullptr;
}

base::Result<std::vector<std::shared_ptr<const Compiled>>> Catalog::Closure(
    std::span<const std::string> names) const {
  // Roots are sorted, so the output order does not depend on the order the names are given in; a
  // repeated name is skipped by visited.
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::set<std::string, std::less<>> visited;
  std::vector<std::shared_ptr<const Compiled>> out;
  // A post-order walk with an explicit stack; a name is marked visited before its
  // requirements, so a cycle ends the walk instead of looping.
  struct Frame {
    std::shared_ptr<const Compiled> c;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const std::string& name) -> base::Status {
    // A name already visited is skipped even if it is still on the stack, which is what stops a
    // cycle from looping.
    if (!visited.insert(name).second) return {};
    auto c = Get(name);
    if (c == nullptr) return Fail(Errorf("package %s is not installed", name));
    stack.push_back(Frame{std::move(c), 0});
    return {};
  };
  for (const std::string& root : sorted) {
    if (base::Status st = visit(root); !st) return Fail(std::move(st).error());
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& reqs = f.c->Pkg->Requires;
      // A frame is emitted only once all its requirements are done, so for A requiring B and B
      // requiring C the output is C, B, A.
      if (!reqs || f.next >= reqs->size()) {
        out.push_back(std::move(f.c));
        stack.pop_back();
        continue;
      }
      // next is advanced and the name taken before visit, because visit may push onto the stack,
      // and f is not used after that push.
      const std::string& r = (*reqs)[f.next++].Name;
      if (base::Status st = visit(r); !st) return Fail(std::move(st).error());
    }
  }
  return out;
}

base::Result<Catalog> Catalog::Subset(std::span<const std::string> names) const {
  Catalog out;
  for (const std::string& name : names) {
    auto c = Get(name);
    if (c == nullptr) return Fail(Errorf("package %s is not installed", name));
    // Repeated names are kept once; this does not check that the requirements are included.
    out.pkgs_.emplace(name, std::move(c));
  }
  return out;
}

namespace {

using Batch = std::map<std::string, std::shared_ptr<const Package>, std::less<>>;

// The batch in dependency order: a depth-first walk over the sorted names, each package after
// the batch packages it requires. Requirements outside the batch must be installed (names
// only).
base::Result<std::vector<std::shared_ptr<const Package>>> BatchOrder(const Batch& batch,
                                                                     const Catalog& live) {
  // kInProgress marks packages on the current stack, and meeting one of them again means a cycle;
  // kDone packages are already in order.
  enum Mark : uint8_t { kUnvisited, kInProgress, kDone };
  std::map<std::string_view, Mark> marks;
  std::vector<std::shared_ptr<const Package>> order;
  struct Frame {
    const Package* p;
    size_t next;
  };
  // The roots are taken in name order, since Batch is a std::map.
  for (const auto& [root, rp] : batch) {
    // operator[] inserts missing names as kUnvisited, the zero enumerator.
    if (marks[root] != kUnvisited) continue;
    std::vector<Frame> stack;
    marks[root] = kInProgress;
    stack.push_back(Frame{rp.get(), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Package& p = *f.p;
      if (!p.Requires || f.next >= p.Requires->size()) {
        marks[p.Name] = kDone;
        // p always comes from the batch, so this find always succeeds.
        order.push_back(batch.find(p.Name)->second);
        stack.pop_back();
        continue;
      }
      const norvpkg::Requirement& r = (*p.Requires)[f.next++];
      auto it = batch.find(r.Name);
      if (it == batch.end()) {
        // Outside the batch only the name is checked here, not the version.
        if (live.Get(r.Name) == nullptr) {
          return Fail(
              Errorf("package %s requires %s %s, which is neither installed nor in the batch",
                     p.Name, r.Name, r.Version));
        }
        continue;
      }
      Mark mk = marks[it->first];
      // For a requiring b and b requiring a the message is "dependency cycle: a -> b -> a".
      if (mk == kInProgress) {
        std::string path;
        for (size_t i = 0; i < stack.size(); ++i) {
          if (i > 0) path += " -> ";
          path += stack[i].p->Name;
        }
        return Fail(Errorf("dependency cycle: %s -> %s", path, r.Name));
      }
      if (mk == kUnvisited) {
        marks[it->first] = kInProgress;
        stack.push_back(Frame{it->second.get(), 0});
      }
    }
  }
  return order;
}

struct Imported {
  Entry entry;
  // Stays null for no-op and superseded entries, which are not added to staging.
  std::shared_ptr<const Compiled> compiled;  // null when nothing was compiled
};

// Imports one package into the staging map.
base::Result<Imported> ImportOne(Catalog::Map& staging, const std::shared_ptr<const Package>& p) {
  const std::string& name = p->Name;
  Imported out;
  out.entry.Name = name;
  out.entry.Version = p->Version;
  auto installed_it = staging.find(name);
  std::shared_ptr<const Compiled> installed =
      installed_it == staging.end() ? nullptr : installed_it->second;
  // Equal checksums mean the same content: the entry is a no-op and staging keeps the installed
  // package. A checksum missing on either side goes on to a full import.
  if (installed != nullptr && installed->Pkg->Checksum && p->Checksum &&
      installed->Pkg->Checksum->Value == p->Checksum->Value) {
    out.entry.From = installed->Pkg->Version;
    out.entry.Action = kNoop;
    return out;
  }
  internal::Supersede sup = internal::SupersededBy(staging, p);
  // The superseded package is not placed in staging.
  if (!sup.by.empty()) {
    // Batch packages that require this name then find no package of it, and fail with
    // "requirement ... is not available".
    out.entry.From = sup.by;
    out.entry.Action = kSuperseded;
    return out;
  }
  if (!sup.older.empty()) {
    // Installing it would only see it removed again by the family rules.
    return Fail(Errorf("interface %s is older than the installed %s", name, sup.older));
  }
  // Requirements are resolved from staging, which already holds the batch packages ordered before
  // this one.
  auto c = norvpkg::Check(p, internal::RequirementsOf(staging, *p));
  if (!c) return Fail(std::move(c).error());
  if (installed != nullptr) {
    const std::string& iv = installed->Pkg->Version;
    auto vi = norvpkg::ParseSemver(iv);
    auto vn = norvpkg::ParseSemver(p->Version);
    // The new version must parse and be strictly higher, so reusing the same version with a
    // different checksum is refused.
    if (!vi || !vn || vn->Compare(*vi) <= 0) {
      return Fail(
          Errorf("package %s: version %s is not above the installed %s", name, p->Version, iv));
    }
    norvpkg::Bump need = RequiredBump(*installed, **c);
    norvpkg::Bump step = norvpkg::BumpOf(*vi, *vn);
    // The version step must reach the bump the changes need; a larger step is accepted.
    if (static_cast<int>(step) < static_cast<int>(need)) {
      return Fail(Errorf("package %s: %s -> %s is a %s bump, the changes need %s", name, iv,
                         p->Version, norvpkg::BumpString(step), norvpkg::BumpString(need)));
    }
    out.entry.From = iv;
    out.entry.Action = kUpgrade;
    out.entry.Bump = need;
  } else {
    out.entry.Action = kInstall;
  }
  // Later batch packages and the whole-catalog checks see this compiled package.
  staging[name] = *c;
  out.compiled = *c;
  return out;
}

}  // namespace

base::Result<Report> Catalog::Import(std::span<const std::shared_ptr<const Package>> batch,
                                     const Trial& trial) {
  Report report;
  Batch by_name;
  for (const auto& p : batch) {
    // Checks every manifest before any compiling, so a bad batch fails before staging is made.
    if (p == nullptr) return Fail("import: the batch holds an empty manifest");
    if (base::Status st = norvpkg::VerifyChecksum(*p); !st) return Fail(std::move(st).error());
    // Names must be unique within a batch, since staging is keyed by name.
    if (!by_name.emplace(p->Name, p).second) {
      return Fail(Errorf("package %s appears twice in the batch", p->Name));
    }
  }
  auto order = BatchOrder(by_name, *this);
  if (!order) return Fail(std::move(order).error());

  // The clone shares the compiled packages, so failing at any point below leaves pkgs_ untouched.
  Catalog staging = Clone();
  std::vector<std::string> fresh;  // installed or upgraded, in batch order
  for (const auto& p : *order) {
    auto one = ImportOne(staging.pkgs_, p);
    if (!one) return Fail(std::move(one).error());
    report.Entries.push_back(std::move(one->entry));
    // Only installs and upgrades can be trial-run.
    if (one->compiled != nullptr) fresh.push_back(p->Name);
  }

  // These run once the whole batch is staged, so they judge the final combined state, not each
  // package alone.
  if (base::Status st = internal::CheckFamilies(staging.pkgs_); !st)
    return Fail(std::move(st).error());
  if (base::Status st = internal::CheckDependents(staging.pkgs_); !st) {
    return Fail(std::move(st).error());
  }
  // A cycle formed across imports (an upgrade that requires one of its own dependents)
  // would put a package before its requirement in every closure.
  if (base::Status st = internal::CheckCycles(staging.pkgs_); !st)
    return Fail(std::move(st).error());
  if (base::Status st = internal::CheckGlobalNames(staging.pkgs_); !st) {
    return Fail(std::move(st).error());
  }

  if (trial) {
    for (const std::string& name : fresh) {
      // The package as it will be committed (a component of the batch may have been rebound
      // onto a newer interface by the family rules).
      std::shared_ptr<const Compiled> c = staging.Get(name);
      // Skips names no longer in staging and anything that is not a component.
      if (c == nullptr || c->Pkg->Kind != "component") continue;
      auto text = trial(staging, c);
      // The first failing trial refuses the whole import, and the trial texts gathered so far are
      // discarded.
      if (!text) return Fail(Errorf("trial run of %s failed: %w", name, text.error()));
      report.Trial.push_back(std::move(*text));
    }
  }

  // The only change to the catalog: one swap, after which the old map is released with staging.
  pkgs_.swap(staging.pkgs_);
  return report;
}

base::Result<Report> Catalog::Import(std::vector<Package> batch, const Trial& trial) {
  std::vector<std::shared_ptr<const Package>> shared;
  shared.reserve(batch.size());
  // Each manifest is moved into shared ownership, so batch is left holding moved-from packages.
  for (Package& p : batch) shared.push_back(std::make_shared<const Package>(std::move(p)));
  return Import(std::span<const std::shared_ptr<const Package>>(shared), trial);
}

}  // namespace norv::catalog
