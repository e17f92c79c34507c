#include "cmd/source.h"

#include <ostream>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/numparse.h"
#include "line/open.h"
#include "norvlib/shipped.h"
#include "scenario/apply.h"

namespace norv::cmd {

void flags(source& s, base::FlagSet& fs) {
  fs.String(&s.layoutPath, "layout", "", "layout JSON (shipped catalog)");
  fs.String(&s.projectPath, "project", "", "project file (norv-project/1)");
  fs.String(&s.profile, "profile", "default",
            "shipped package profile for -layout and -upgrade: default or 1tk11 (1Tk11 parity "
            "versions)");
  fs.Bool(&s.upgrade, "upgrade", false,
          "move a -project onto the shipped packages (newer versions, migrations); automatic "
          "when its own packages no longer build");
  fs.Strings(&s.sets, "set",
             "override an instance or system parameter: ID.param=value (repeatable)");
  fs.Int64(&s.seed, "seed", -1,
           "seed every external random generator (sources, readers, WCS); -1 = the layout's own");
}

std::string projectName(const std::string& layout_path) {
  std::string base = base::BaseName(layout_path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

base::Result<project::Project> maybeUpgrade(const source& s, project::Project p,
                                            std::ostream& err) {
  base::Result<line::Opened> o = line::Open(p, s.upgrade, s.profile, nullptr);
  if (!o) return base::Fail(std::move(o.error()));
  if (!o->Fallback.empty()) err << o->Fallback << '\n';
  for (const std::string& c : o->Changes) err << "upgraded: " << c << '\n';
  err.flush();
  return std::move(o->Project);
}

base::Status applySets(layout::Layout& l, std::span<const std::string> sets) {
  for (const std::string& text : sets) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Errorf("-set %q: want ID.param=value", text));
    }
    std::string_view key = std::string_view(text).substr(0, eq);
    std::string_view val = std::string_view(text).substr(eq + 1);
    norvpkg::Value v;
    if (val == "true") {
      v = norvpkg::Bool(true);
    } else if (val == "false") {
      v = norvpkg::Bool(false);
    } else {
      base::Result<double> x = base::ParseFloat(val);  // finite numbers only
      if (!x) return base::Fail(base::Errorf("-set %q: %w", text, x.error()));
      v = norvpkg::Value{*x, false};
    }
    if (base::Status st = scenario::ApplySet(l, key, v); !st) {
      return base::Fail(base::Errorf("-set %w", st.error()));
    }
  }
  return {};
}

namespace {

base::Result<project::Project> projectOf(const source& s, std::ostream& err) {
  if (!s.projectPath.empty()) {
    base::Result<std::string> data = base::ReadFileUpTo(s.projectPath, project::kMaxFileBytes);
    if (!data) return base::Fail(std::move(data.error()));
    base::Result<project::Project> p = project::Decode(*data);
    if (!p) return p;
    return maybeUpgrade(s, std::move(*p), err);
  }
  if (s.layoutPath.empty()) return base::Fail("-layout or -project is required");
  base::Result<std::string> data = base::ReadFileUpTo(s.layoutPath, layout::kMaxLayoutBytes);
  if (!data) return base::Fail(std::move(data.error()));
  base::Result<layout::Layout> l = layout::Decode(*data);
  if (!l) return base::Fail(std::move(l.error()));
  base::Result<catalog::Catalog> shipped = norvlib::ShippedProfile(s.profile);
  if (!shipped) return base::Fail(std::move(shipped.error()));
  auto adapted = std::make_shared<layout::Layout>(layout::Adapt(*l, *shipped));
  return project::New(projectName(s.layoutPath), *shipped, std::move(adapted));
}

}  // namespace

base::Result<loaded> load(const source& s, std::ostream& err) {
  base::Result<project::Project> p = projectOf(s, err);
  if (!p) return base::Fail(std::move(p.error()));
  base::Result<catalog::Catalog> cat = p->Catalog();
  if (!cat) return base::Fail(std::move(cat.error()));
  auto shared = std::make_shared<const catalog::Catalog>(std::move(*cat));
  layout::Layout& l = *p->Layout;
  if (s.seed >= 0) {
    scenario::ApplySeed(l, *shared, static_cast<uint32_t>(static_cast<uint64_t>(s.seed)));
  }
  if (base::Status st = applySets(l, s.sets); !st) return base::Fail(std::move(st.error()));
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(*shared, l);
  if (!built) return base::Fail(std::move(built.error()));
  return loaded{std::move(*p), std::move(shared), std::move(*built)};
}

}  // namespace norv::cmd
