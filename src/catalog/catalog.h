// The catalog: the packages installed in one running configuration, by name. It is changed
// only by Import, which takes a whole batch of packages and installs all of it or nothing:
// the batch is checked, compiled and tried on a staging copy, and only a fully successful
// batch replaces the catalog's contents (one swap of the map).
//
// Compiled packages are immutable and shared: a clone holds the same packages, and a clone
// made before an import keeps seeing the old ones. A catalog itself is not safe for use by
// several threads at once; its callers serialise.
//
// After every successful import: every requirement of every installed package names an
// installed package whose version satisfies it, and the requirement graph has no cycle; of
// each interface family only the highest MAJOR is installed; a global ST name is declared
// only by identical source files.
#ifndef NORV_CATALOG_CATALOG_H_
#define NORV_CATALOG_CATALOG_H_

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "norvpkg/compiled.h"
#include "norvpkg/manifest.h"
#include "norvpkg/semver.h"

namespace norv::catalog {

// The actions of a report entry.
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kUpgrade = "upgrade";
inline constexpr std::string_view kNoop = "no-op";
inline constexpr std::string_view kSuperseded = "superseded";

// One package of an import batch.
struct Entry {
  std::string Name;
  std::string Version;  // the version in the batch
  // "no-op" and "upgrade": the installed version; "superseded": the name of the installed
  // package that supersedes it; "install": empty.
  std::string From;
  std::string Action;  // kInstall, kUpgrade, kNoop or kSuperseded
  // "upgrade": the bump the changes need (may be below the version step); else none.
  norvpkg::Bump Bump = norvpkg::Bump::kNone;

  static const base::json::Fields<Entry>& JSONFields();
};

// The outcome of one import. JSON keys are the field names; Bump is written as its number,
// an empty list as null.
struct Report {
  std::vector<Entry> Entries;      // in batch order
  std::vector<std::string> Trial;  // one text per trial run, in batch order

  static const base::json::Fields<Report>& JSONFields();
};

// The import report as the server sends it (compact).
base::Result<std::string> ReportJSON(const Report& r);

class Catalog;

// A trial run of one newly compiled component against the staging catalog (holding the whole
// batch, not yet committed): a text for the report, or an error that refuses the import.
using Trial = std::function<base::Result<std::string>(
    const Catalog& staging, const std::shared_ptr<const norvpkg::Compiled>& pkg)>;

class Catalog {
 public:
  using Map = std::map<std::string, std::shared_ptr<const norvpkg::Compiled>>;

  // An empty catalog.
  Catalog() = default;
  static Catalog New() { return Catalog(); }

  // The package installed under exactly that name, or null.
  std::shared_ptr<const norvpkg::Compiled> Get(std::string_view name) const;
  // A catalog holding the same packages.
  Catalog Clone() const { return *this; }
  // The installed names in ascending byte order.
  std::vector<std::string> Names() const;
  // The first package in Names order whose id is exactly id and whose kind is component,
  // animated, system or load; null when there is none.
  std::shared_ptr<const norvpkg::Compiled> ByID(std::string_view id) const;
  // The named packages and everything they require, each once, every package after its
  // requirements. Fails with "package %s is not installed".
  base::Result<std::vector<std::shared_ptr<const norvpkg::Compiled>>> Closure(
      std::span<const std::string> names) const;

  // A catalog holding the packages of this one installed under those names, shared (nothing
  // is compiled again). The names must include every requirement of each (as Closure gives
  // them), so that the invariants below hold for the subset too. Fails with "package %s is
  // not installed".
  base::Result<Catalog> Subset(std::span<const std::string> names) const;

  // Imports a batch of packages in transport form, with an optional trial run of every newly
  // installed or upgraded component. On error the catalog is unchanged.
  //
  // Batch packages that require an interface which the same import finds superseded (a
  // higher installed MAJOR covers it) find no package of that name and fail with "package
  // %s: requirement %s %s is not available". An older interface MAJOR that the installed
  // newer one does not cover is refused ("interface %s is older than the installed %s").
  base::Result<Report> Import(std::span<const std::shared_ptr<const norvpkg::Package>> batch,
                              const Trial& trial = nullptr);
  // The same for manifests given by value (each is moved into a shared manifest).
  base::Result<Report> Import(std::vector<norvpkg::Package> batch, const Trial& trial = nullptr);

  // The whole map (for the catalog's own checks and for tests).
  const Map& Packages() const { return pkgs_; }

 private:
  Map pkgs_;
};

}  // namespace norv::catalog

#endif  // NORV_CATALOG_CATALOG_H_
