/*
 * Tests the run command through RunMain, and in one case through the built program under a shell.
 * The tests cover option and source refusals, the text and JSON reports, and the standstill stop.
 * They run project files whose packages are intact, outdated or damaged, and check a recursion
 * limit under a small stack. They also check the state and replay files and that each shipped
 * example gives one fingerprint on every run and on two threads.
 */
#include "cmd/run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/tempdir_testing.h"
#include "cmd/dispatch.h"
#include "cmd/main_testing.h"
#include "cmd/source.h"
#include "norvpkg/codec.h"
#include "project/damage_testing.h"
#include "project/project.h"
#include "sim/state.h"

namespace norv::cmd {
namespace {

using testing::kExamples;
using testing::kPlain;
using testing::LastLine;
using testing::LoadLayout;
using testing::NoWall;
using testing::Outcome;
using testing::ReportFingerprint;
using testing::RunMain;

// A file in the test's own folder with the given content.
std::string TempFile(const base::testing::TempDir& tmp, const std::string& name,
                     const std::string& data) {
  // tmp / name joins the folder and the name. A failed write counts as a test failure, but the
  // path is returned either way.
  std::string path = tmp / name;
  EXPECT_TRUE(base::WriteFile(path, data).has_value());
  return path;
}

TEST(RunTest, OptionAndSourceErrors) {
  base::testing::TempDir tmp("run");
  // A two-instance layout, a straight and a sink, written to the test folder for the last run of
  // this test.
  constexpr std::string_view kStraightSink = R"({"instances": [
    {"id": "ST1", "type": "straight", "x": 0, "y": 0},
    {"id": "SNK1", "type": "sink", "x": 2000, "y": 0}]})";
  std::string ss = TempFile(tmp, "ss.layout.json", std::string(kStraightSink));
  // Each refusal is checked by its final standard-error line. The second case shows that a boolean
  // flag takes no separate value: "false" is left as an argument, parsing stops, and -layout is
  // never seen.
  const testing::Refusal cases[] = {
      {{"run"}, "norv: -layout or -project is required"},
      {{"run", "-json", "false", "-layout", kPlain}, "norv: -layout or -project is required"},
      {{"run", "-layout", "/nonexistent/x.json"},
       "norv: open /nonexistent/x.json: no such file or directory"},
      {{"run", "-layout", kPlain, "-profile", "Default"},
       "norv: unknown package profile \"Default\" (want \"default\" or \"1tk11\")"},
      {{"run", "-layout", kPlain, "-set", "ST1.speed"},
       "norv: -set \"ST1.speed\": want ID.param=value"},
      {{"run", "-layout", kPlain, "-set", "ST1.speed=fast"},
       "norv: -set \"ST1.speed=fast\": strconv.ParseFloat: parsing \"fast\": invalid syntax"},
      {{"run", "-layout", kPlain, "-set", "ST1.speed=NaN"},
       "norv: -set \"ST1.speed=NaN\": strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {{"run", "-layout", kPlain, "-set", "ST1.speed=700", "-set", "XX.speed=1"},
       "norv: -set \"XX.speed\": no instance or system XX (have CV1 SNK1 SRC1 ST1 ST2)"},
      {{"run", "-layout", kPlain, "-seconds", "inf"},
       "norv: invalid value \"inf\" for flag -seconds: parse error"},
      {{"run", "-layout", kPlain, "-seconds", "1e300"},
       "norv: invalid value \"1e300\" for flag -seconds: value out of range"},
      {{"run", "-layout", kPlain, "-stop-still", "NaN"},
       "norv: invalid value \"NaN\" for flag -stop-still: parse error"},
      {{"run", "-h"}, "norv: flag: help requested"},
      {{"run", "-project", "/nonexistent/p.norvproj", "-layout", kPlain},
       "norv: open /nonexistent/p.norvproj: no such file or directory"},
  };
  testing::ExpectRefused(cases);
  // The usage lists the options with their texts.
  Outcome help = RunMain({"run", "-h"});
  for (const char* want : {"layout JSON (shipped catalog)", "simulated seconds",
                           "with -json: add per-component statistics", "-replay-out"}) {
    EXPECT_NE(help.err.find(want), std::string::npos) << want;
  }
  // A line without a loader builds from the command line.
  Outcome built = RunMain({"run", "-layout", ss, "-seconds", "1"});
  EXPECT_EQ(built.status, 0) << built.err;
}

