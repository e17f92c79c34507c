#include "line/open.h"

#include <memory>
#include <span>
#include <utility>

#include "base/format.h"
#include "norvlib/shipped.h"
#include "project/upgrade.h"

namespace norv::line {

base::Result<Opened> Open(const project::Project& p, bool upgrade, std::string_view profile,
                          const catalog::Catalog* extra) {
  base::Result<catalog::Catalog> own = p.Catalog();
  if (!upgrade && own.has_value()) return Opened{p, std::move(own), "", {}};
  base::Result<catalog::Catalog> shipped = norvlib::ShippedProfile(profile);
  if (!shipped.has_value()) return base::Fail(std::move(shipped.error()));
  if (extra != nullptr) AddMissing(*extra, *shipped);
  base::Result<project::Upgraded> up = project::Upgrade(p, *shipped);
  if (!up.has_value()) {
    if (own.has_value()) return base::Fail(std::move(up.error()));
    return base::Fail(
        base::Errorf("project packages: %v (upgrade failed too: %v)", own.error(), up.error()));
  }
  Opened o{std::move(up->Project), catalog::Catalog{}, "", std::move(up->Changes)};
  o.Cat = o.Project.Catalog();
  if (!own.has_value()) o.Fallback = project::FallbackNote(own.error(), profile);
  return o;
}

void AddMissing(const catalog::Catalog& source, catalog::Catalog& target) {
  std::vector<std::shared_ptr<const norvpkg::Package>> missing;
  for (const auto& [name, c] : source.Packages()) {
    if (target.Get(name) == nullptr) missing.push_back(c->Pkg);
  }
  if (missing.empty()) return;
  if (target.Import(std::span<const std::shared_ptr<const norvpkg::Package>>(missing))) return;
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
