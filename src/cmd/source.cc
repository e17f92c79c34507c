/*
 * Turns the shared source options into a loaded line. flags fills a source as the FlagSet parses.
 * load then opens the -project file, or else the -layout file, and passes a callback to
 * line::Prepare that applies -seed and then the -set overrides. It returns the result with its
 * catalog held by a shared pointer.
 */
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
  // Only the last dot is cut, so "a.b.json" gives "a.b"; a name without a dot stays whole, and
  // ".json" becomes the empty string.
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

namespace {

// Writes what opening changed to err: the fallback line, then one "upgraded: " line per change.
void report(const line::Opened& o, std::ostream& err) {
  if (!o.Fallback.empty()) err << o.Fallback << '\n';
  for (const std::string& c : o.Changes) err << "upgraded: " << c << '\n';
  err.flush();
}

}  // namespace

base::Result<line::Opened> maybeUpgrade(const source& s, const project::Project& p,
                                        std::ostream& err) {
  base::Result<line::Opened> o = line::OpenProject(p, s.upgrade, s.profile, nullptr);
  if (o) report(*o, err);
  return o;
}

base::Status applySets(layout::Layout& l, std::span<const std::string> sets) {
  for (const std::string& text : sets) {
    // The split is at the first '=', so "M1.speed=2=3" has key "M1.speed" and value "2=3", which
    // then goes to the number reader.
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Errorf("-set %q: want ID.param=value", text));
    }
    std::string_view key = std::string_view(text).substr(0, eq);
    std::string_view val = std::string_view(text).substr(eq + 1);
    norvpkg::Value v;
    // Only the exact lowercase words are booleans; "True" goes to the number reader like any other
    // text.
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

// The line of the source options, opened: the -project file (upgraded when asked or needed),
// else the -layout file on the -profile's packages.
base::Result<line::Opened> opened(const source& s, std::ostream& err) {
  if (!s.projectPath.empty()) {
    // When -project is set, -layout is never read. The file is read with project::kMaxFileBytes as
    // its limit before decoding.
    base::Result<std::string> data = base::ReadFileUpTo(s.projectPath, project::kMaxFileBytes);
    if (!data) return base::Fail(std::move(data.error()));
    base::Result<project::Project> p = project::Decode(*data);
    if (!p) return base::Fail(std::move(p.error()));
    return maybeUpgrade(s, *p, err);
  }
  if (s.layoutPath.empty()) return base::Fail("-layout or -project is required");
  base::Result<std::string> data = base::ReadFileUpTo(s.layoutPath, layout::kMaxLayoutBytes);
  if (!data) return base::Fail(std::move(data.error()));
  base::Result<layout::Layout> l = layout::Decode(*data);
  if (!l) return base::Fail(std::move(l.error()));
  // A layout opens as a new project named by projectName, so "lines/demo.json" opens as "demo";
  // -upgrade plays no part on this path.
  return line::OpenLayout(projectName(s.layoutPath), *l, s.profile);
}

}  // namespace

base::Result<loaded> load(const source& s, std::ostream& err) {
  base::Result<line::Opened> o = opened(s, err);
  if (!o) return base::Fail(std::move(o.error()));
  // The seed is applied before the -set overrides, and an override error returned here fails the
  // whole load.
  auto adjust = [&s](layout::Layout& l, const catalog::Catalog& cat) -> base::Status {
    if (s.seed >= 0) {
      // A non-negative seed keeps only its low 32 bits through the casts: 4294967297 becomes 1.
      scenario::ApplySeed(l, cat, static_cast<uint32_t>(static_cast<uint64_t>(s.seed)));
    }
    return applySets(l, s.sets);
  };
  base::Result<line::Loaded> l = line::Prepare(std::move(*o), nullptr, adjust);
  if (!l) return base::Fail(std::move(l.error()));
  // The built catalog moves into a shared pointer to const, so the loaded line and every holder of
  // that pointer share one read-only catalog.
  auto cat = std::make_shared<const catalog::Catalog>(std::move(l->Cat));
  return loaded{std::move(l->Project), std::move(cat), std::move(l->Built)};
}

}  // namespace norv::cmd
