/*
 * Runs the export command through RunMain and compares its output with the library's own export of
 * the plain example. Failures checks the refusal messages and that the option checks come before
 * loading. SourcesToFolderAndZip checks that -out and -zip carry the same list, and that a rerun
 * replaces files in place with no leftovers and no execute or other-writable bits. PLCopenForm
 * checks the conversion with a fixed time, and a real run whose stamp is read back.
 */
#include "cmd/export_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/tempdir_testing.h"
#include "cmd/main_testing.h"
#include "cmd/source.h"
#include "stexport/export.h"
#include "stexport/plcopen.h"
#include "stexport/zip.h"

namespace norv::cmd {
namespace {

using testing::kPlain;
using testing::LastLine;
using testing::RunMain;

// The export of the plain example, as the library gives it.
std::vector<stexport::File> PlainExport() {
  // Loaded on the default profile. On failure the test is marked failed and an empty list is
  // returned, which callers assert against.
  auto line = testing::LoadLayout(kPlain);
  EXPECT_TRUE(line.has_value()) << line.error().Message();
  if (!line) return {};
  auto files = stexport::Export(*line->Catalog, *line->Built);
  EXPECT_TRUE(files.has_value()) << files.error().Message();
  return files ? *files : std::vector<stexport::File>{};
}

TEST(ExportCmdTest, Failures) {
  base::testing::TempDir tmp("export-fail");
  const std::string dir = tmp.path();
  std::string plain_file = dir + "/a-file";
  ASSERT_TRUE(base::WriteFile(plain_file, "x").has_value());
  // The first case names a missing layout yet fails on -out/-zip, and "-format ''" fails on the
  // format before -out is checked, so the option checks come first. -out below a regular file
  // fails in mkdir, a zip into missing folders fails while creating its temporary file, and -h is
  // a refusal too.
  const testing::Refusal cases[] = {
      // The option checks come before the line is read.
      {{"export", "-layout", "/nonexistent.json"}, "norv: export: -out or -zip is required"},
      {{"export", "-layout", "/nonexistent.json", "-format", "PLCOPEN", "-out", dir},
       "norv: export: unknown -format \"PLCOPEN\" (st or plcopen)"},
      {{"export", "-format", ""}, "norv: export: unknown -format \"\" (st or plcopen)"},
      {{"export", "-out", dir}, "norv: -layout or -project is required"},
      {{"export", "-layout", "/nonexistent.json", "-zip", dir + "/x.zip"},
       "norv: open /nonexistent.json: no such file or directory"},
      {{"export", "-layout", kPlain, "-set", "ST1.speed", "-out", dir},
       "norv: -set \"ST1.speed\": want ID.param=value"},
      {{"export", "-layout", kPlain, "-out", plain_file + "/sub"},
       "norv: mkdir " + plain_file + ": not a directory"},
      {{"export", "-layout", kPlain, "-zip", dir + "/no/such/x.zip"},
       "norv: createtemp " + dir + "/no/such/x.zip.tmp-*: no such file or directory"},
      {{"export", "-h"}, "norv: flag: help requested"},
  };
  testing::ExpectRefused(cases);
  // The help text goes to err; it lists the export options and the source option for the layout
  // JSON.
  testing::Outcome help = RunMain({"export", "-h"});
  for (const char* want : {"output folder", "output zip file", "-format", "layout JSON"}) {
    EXPECT_NE(help.err.find(want), std::string::npos) << want;
  }
}

// -out and -zip write the same list, which is the library's export of the line.
TEST(ExportCmdTest, SourcesToFolderAndZip) {
  std::vector<stexport::File> want = PlainExport();
  ASSERT_FALSE(want.empty());
  base::testing::TempDir tmp("export-st");
  const std::string dir = tmp.path();
  std::string zip = dir + "/line.zip";
  testing::Outcome got =
      RunMain({"export", "-layout", kPlain, "-out", dir + "/x", "-zip", zip, "-format", "st"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "exported " + std::to_string(want.size()) + " files\n");
  // The export must reach each of the fb/, lib/ and types/ subfolders, which shows that nested
  // paths get their folders made.
  bool fb = false, lib = false, types = false;
  for (const stexport::File& f : want) {
    auto data = base::ReadFile(dir + "/x/" + f.Path);
    ASSERT_TRUE(data.has_value()) << f.Path;
    EXPECT_EQ(*data, f.Data) << f.Path;
    fb = fb || f.Path.starts_with("fb/");
    lib = lib || f.Path.starts_with("lib/");
    types = types || f.Path.starts_with("types/");
  }
  EXPECT_TRUE(fb && lib && types);
  EXPECT_EQ(want.front().Path, "PRG_Line.st");
  auto entries = base::ReadDir(dir + "/x");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 5u);  // PRG_Line.st, fb, io-list.csv, lib, types
  auto bytes = base::ReadFile(zip);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, *stexport::Zip(want));

