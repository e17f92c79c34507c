/*
 * Turns a decoded project or a bare layout into an Opened record, and then, through Prepare, into
 * a catalog plus a built layout. OpenProject keeps the project's own catalog unless it fails to
 * import or an upgrade is asked for; otherwise it upgrades onto a shipped profile widened by
 * extra. OpenLayout always uses a shipped profile. Prepare must follow an open: it surfaces a
 * deferred catalog error, applies the caller's adjustment and builds, tagging catalog and build
 * failures with a LoadStep payload. AddMissing is the merge both steps use to bring in packages a
 * catalog lacks.
 */
#include "line/open.h"

#include <memory>
#include <span>
#include <utility>

#include "base/format.h"
#include "norvlib/shipped.h"
#include "project/upgrade.h"

namespace norv::line {

namespace {

// err, still itself, marked with the step of Prepare that gave it.
base::Error AtStep(base::Error err, LoadStep::Kind kind) {
  std::string msg = err.Message();
  // The message is copied out on its own line first because err itself is handed over to the new
  // error here.
  return base::Error(std::move(msg), std::move(err)).WithPayload(LoadStep{kind});
}

}  // namespace

base::Result<Opened> OpenProject(const project::Project& p, bool upgrade, std::string_view profile,
                                 const catalog::Catalog* extra) {
  base::Result<catalog::Catalog> own = p.Catalog();
  // Fast path: the own catalog imported and no upgrade was asked for, so no profile is loaded and
  // Changes stays empty.
  if (!upgrade && own.has_value()) return Opened{p, std::move(own), "", {}};
  base::Result<catalog::Catalog> shipped = norvlib::ShippedProfile(profile);
  if (!shipped.has_value()) return base::Fail(std::move(shipped.error()));
  // Merged before the upgrade so that the upgrade sees extra's packages too.
  if (extra != nullptr) AddMissing(*extra, *shipped);
  base::Result<project::Upgraded> up = project::Upgrade(p, *shipped);
  if (!up.has_value()) {
    // When the own catalog imported, only the upgrade's error is reported; otherwise both failures
    // are reported together.
    if (own.has_value()) return base::Fail(std::move(up.error()));
    return base::Fail(
        base::Errorf("project packages: %v (upgrade failed too: %v)", own.error(), up.error()));
  }
  // Cat is filled after construction because it must come from the upgraded project once that has
  // been moved into o.
  Opened o{std::move(up->Project), catalog::Catalog{}, "", std::move(up->Changes)};
  o.Cat = o.Project.Catalog();
  // The note is set only when the fallback was forced by an import failure, not when the upgrade
  // was merely requested.
  if (!own.has_value()) o.Fallback = project::FallbackNote(own.error(), profile);
  return o;
}

base::Result<Opened> OpenLayout(std::string name, const layout::Layout& l,
                                std::string_view profile) {
  base::Result<catalog::Catalog> shipped = norvlib::ShippedProfile(profile);
  if (!shipped.has_value()) return base::Fail(std::move(shipped.error()));
  auto adapted = std::make_shared<layout::Layout>(layout::Adapt(l, *shipped));
  base::Result<project::Project> p = project::New(std::move(name), *shipped, std::move(adapted));
  if (!p.has_value()) return base::Fail(std::move(p.error()));
  // The project's packages are the shipped catalog's own: shared, not imported again.
  std::vector<std::string> names;
  names.reserve(p->Packages.size());
  for (const auto& pkg : p->Packages) names.push_back(pkg->Name);
  base::Result<catalog::Catalog> cat = shipped->Subset(names);
  return Opened{std::move(*p), std::move(cat), "", {}};
}

base::Result<Loaded> Prepare(Opened o, const catalog::Catalog* extra, const Adjust& adjust) {
  if (!o.Cat.has_value()) return base::Fail(AtStep(std::move(o.Cat.error()), LoadStep::kCatalog));
  Loaded out{std::move(o.Project), std::move(*o.Cat), nullptr};
  if (extra != nullptr) AddMissing(*extra, out.Cat);
  // A project without a layout is built as an empty one rather than dereferencing null.
  if (out.Project.Layout == nullptr) out.Project.Layout = std::make_shared<layout::Layout>();
  layout::Layout& l = *out.Project.Layout;
  if (adjust) {
    if (base::Status st = adjust(l, out.Cat); !st.has_value()) return base::Fail(st.error());
  }
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(out.Cat, l);
  if (!built.has_value()) return base::Fail(AtStep(std::move(built.error()), LoadStep::kLayout));
  out.Built = std::move(*built);
  return out;
}

void AddMissing(const catalog::Catalog& source, catalog::Catalog& target) {
  std::vector<std::shared_ptr<const norvpkg::Package>> missing;
  for (const auto& [name, c] : source.Packages()) {
    if (target.Get(name) == nullptr) missing.push_back(c->Pkg);
  }
  if (missing.empty()) return;
  if (target.Import(std::span<const std::shared_ptr<const norvpkg::Package>>(missing))) return;
  // A package that failed in one pass is retried in the next, after others went in; the loop ends
  // when a pass adds nothing or nothing is left.
  for (;;) {
    bool any = false;
    std::vector<std::shared_ptr<const norvpkg::Package>> left;
    for (const auto& p : missing) {
      if (target.Get(p->Name) != nullptr) continue;
      if (target.Import(std::span<const std::shared_ptr<const norvpkg::Package>>(&p, 1))) {
        any = true;
      } else {
        left.push_back(p);
      }
    }
    if (!any || left.empty()) return;
    missing = std::move(left);
  }
}

}  // namespace norv::line
