// Speed of the browser page over the 100-component benchmark line (the one sim_bench runs: a
// source, 98 straights of 1500 mm with external logic, a sink, on the test packages). The line
// is written as a project with its packages into a temporary folder and served by the release
// norv; tests/ui/ui_bench.mjs then drives the page in headless chromium and prints
//   ui: N components, M loads, frame apply X ms, scene build Y ms, Z draw calls; sample line N2 components, Z2 draw calls
// (script time of applying one frame, of building the scene, and the draw calls of one draw;
// then the draw calls of the built-in sample line, served by a second norv, for comparison).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "layout/layout.h"
#include "project/project.h"
#include "sim/fixture_testing.h"

namespace {

using namespace norv;

[[noreturn]] void Die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "ui_bench: %s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  auto cat = sim::testing::FixtureCatalog();
  if (!cat) Die("catalog", cat.error());
  auto lay = layout::Decode(sim::testing::GeneratedLineJSON(100, 55, 1500));
  if (!lay) Die("layout", lay.error());
  auto proj = project::New("bench100", *cat, std::make_shared<layout::Layout>(std::move(*lay)));
  if (!proj) Die("project", proj.error());
  auto text = project::Encode(*proj);
  if (!text) Die("encode", text.error());

  char tmpl[] = "/tmp/norv-ui-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("ui_bench: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string file = dir + "/bench100.norvproj";
  if (auto st = base::WriteFile(file, *text); !st) Die("write", st.error());

  const std::string cmd = "node '" NORV_SOURCE_DIR "/tests/ui/ui_bench.mjs' '" NORV_BINARY_DIR
                          "/norv' '" + file + "'";
  std::fflush(stdout);
  int rc = std::system(cmd.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc == 0 ? 0 : 1;
}