  // A second export replaces the files in place.
  ASSERT_TRUE(base::WriteFile(dir + "/x/PRG_Line.st", "old").has_value());
  ASSERT_EQ(RunMain({"export", "-layout", kPlain, "-out", dir + "/x"}).status, 0);
  EXPECT_EQ(*base::ReadFile(dir + "/x/PRG_Line.st"), want.front().Data);
  struct stat sb;
  ASSERT_EQ(::stat((dir + "/x/PRG_Line.st").c_str(), &sb), 0);
  // Mask 0133 is the owner's execute bit plus write and execute for group and others.
  EXPECT_EQ(sb.st_mode & 0133, 0u);  // never executable, never writable by others
  auto left = base::ReadDir(dir + "/x");
  ASSERT_TRUE(left.has_value());
  // There are still five entries, so the replaced file's temporary copy did not remain.
  EXPECT_EQ(left->size(), 5u);  // no temporary file stays behind
}

TEST(ExportCmdTest, PLCopenForm) {
  std::vector<stexport::File> st = PlainExport();
  ASSERT_FALSE(st.empty());
  // A fixed time makes the XML comparable with a direct PLCopen call. The plain export has one
  // non-.st file, io-list.csv, so two files result.
  auto conv = plcopenFiles(st, "2026-10-13T16:43:32");
  ASSERT_TRUE(conv.has_value()) << conv.error().Message();
  ASSERT_EQ(conv->size(), 2u);
  EXPECT_EQ((*conv)[0].Path, "norv-plcopen.xml");
  EXPECT_EQ((*conv)[0].Data, *stexport::PLCopen(st, "1Vm8.3 / 0.8.3", "2026-10-13T16:43:32"));
  EXPECT_EQ((*conv)[1].Path, "io-list.csv");

  base::testing::TempDir tmp("export-plcopen");
  const std::string dir = tmp.path();
  testing::Outcome got = RunMain(
      {"export", "-layout", kPlain, "-format", "plcopen", "-out", dir, "-zip", dir + "/p.zip"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "exported 2 files\n");
  auto xml = base::ReadFile(dir + "/norv-plcopen.xml");
  ASSERT_TRUE(xml.has_value());
  std::smatch m;
  // The run stamps the current time, so the stamp is read back from the document and checked for
  // nowUTC's shape. It is then fed to PLCopen to compare the rest of the document.
  ASSERT_TRUE(std::regex_search(*xml, m, std::regex(R"re(creationDateTime="([^"]*)")re")));
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << m[1];
  // Apart from the time stamp, the document is the library's.
  std::string time = m[1];
  EXPECT_EQ(*xml, *stexport::PLCopen(st, "1Vm8.3 / 0.8.3", time));
  EXPECT_EQ(*base::ReadFile(dir + "/io-list.csv"), (*conv)[1].Data);
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 3u);  // the two files and the zip
}

}  // namespace
}  // namespace norv::cmd