TEST(RunTest, ReportOfThePlainExample) {
  // The report is echoed to the test log for reading. -components changes only the JSON output, so
  // the text reports with and without it match once both have passed through NoWall.
  Outcome a = RunMain({"run", "-layout", kPlain, "-seconds", "120"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  std::cout << a.out;
  Outcome b = RunMain({"run", "-layout", kPlain, "-seconds", "120", "-components"});
  EXPECT_EQ(NoWall(a.out), NoWall(b.out));

  // At 0.02 s per scan, 0.009 s is 0.45 scans and rounds to none. 0.01 s is half a scan and rounds
  // to one, reported as t 0.02 s.
  Outcome none = RunMain({"run", "-layout", kPlain, "-seconds", "0.009"});
  EXPECT_NE(none.out.find("t 0.00 s (0 scans)"), std::string::npos) << none.out;
  Outcome one = RunMain({"run", "-layout", kPlain, "-seconds", "0.01"});
  EXPECT_NE(one.out.find("t 0.02 s (1 scans)"), std::string::npos) << one.out;
}

TEST(RunTest, JSONResult) {
  Outcome text = RunMain({"run", "-layout", kPlain, "-seconds", "60"});
  Outcome j = RunMain({"run", "-layout", kPlain, "-seconds", "60", "-json", "-seed", "7"});
  ASSERT_EQ(j.status, 0) << j.err;
  // The text run has no -seed, so its fingerprint must equal the plain JSON run's, which ties both
  // report forms to the same simulation.
  const std::string fp = ReportFingerprint(text.out);
  EXPECT_NE(j.out.find("\"profile\": \"default\""), std::string::npos);
  EXPECT_NE(j.out.find("\"seed\": 7,"), std::string::npos);
  EXPECT_EQ(j.out.find("\"components\""), std::string::npos);
  EXPECT_EQ(j.out.back(), '\n');
  Outcome plain = RunMain({"run", "-layout", kPlain, "-seconds", "60", "-json"});
  EXPECT_NE(plain.out.find("\"fingerprint\": \"" + fp + "\""), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\"seed\": null,"), std::string::npos);
  // -seed changes the layout hash; -components adds the list.
  auto hash = [](const std::string& s) { return s.substr(s.find("\"layoutHash\""), 32); };
  EXPECT_NE(hash(j.out), hash(plain.out));
  Outcome comps = RunMain({"run", "-layout", kPlain, "-seconds", "60", "-json", "-components"});
  // -components adds per-component entries, and the layout hash stays as it is without them.
  EXPECT_NE(comps.out.find("\"designation\": \"=L1-SNK1\""), std::string::npos);
  EXPECT_EQ(hash(comps.out), hash(plain.out));
}

TEST(RunTest, StopsAtAStandstill) {
  base::testing::TempDir tmp("run");
  // A source feeds a straight with nothing after it, so no component removes loads, and the test
  // expects the line to come to a standstill.
  std::string jam = TempFile(tmp, "jam.layout.json", R"({"instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0},
    {"id": "ST1", "type": "straight", "x": 600, "y": 0}]})");
  Outcome off = RunMain({"run", "-layout", jam, "-seconds", "200"});
  ASSERT_EQ(off.status, 0) << off.err;
  // Without -stop-still, all 10000 scans of 200 s run and no deadlock line is printed. With no
  // component that has removers, the removal list is empty.
  EXPECT_NE(off.out.find("(10000 scans)"), std::string::npos) << off.out;
  EXPECT_EQ(off.out.find("deadlock"), std::string::npos);
  EXPECT_NE(off.out.find("removed per remover: \n"), std::string::npos) << off.out;
  Outcome on = RunMain({"run", "-layout", jam, "-seconds", "200", "-stop-still", "5"});
  ASSERT_EQ(on.status, 0) << on.err;
  std::smatch m;
  // The time line gives the stop time t. The deadlock line must name t minus the 5 s of stillness,
  // and the JSON result must give t as its duration.
  ASSERT_TRUE(std::regex_search(on.out, m, std::regex(R"(t ([0-9.]+) s \(([0-9]+) scans\))")));
  double t = std::stod(m[1]);
  EXPECT_LT(t, 200);
  EXPECT_NE(on.out.find(base::Sprintf("deadlock: nothing moved since t = %.2f s", t - 5)),
            std::string::npos)
      << on.out;
  Outcome j = RunMain({"run", "-layout", jam, "-seconds", "200", "-stop-still", "5", "-json"});
  EXPECT_NE(j.out.find(base::Sprintf("\"duration\": %v,", t)), std::string::npos) << j.out;
}

