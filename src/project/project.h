// The project file "norv-project/1": a line that travels with its own packages. A project
// holds the layout, the complete package documents the layout needs (requirements before
// dependents, each with its sources) and the run settings, so a project file stands alone.
//
//   auto p = project::Decode(bytes);          // strict, 64 MiB at most
//   auto cat = p->Catalog();                   // exactly the project's packages
//   auto text = project::Encode(*p);           // two-space indent, final "\n"
//   auto sum = project::Checksum(*p);          // 64 hex digits (a replay's "project")
//
// A project shares its layout and packages (New hands the layout in, not a copy): changes
// to *Layout are seen by everything holding the project. Projects belong to one thread.
#ifndef NORV_PROJECT_PROJECT_H_
#define NORV_PROJECT_PROJECT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"

namespace norv::project {

inline constexpr std::string_view kFormat = "norv-project/1";
// The older identifier, accepted on reading and stored back as kFormat.
inline constexpr std::string_view kOldFormat = "ujo-project/1";
// The largest project, state dump or replay log the strict reading accepts, in bytes.
inline constexpr size_t kMaxFileBytes = 67108864;

// The run settings of a project. JSON keys: seed, speed.
struct Run {
  uint32_t Seed = 1;
  double Speed = 1;  // the interactive speed factor

  static const base::json::Fields<Run>& JSONFields();
};

// JSON keys in this order, none ever left out: format, name, packages, layout, run. A
// decoded project never has a null Layout.
struct Project {
  std::string Format;
  std::string Name;
  std::vector<std::shared_ptr<const norvpkg::Package>> Packages;
  std::shared_ptr<layout::Layout> Layout;
  project::Run Run;

  // A new catalog holding exactly the project's packages, imported as one batch without a
  // trial run; the import's error unchanged.
  base::Result<catalog::Catalog> Catalog() const;

  static const base::json::Fields<Project>& JSONFields();
};

// The strict reading of projects, state dumps and replay logs into a described record:
// more than kMaxFileBytes fails with "file larger than 67108864 bytes"; unknown keys are
// refused at every depth (the reader's errors unchanged); anything but white space after the
// value fails with "trailing data after the JSON value".
template <class T>
base::Status strict(std::string_view data, T& target) {
  if (data.size() > kMaxFileBytes) {
    return base::Fail(base::Errorf("file larger than %d bytes", kMaxFileBytes));
  }
  return base::json::Decode(data, target);
}

// Reads a project file. Errors: "project: %w" around strict's, "project format %q, want
// %q", "project: package %d is null", "project package %s: %w" (a package that does not
// decode again from its canonical form, 4194304 bytes at most). Packages are not compiled.
base::Result<Project> Decode(std::string_view data);

// The file bytes: two-space indented JSON with <, > and & escaped, and one final "\n".
base::Result<std::string> Encode(const Project& p);

// SHA-256 of the canonical form of the whole record (name, layout and run included), as 64
// lower-case hex digits.
base::Result<std::string> Checksum(const Project& p);

// A new project of the layout on the catalog: the packages of the instances (and the load
// packages their loaders name), of the systems and of the load overrides, closed over their
// requirements (requirements first); seed 1, speed 1. A line that names no load package gets
// the one the build would choose (the first load package by name), so it builds on the
// project's own catalog as it does on this one. The layout is shared, not copied. Errors:
// "instance %s: unknown type %s", "system %s: unknown type %s", the closure's error.
base::Result<Project> New(std::string name, const catalog::Catalog& cat,
                          std::shared_ptr<layout::Layout> layout);

}  // namespace norv::project

#endif  // NORV_PROJECT_PROJECT_H_
