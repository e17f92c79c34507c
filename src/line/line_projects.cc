// Projects and packages on a line: the project reply, loading (the one rule of line/open.h
// with the "default" profile and the line's packages), new and sample lines, the project file,
// the catalog list, package imports and the PLC export.
#include <map>
#include <utility>

#include "base/format.h"
#include "line/line.h"
#include "line/open.h"
#include "line/speed.h"
#include "norvpkg/codec.h"
#include "project/import_trial.h"

namespace norv::line {

// Copies the layout into a shared const object, so the reply never points into lay_; Upgraded
// stays empty here and only Load fills it.
ProjectMsg Line::ProjectReply() const {
  ProjectMsg m;
  m.Name = name_;
  m.Rev = rev_;
  m.Layout = std::make_shared<const layout::Layout>(lay_);
  m.Errors = built_->Errors;
  m.Seed = seed_;
  m.Speed = speed_;
  return m;
}

base::Result<ProjectMsg> Line::Load(const project::Project& p, bool upgrade) {
  if (running_) return base::Fail(ErrRunning());
  // This line's catalog is passed as the source of extra packages, so a project may use packages
  // the line already has installed.
  base::Result<Opened> opened = OpenProject(p, upgrade, "default", &cat_);
  if (!opened.has_value()) return base::Fail(Refuse(Why::kInvalid, opened.error().Message()));
  std::vector<std::string> upgraded = std::move(opened->Changes);
  // The fallback line goes first, ahead of the upgrade's own changes, so the reply lists it at the
  // top.
  if (!opened->Fallback.empty()) upgraded.insert(upgraded.begin(), std::move(opened->Fallback));
  base::Result<Loaded> l = Prepare(std::move(*opened), &cat_, nullptr);
  if (!l.has_value()) {
    // Only a failure tagged as the catalog step gets the "project packages" prefix; any other
    // failure, tagged or not, is reported as "project layout".
    const LoadStep* step = l.error().As<LoadStep>();
    const char* what =
        step != nullptr && step->kind == LoadStep::kCatalog ? "project packages" : "project layout";
    return base::Fail(Refuse(Why::kInvalid, base::Sprintf("%s: %v", what, l.error())));
  }
  // The new catalog is moved in before install, and the old one is kept so it can be put back if
  // install fails; the line is then left as it was.
  catalog::Catalog old = std::move(cat_);
  cat_ = std::move(l->Cat);
  if (base::Status in = install(*l->Project.Layout, l->Built); !in.has_value()) {
    cat_ = std::move(old);
    return base::Fail(Refuse(Why::kInvalid, in.error().Message()));
  }
  // Name, seed and speed are taken only after install succeeds, so a failed load keeps the line's
  // old run settings.
  name_ = l->Project.Name;
  seed_ = l->Project.Run.Seed;
  speed_ = SessionSpeed(l->Project.Run.Speed);
  ProjectMsg m = ProjectReply();
  m.Upgraded = std::move(upgraded);
  return m;
}

// Rebuilds the project from the current line and loads it with upgrade forced; Load does the
// running check.
base::Result<ProjectMsg> Line::Upgrade() {
  base::Result<project::Project> p = Project();
  if (!p.has_value()) return base::Fail(p.error());
  return Load(*p, true);
}

// Builds on whatever cat_ holds at the time of the call, and the caller swaps in the chosen
// catalog first. Seed and speed are left as they are, and the name changes only on success.
base::Result<ProjectMsg> Line::fresh(std::string name, layout::Layout l) {
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(cat_, l);
  if (!built.has_value()) return base::Fail(Refuse(Why::kInvalid, built.error().Message()));
  if (base::Status in = install(std::move(l), std::move(*built)); !in.has_value()) {
    return base::Fail(Refuse(Why::kInvalid, in.error().Message()));
  }
  name_ = std::move(name);
  return ProjectReply();
}

base::Result<ProjectMsg> Line::New(std::string name, std::optional<catalog::Catalog> profile) {
  if (running_) return base::Fail(ErrRunning());
  // The old catalog is copied rather than moved because fresh reads cat_ when no profile is given;
  // the copy is used only to restore cat_ on failure.
  catalog::Catalog old = cat_;
  if (profile.has_value()) cat_ = std::move(*profile);
  base::Result<ProjectMsg> m = fresh(std::move(name), layout::Layout{});
  if (!m.has_value()) cat_ = std::move(old);
  return m;
}

base::Result<ProjectMsg> Line::Sample(std::string name, const layout::Layout& sample,
                                      std::optional<catalog::Catalog> profile) {
  if (running_) return base::Fail(ErrRunning());
  catalog::Catalog old = cat_;
  if (profile.has_value()) cat_ = std::move(*profile);
  // The sample is fitted to the catalog just chosen, which is the profile's when one was given.
  base::Result<ProjectMsg> m = fresh(std::move(name), layout::Adapt(sample, cat_));
  if (!m.has_value()) cat_ = std::move(old);
  return m;
}

// An empty want keeps the current name, but that name is still checked. name_ is set before
// encoding, so a failed encode still leaves the rename in place.
base::Result<Download> Line::Save(std::string_view want) {
  std::string name = want.empty() ? name_ : std::string(want);
  if (base::Status ok = ValidName(name); !ok.has_value()) return base::Fail(ok.error());
  name_ = std::move(name);
  return ProjectFile();
}

base::Result<Download> Line::ProjectFile() const {
  base::Result<project::Project> p = Project();
  if (!p.has_value()) return base::Fail(p.error());
  base::Result<std::string> bytes = project::Encode(*p);
  if (!bytes.has_value()) return base::Fail(bytes.error());
  return Download{name_, std::move(*bytes)};
}

std::vector<CatEntry> Line::CatalogEntries() const {
  // Counts the uses of each type id by instances and by systems, for InLayout. std::less<> allows
  // lookup without building a temporary string.
  std::map<std::string, int64_t, std::less<>> count;
  for (const layout::Instance& i : lay_.Insts()) ++count[i.Type];
  for (const layout::SystemInst& s : lay_.Systems) ++count[s.Type];

  std::vector<CatEntry> out;
  out.reserve(cat_.Packages().size());
  // Maps a required package name to the packages that require it. It is applied in a second pass,
  // because a requirer can come before the package it requires in name order.
  std::map<std::string, std::vector<std::string>, std::less<>> users;
  for (const auto& [name, c] : cat_.Packages()) {
    const norvpkg::Package& p = *c->Pkg;
    CatEntry e;
    e.Name = p.Name;
    e.ID = p.ID;
    e.Version = p.Version;
    e.Kind = p.Kind;
    e.Description = p.Description;
    if (p.Requires.has_value()) {
      for (const norvpkg::Requirement& r : *p.Requires) {
        e.Requires.push_back(r.Name + " " + r.Version);
        users[r.Name].push_back(p.Name);
      }
    }
    if (p.Palette.has_value()) {
      e.Label = p.Palette->Label;
      e.Prefix = p.Palette->Prefix;
      e.Category = p.Palette->Category;
      e.Color = p.Palette->Color;
    }
    // Only these kinds get an InLayout count; any other kind, or a type that is not used, keeps
    // the default.
    if (p.Kind == "component" || p.Kind == "animated" || p.Kind == "system") {
      auto it = count.find(p.ID);
      if (it != count.end()) e.InLayout = it->second;
    }
    if (p.Control.has_value()) {
      e.FB = p.Control->FB;
      // The FB is listed for any package with a control section, but PLC is set only when its kind
      // is "component".
      e.PLC = p.Kind == "component";
    }
    if (p.External.has_value()) e.XFB = p.External->FB;
    if (p.Files.has_value()) {
      for (const auto& [file, text] : *p.Files) e.Files.push_back(file);
    }
    out.push_back(std::move(e));
  }
  for (CatEntry& e : out) {
    auto it = users.find(e.Name);
    if (it != users.end()) e.UsedBy = it->second;
  }
  return out;
}

base::Result<std::string> Line::PackageCanonical(std::string_view name) const {
  std::shared_ptr<const norvpkg::Compiled> c = cat_.Get(name);
  if (c == nullptr) return base::Fail(Refuse(Why::kNotFound, base::Sprintf("no package %q", name)));
  return norvpkg::Canonical(*c->Pkg);
}

base::Result<ImportResp> Line::Import(
    const std::vector<std::shared_ptr<const norvpkg::Package>>& batch, bool apply) {
  // A dry run is allowed while the line runs, because it touches only the staging copy.
  if (apply && running_) return base::Fail(ErrRunning());
  ImportResp resp;
  resp.Rev = rev_;
  catalog::Catalog staging = cat_.Clone();
  base::Result<catalog::Report> report = staging.Import(
      std::span<const std::shared_ptr<const norvpkg::Package>>(batch), project::Trial);
  // A refused batch is answered inside a successful result with OK false, not as a failure.
  if (!report.has_value()) {
    resp.Error = report.error().Message();
    return resp;
  }
  resp.Report = std::move(*report);
  // Rewrites the current layout from the old catalog to the staging one before the trial build.
  layout::Layout migrated = layout::Migrate(lay_, cat_, staging);
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(staging, migrated);
  if (!built.has_value()) {
    resp.Error =
        "the current layout does not build with these packages: " + built.error().Message();
    return resp;
  }
  if (!apply) {
    resp.OK = true;
    return resp;
  }
  catalog::Catalog old = std::move(cat_);
  cat_ = std::move(staging);
  if (base::Status in = install(std::move(migrated), std::move(*built)); !in.has_value()) {
    cat_ = std::move(old);
    resp.Error = in.error().Message();
    // Rev is read again here; the failed install is documented as changing nothing.
    resp.Rev = rev_;
    return resp;
  }
  resp.OK = true;
  resp.Applied = true;
  resp.Rev = rev_;
  return resp;
}

base::Result<Exported> Line::Export() const {
  base::Result<std::vector<stexport::File>> files = stexport::Export(cat_, *built_);
  if (!files.has_value()) return base::Fail(files.error());
  return Exported{name_, std::move(*files)};
}

}  // namespace norv::line