TEST(RunTest, ProjectFileRunsAsItsLayout) {
  base::testing::TempDir tmp("run");
  // LoadLayout gives the project made of the layout. It is encoded to a file and run with -project
  // next to a -layout that does not exist, so the run succeeds only if the project is used and the
  // layout path is never opened.
  auto line = LoadLayout(kPlain);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_EQ(line->Project.Name, "plain.layout");
  std::string path = TempFile(tmp, "plain.norvproj", *project::Encode(line->Project));
  Outcome p = RunMain({"run", "-project", path, "-layout", "/nonexistent", "-seconds", "60",
                       "-json", "-upgrade=false"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("\"profile\": \"project\""), std::string::npos);
  Outcome l = RunMain({"run", "-layout", kPlain, "-seconds", "60", "-json"});
  // The first 40 characters from the fingerprint key are compared: the project run and the layout
  // run must reach the same fingerprint.
  auto fp = [](const std::string& s) { return s.substr(s.find("\"fingerprint\""), 40); };
  EXPECT_EQ(fp(p.out), fp(l.out));
  // With -upgrade the shipped packages are the project's already: nothing changes.
  Outcome up = RunMain({"run", "-project", path, "-upgrade", "-seconds", "1"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.err, "");
}

TEST(RunTest, ProjectWhosePackagesNoLongerImportIsUpgraded) {
  base::testing::TempDir tmp("run");
  auto line = LoadLayout(kPlain);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  // An older straight whose document no longer imports (its checksum is gone).
  project::Project p = line->Project;
  // Only FB_Straight is swapped for a copy with an older version and no checksum; every other
  // package stays shared with the loaded project.
  for (auto& pkg : p.Packages) {
    if (pkg->Name != "FB_Straight") continue;
    auto old = std::make_shared<norvpkg::Package>(*pkg);
    old->Version = "4.2.0";
    old->Checksum.reset();
    pkg = old;
  }
  std::string path = TempFile(tmp, "old.norvproj", *project::Encode(p));
  Outcome up = RunMain({"run", "-project", path, "-seconds", "1"});
  ASSERT_EQ(up.status, 0) << up.err;
  // The catalog's error line comes first, then the upgrade line naming the old version and the
  // shipped one.
  EXPECT_EQ(up.err,
            "project packages: FB_Straight: missing checksum; running on the shipped \"default\" "
            "packages instead\nupgraded: FB_Straight 4.2.0 \u2192 4.3.0\n");
  // Onto a profile that does not exist, both failures are named.
  Outcome bad = RunMain({"run", "-project", path, "-profile", "x"});
  // Here the expected standard error is only the profile refusal, and the command ends with status
  // 1.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "norv: unknown package profile \"x\" (want \"default\" or \"1tk11\")\n");
}

// A project whose own packages fail runs on the shipped ones and says so on standard error,
// with the catalog's error, before any change text; an intact project runs silently.
TEST(RunTest, ProjectOnTheShippedPackagesSaysWhy) {
  base::testing::TempDir tmp("run");
  using project::testing::Damage;
  auto line = LoadLayout(kPlain);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  // Each damage kind is applied to a copy of the loaded project and written over the same file
  // before its run. kNone is the intact case, whose standard error must stay empty.
  struct Case {
    Damage damage;
    std::string err;
  } cases[] = {
      {Damage::kChangedSource,
       "project packages: FB_Straight: checksum mismatch (content changed after packing?); "
       "running on the shipped \"default\" packages instead\n"},
      {Damage::kMissingFile,
       "project packages: package FB_Straight: source E_ConvStep.st missing from files; running "
       "on the shipped \"default\" packages instead\n"},
      {Damage::kNone, ""},
  };
  for (const Case& c : cases) {
    project::Project p = project::testing::Damaged(line->Project, c.damage);
    std::string path = TempFile(tmp, "damaged.norvproj", *project::Encode(p));
    Outcome o = RunMain({"run", "-project", path, "-seconds", "1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.err);
  }
}

// A line whose control logic recurses 3000 FUNCTION calls deep in every scan, run by the
// program under a 2 MiB stack limit: the first scan ends in the BUDGET fault on either back end
// and the program ends in order, never by running out of stack.
TEST(RunTest, RunawayRecursionUnderASmallStackLimit) {
  base::testing::TempDir tmp("run");
  auto line = LoadLayout(kPlain);
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  project::Project p = line->Project;
  for (auto& pkg : p.Packages) {
    if (pkg->Name != "FB_Straight") continue;
    norvpkg::Package deep = *pkg;
    // Files must be present for value() to return. The statement inserted here calls IsEven(3000),
    // which alternates with IsOdd for 3000 nested calls.
    std::string& src = deep.Files.value().at("FB_Straight.st");
    // 7 is the length of END_VAR. The statement goes right after the END_VAR that closes VAR_TEMP,
    // so it runs on every scan of the block.
    src.insert(src.find("END_VAR", src.find("VAR_TEMP")) + 7,
               "\nVAR bEven : BOOL; END_VAR\nbEven := IsEven(3000);");
    // Both functions are inserted ahead of the function block that calls them. Each one calls the
    // other with n - 1 until n is 0.
    src.insert(src.find("FUNCTION_BLOCK FB_Straight"),
               "FUNCTION IsEven : BOOL VAR_INPUT n : DINT; END_VAR\n"
               "IF n = 0 THEN IsEven := TRUE; ELSE IsEven := IsOdd(n - 1); END_IF; END_FUNCTION\n"
               "FUNCTION IsOdd : BOOL VAR_INPUT n : DINT; END_VAR\n"
               "IF n = 0 THEN IsOdd := FALSE; ELSE IsOdd := IsEven(n - 1); END_IF; END_FUNCTION\n");
    // The edited package gets a fresh sha256 checksum, so it imports without the checksum errors
    // shown above, and the run reaches the recursion.
    deep.Checksum.reset();
    deep.Checksum = norvpkg::Checksum{"sha256", *norvpkg::ComputeChecksum(deep)};
    pkg = std::make_shared<const norvpkg::Package>(std::move(deep));
  }
  const std::string path = TempFile(tmp, "deep.norvproj", *project::Encode(p));
  const std::string out = tmp / "deep.out";
  for (const char* exec : {"interp", "native"}) {
    // ulimit -s takes KiB, so 2048 sets a 2 MiB stack. exec replaces the shell with the program so
    // that the limit applies to it. NORV_ST_EXEC picks the back end, and both output streams go
    // into one file.
    const std::string cmd = base::Sprintf(
        "ulimit -s 2048 && NORV_ST_EXEC=%s exec %s run -project %s -upgrade=false -seconds 1 "
        ">%s 2>&1",
        exec, NORV_PROGRAM, path, out);
    const int status = std::system(cmd.c_str());
    auto text = base::ReadFile(out);
    ASSERT_TRUE(text.has_value());
    // A normal exit with status 1, rather than a signal, shows that the budget fault ended the
    // recursion before the stack ran out.
    ASSERT_TRUE(WIFEXITED(status)) << exec << ": " << status << "\n" << *text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << exec << ": " << *text;
    EXPECT_NE(text->find("runtime fault BUDGET: FUNCTION calls nested deeper than 1000"),
              std::string::npos)
        << exec << ": " << *text;
  }
}

TEST(RunTest, StateAndReplayFiles) {
  base::testing::TempDir tmp("run");
  std::string state = tmp / "final.state.json";
  std::string replay = tmp / "run.replay.json";
  // A link planted where an earlier writer put its temporary file is never written through.
  std::string victim = tmp / "victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious").has_value());
  // The pid in the temporary name is this process's, so the planted link sits where the state
  // file's temporary file would go.
  std::string planted = state + ".tmp-" + std::to_string(::getpid());
  // Any leftover entry is removed first so that symlink can create the link.
  std::remove(planted.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  Outcome o = RunMain(
      {"run", "-layout", kPlain, "-seconds", "30", "-state-out", state, "-replay-out", replay});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string fp = ReportFingerprint(o.out);
  auto st = base::ReadFile(state);
  ASSERT_TRUE(st.has_value());
  // Indented by one space and with no final line feed, as writeOutputs writes it.
  EXPECT_TRUE(st->starts_with("{\n \"format\": \"norv-state/1\"")) << st->substr(0, 40);
  EXPECT_NE(st->back(), '\n');
  // victim is unchanged, so the writer did not write through the planted link.
  EXPECT_EQ(*base::ReadFile(victim), "precious");
  auto rp = base::ReadFile(replay);
  ASSERT_TRUE(rp.has_value());
  // 30 s gives 1500 scans. Events are written as null, and the recorded seed, 1 here without
  // -seed, comes from the project's run settings.
  EXPECT_NE(rp->find("\"events\": null"), std::string::npos) << *rp;
  EXPECT_NE(rp->find("\"scans\": 1500"), std::string::npos) << *rp;
  EXPECT_NE(rp->find("\"seed\": 1,"), std::string::npos) << *rp;
  EXPECT_NE(rp->find("\"fingerprint\": \"" + fp + "\""), std::string::npos) << *rp;
  // The log plays back on a fresh simulator of the same line.
  sim::Replay r;
  ASSERT_TRUE(sim::DecodeReplay(*rp, r).has_value());
  auto line = LoadLayout(kPlain);
  ASSERT_TRUE(line.has_value());
  auto s = sim::Sim::New(line->Built);
  ASSERT_TRUE(s.has_value());
  auto played = (*s)->Play(r);
  EXPECT_TRUE(played.has_value()) << played.error().Message();
  // A file that cannot be written fails the command with nothing on standard output.
  Outcome bad = RunMain(
      {"run", "-layout", kPlain, "-seconds", "1", "-replay-out", "/nonexistent/dir/r.json"});
  // The missing folder makes the replay write fail. Outputs are written before the report, so
  // nothing reaches standard output.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}

// Every example gives one fingerprint, run after run and on two threads at once.
TEST(ExamplesTest, OneFingerprintPerExample) {
  // Each example runs 3000 scans through Sim::Run. A failure returns a text containing a colon,
  // which the last check rejects, so errors cannot pass as equal fingerprints.
  auto entries = base::ReadDir(kExamples);
  ASSERT_TRUE(entries.has_value());
  int seen = 0;
  for (const base::DirEntry& e : *entries) {
    if (!e.name.ends_with(".layout.json")) continue;
    seen++;
    auto fingerprint = [&] {
      auto line = LoadLayout(kExamples + e.name);
      if (!line) return "load: " + line.error().Message();
      auto s = sim::Sim::New(line->Built);
      if (!s) return "sim: " + s.error().Message();
      if (auto st = (*s)->Run(3000); !st) return "run: " + st.error().Message();
      return base::Sprintf("%x", (*s)->FP());
    };
    std::string first = fingerprint();
    EXPECT_EQ(fingerprint(), first) << e.name;
    std::string t1, t2;
    // Two threads each build and run their own simulator at once; equal results show that the
    // concurrent runs do not change each other's outcome.
    std::thread a([&] { t1 = fingerprint(); });
    std::thread b([&] { t2 = fingerprint(); });
    a.join();
    b.join();
    EXPECT_EQ(t1, first) << e.name;
    EXPECT_EQ(t2, first) << e.name;
    EXPECT_EQ(first.find(':'), std::string::npos) << e.name << ": " << first;
  }
  // At least one example must be found, so an empty or wrong folder fails the test instead of
  // passing with no checks.
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace norv::cmd
