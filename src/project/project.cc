/*
 * Implements the project record: its JSON field tables, the catalog of its own packages, decoding
 * with the format rewrite and package normalisation, encoding, the checksum of the whole record,
 * and New, which gathers the packages a layout needs from a catalog. Decode and New both leave
 * Format at kFormat and Layout non-null, and Encode and Checksum then work on that record.
 */
#include "project/project.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/hash.h"
#include "norvpkg/codec.h"

namespace norv::project {

namespace json = base::json;

const json::Fields<Run>& Run::JSONFields() {
  static const auto f =
      json::Fields<Run>("Run").Field("seed", &Run::Seed).Field("speed", &Run::Speed);
  return f;
}

const json::Fields<Project>& Project::JSONFields() {
  // The order of these Field calls is the key order the header promises for the encoded file.
  static const auto f = json::Fields<Project>("Project")
                            .Field("format", &Project::Format)
                            .Field("name", &Project::Name)
                            .Field("packages", &Project::Packages)
                            .Field("layout", &Project::Layout)
                            .Field("run", &Project::Run);
  return f;
}

base::Result<catalog::Catalog> Project::Catalog() const {
  catalog::Catalog cat;
  // All packages go in as one batch with no trial, so one package that fails to import fails the
  // whole catalog.
  base::Result<catalog::Report> r = cat.Import(Packages);
  if (!r) return base::Fail(std::move(r.error()));
  return cat;
}

base::Result<Project> Decode(std::string_view data) {
  Project p;
  if (base::Status st = strict(data, p); !st) {
    return base::Fail(base::Errorf("project: %w", st.error()));
  }
  // Either identifier is accepted, and Format is then set to kFormat, so re-encoding an old file
  // writes the new identifier.
  if (p.Format != kFormat && p.Format != kOldFormat) {
    return base::Fail(base::Errorf("project format %q, want %q", p.Format, kFormat));
  }
  p.Format = std::string(kFormat);
  for (size_t i = 0; i < p.Packages.size(); i++) {
    if (p.Packages[i] == nullptr) {
      return base::Fail(base::Errorf("project: package %d is null", i));
    }
    // Each package is turned into its canonical form and decoded again, so the project holds what
    // a package reader would produce. A package that fails this round trip is refused by name.
    base::Result<std::string> canon = norvpkg::Canonical(*p.Packages[i]);
    if (!canon) return base::Fail(std::move(canon.error()));
    base::Result<norvpkg::Package> again = norvpkg::Decode(*canon);
    if (!again) {
      return base::Fail(base::Errorf("project package %s: %w", p.Packages[i]->Name, again.error()));
    }
    // The pointer is replaced rather than the package edited, since the packages are held as
    // const.
    p.Packages[i] = std::make_shared<const norvpkg::Package>(std::move(*again));
  }
  if (p.Layout == nullptr) p.Layout = std::make_shared<layout::Layout>();
  return p;
}

base::Result<std::string> Encode(const Project& p) { return json::Encode(p, json::kTwoSpace); }

base::Result<std::string> Checksum(const Project& p) {
  base::Result<std::string> canon = norvpkg::Canonical(p);
  if (!canon) return canon;
  return base::Sha256Hex(*canon);
}

base::Result<Project> New(std::string name, const catalog::Catalog& cat,
                          std::shared_ptr<layout::Layout> layout) {
  if (layout == nullptr) layout = std::make_shared<layout::Layout>();
  std::set<std::string> names;
  // Any load override already names a load package, so the fallback below runs only when neither
  // an override nor a loader names one.
  bool load_named = !layout->Loads.empty();
  for (const layout::Instance& in : layout->Insts()) {
    auto pkg = cat.ByID(in.Type);
    if (pkg == nullptr) {
      return base::Fail(base::Errorf("instance %s: unknown type %s", in.ID, in.Type));
    }
    names.insert(pkg->Pkg->Name);
    if (pkg->Pkg->Physical) {
      for (const norvpkg::Loader& ld : pkg->Pkg->Physical->Loaders) {
        names.insert(ld.Load);
        load_named = true;
      }
    }
  }
  for (const layout::SystemInst& s : layout->Systems) {
    auto pkg = cat.ByID(s.Type);
    if (pkg == nullptr) {
      return base::Fail(base::Errorf("system %s: unknown type %s", s.ID, s.Type));
    }
    names.insert(pkg->Pkg->Name);
  }
  for (const auto& [load, params] : layout->Loads) names.insert(load);
  if (!load_named) {
    // The build picks the first load package by name for a line without loaders; the
    // project carries it so that the line builds on the project's own catalog too.
    for (const std::string& n : cat.Names()) {
      auto p = cat.Get(n);
      if (p != nullptr && p->Pkg->Kind == "load") {
        names.insert(n);
        break;
      }
    }
  }
  std::vector<std::string> sorted(names.begin(), names.end());  // std::set: byte order
  // Closure gets the names in sorted order, and the order of its result, requirements first,
  // becomes the project's package order.
  auto closure = cat.Closure(sorted);
  if (!closure) return base::Fail(std::move(closure.error()));
  Project p;
  p.Format = std::string(kFormat);
  p.Name = std::move(name);
  p.Layout = std::move(layout);
  p.Packages.reserve(closure->size());
  // Only the package documents (c->Pkg) are kept, not the catalog entries around them.
  for (const auto& c : *closure) p.Packages.push_back(c->Pkg);
  return p;
}

}  // namespace norv::project
