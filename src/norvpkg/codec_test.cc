/*
 * Tests for manifest decoding, the canonical form, checksums and packing. Example packages under
 * NORV_TESTDATA are packed and checked against pinned canonical bytes and SHA-256 values, then
 * round-tripped through Canonical and Decode. Decode's refusals and size limit are checked with
 * hand-written JSON. Pack's authoring-form rules are checked in three ways: an in-memory file tree
 * (MemTree), a temporary directory holding symlinks to /dev/zero, and the shipped library when the
 * source tree has one. The helpers turn a failed call into a test failure and return an empty
 * value, so one bad case does not stop the rest.
 */
#include "norvpkg/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/filetree.h"
#include "base/tempdir_testing.h"
#include "norvpkg/pack.h"
#include "norvpkg/validate.h"

namespace norv::norvpkg {
namespace {

// Records a failure and returns an empty string, so a bad case shows up as a mismatch instead of
// stopping the test.
std::string Canon(const Package& p) {
  auto c = Canonical(p);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : "";
}

// On failure records it and returns an empty Package.
Package MustDecode(std::string_view text) {
  auto p = Decode(text);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Package{};
}

// Expects Decode to fail and returns its message, or an empty string if it unexpectedly succeeded.
std::string DecodeError(std::string_view text) {
  auto p = Decode(text);
  EXPECT_FALSE(p) << text;
  return p ? "" : p.error().Message();
}

std::string Sum(const Package& p) {
  auto s = ComputeChecksum(p);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

// The load and library examples, packed from their authoring form, with their exact
// canonical bytes and checksums.
TEST(Codec, PacksExamplesToPinnedCanonicalBytes) {
  base::DirTree tree(NORV_TESTDATA);
  // canonical is pinned without the checksum member, and checksum is the hex SHA-256 of exactly
  // that text.
  struct Case {
    const char* dir;
    const char* canonical;  // without the checksum member
    const char* checksum;
  } cases[] = {
      {"box",
       R"({"description":"A passive cardboard box without control logic.","format":"norv-pkg/1",)"
       R"("id":"box","kind":"load","migration":null,"name":"Box","palette":{"category":"load",)"
       R"("color":"#b08a5a","label":"Box","prefix":"BOX"},"physical":{"format":"norv-phys/1",)"
       R"("params":[{"default":400,"label":"Length along travel","max":600,"min":200,)"
       R"("name":"length","snap":10,"unit":"mm"},{"default":300,"label":"Width","max":450,)"
       R"("min":150,"name":"width","snap":10,"unit":"mm"},{"default":250,"label":"Height",)"
       R"("max":600,"min":50,"name":"height","snap":10,"unit":"mm"},{"default":2,)"
       R"("label":"Mass","max":30,"min":0.1,"name":"mass","unit":"kg"}]},"requires":null,)"
       R"("shapes":{"format":"norv-shape/1","shapes3d":[{"at":0,"color":"#b08a5a","kind":"box",)"
       R"("name":"box","offset":0,"size":["length","width","height"],"style":[{"color":)"
       R"("#f0b429","when":"@selected"}],"z":0},{"color":"#d8c08a","kind":"box","lod":20000,)"
       R"("name":"tape","size":["length",50,2],"z":"height"}]},"version":"1.0.1"})",
       "fd61e211279c8d8bbde1034bdbee22508a1d6eb9528525e1505875454858be3f"},
      {"std",
       R"({"control":{"builtins":["R_TRIG","F_TRIG","TON","TOF","TP","CTU","CTD"],)"
       R"("sources":["E_Alarm.st","FB_AlarmLatch.st"]},"description":"Standard function blocks",)"
       R"("files":{"E_Alarm.st":"TYPE E_Alarm : (NONE := 0, JAM := 1, MAX_PASSES := 10);\nEND_TYPE\n",)"
       R"("FB_AlarmLatch.st":"FUNCTION_BLOCK FB_AlarmLatch\n(* \"quoted\" \\ back\tslash *)\n)"
       R"(END_FUNCTION_BLOCK\n"},"format":"norv-pkg/1","id":"ujo-std","kind":"library",)"
       R"("migration":null,"name":"ujo-std","requires":null,"version":"1.0.1"})",
       "9d850173e033b9c2392cfb012e9e02b708d09077efe3aa15af17d0d937d0ad4b"},
  };
  for (const Case& c : cases) {
    auto p = Pack(tree, c.dir);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(p->Checksum);
    EXPECT_EQ(p->Checksum->Alg, "sha256");
    EXPECT_EQ(p->Checksum->Value, c.checksum) << c.dir;
    EXPECT_TRUE(Validate(*p)) << c.dir;
    EXPECT_TRUE(VerifyChecksum(*p)) << c.dir;
    // Dropping the checksum gives the text that the checksum covers.
    Package bare = *p;
    bare.Checksum.reset();
    EXPECT_EQ(Canon(bare), c.canonical) << c.dir;
    std::string full = Canon(*p);
    // "checksum" sorts before every other key of these manifests, so the full text is the bare
    // text with the checksum member spliced in after its opening brace. Here c.canonical + 1 skips
    // that brace.
    EXPECT_EQ(full, std::string(R"({"checksum":{"alg":"sha256","value":")") + c.checksum + "\"}," +
                        (c.canonical + 1));
    // The transport text decodes to the same manifest again.
    Package again = MustDecode(full);
    EXPECT_EQ(Sum(again), c.checksum);
    EXPECT_EQ(Canon(again), full);
    EXPECT_TRUE(VerifyChecksum(again));
  }
}

// Every example package survives a canonical write and decode: it still validates and its
// checksum does not move. This needs members whose presence matters ("default": 0, "min": 0,
// "conveyZ": 0) to be written when present.
TEST(Codec, CanonicalRoundTripKeepsValidityAndChecksum) {
  base::DirTree tree(NORV_TESTDATA);
  // Each example must keep validating after the round trip, which depends on members such as
  // "default":0 being written when present.
  for (const char* dir : {"box", "std", "conv", "iface", "door", "wcs"}) {
    auto p = Pack(tree, dir);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(Validate(*p)) << Validate(*p).error().Message();
    Package again = MustDecode(Canon(*p));
    EXPECT_TRUE(Validate(again)) << dir;
    EXPECT_EQ(Sum(again), p->Checksum->Value) << dir;
    EXPECT_TRUE(VerifyChecksum(again)) << dir;
  }
}

TEST(Codec, CanonicalIgnoresSpellingButNotMeaning) {
  const char* base =
      R"({"format":"norv-pkg/1","kind":"load","name":"L","id":"l","version":"1.0.0",)"
      R"("description":"","physical":{"format":"norv-phys/1","params":[{"name":"length",)"
      R"("default":400,"min":268}]}})";
  std::string want = Sum(MustDecode(base));
  const char* same[] = {
      // key order, white space, a number spelt differently, a key in another case
      "{ \"Kind\" : \"load\", \"format\":\"norv-pkg/1\",\n\"name\":\"L\",\"id\":\"l\","
      "\"version\":\"1.0.0\",\"description\":\"\",\"physical\":{\"params\":[{\"min\":268.0,"
      "\"default\":4e2,\"name\":\"length\"}],\"format\":\"norv-phys/1\"}}  \n",
  };
  for (const char* text : same) EXPECT_EQ(Sum(MustDecode(text)), want);
  std::string as_string = base;
  // Turning min into the string "268" makes it a text formula, which changes the canonical text
  // and so the sum.
  as_string.replace(as_string.find("268"), 3, "\"268\"");
  EXPECT_NE(Sum(MustDecode(as_string)), want);
}

TEST(Codec, WritesValuesFormulasAndPresence) {
  // Tests the writing rules. "snap":0 disappears while "min":0 stays. Numbers take their shortest
  // form. "monitor":{} is kept. Absent required members (format, sources, shapes3d) are written as
  // empty or null.
  Package p = MustDecode(
      R"({"requires":[],"control":{"params":[{"name":"a","source":"field:a","default":true},)"
      R"({"name":"b","source":"field:b","default":1,"min":0,"snap":0}]},)"
      R"("physical":{"params":[{"name":"x","default":0,"min":268.0,"max":1e21},)"
      R"({"name":"y","default":-0.0,"min":1000000},{"name":"z","default":1e-7,"min":"1000000"}],)"
      R"("values":[{"name":"v","f":0.00001}]},"monitor":{},)"
      R"("shapes":{"shapes2d":[{"b":1.50,"a":[1e2,"s",true,null]}]}})");
  EXPECT_EQ(
      Canon(p),
      R"({"control":{"params":[{"default":true,"name":"a","source":"field:a"},)"
      R"({"default":1,"min":0,"name":"b","source":"field:b"}],"sources":null},"description":"",)"
      R"("format":"","id":"","kind":"","migration":null,"monitor":{},"name":"",)"
      R"("physical":{"format":"","params":[{"default":0,"max":1e+21,"min":268,"name":"x"},)"
      R"({"default":-0,"min":1e+06,"name":"y"},{"default":1e-7,"min":"1000000","name":"z"}],)"
      R"("values":[{"f":1e-05,"name":"v"}]},"requires":[],)"
      R"("shapes":{"format":"","shapes2d":[{"a":[100,"s",true,null],"b":1.5}],"shapes3d":null},)"
      R"("version":""})");
  // Any described record has a canonical form.
  EXPECT_EQ(*Canonical(Repeat{"k", N(3)}), R"({"count":3,"var":"k"})");
  // Strings keep <, > and & and get the escapes of the canonical table.
  Package q = MustDecode(R"({"description":"a<b>&c/\u0001\u001f\u2028\u00e9\t\"\\"})");
  std::string c = Canon(q);
  EXPECT_NE(c.find(R"("description":"a<b>&c/\u0001\u001f\u2028)"
                   "\xC3\xA9"
                   R"(\t\"\\")"),
            std::string::npos)
      << c;
}

// Members written when set are left out when their list or object is empty, while decoding
// keeps whether such a list was given (an absent list and an empty one compare apart).
TEST(Codec, EmptyListsAndObjectsAreLeftOutButKeepTheirPresence) {
  const std::string base =
      R"({"format":"norv-pkg/1","kind":"library","name":"L","id":"l","version":"1.0.0",)"
      R"("description":"","control":{"sources":["A.st"]}})";
  std::string with_files = base;
  // Inserting before the last character puts "files":{} inside the outer object.
  with_files.insert(with_files.size() - 1, R"(,"files":{})");
  Package bare = MustDecode(base);
  Package files = MustDecode(with_files);
  ASSERT_TRUE(files.Files);
  EXPECT_EQ(Canon(files), Canon(bare));
  EXPECT_EQ(Sum(files), Sum(bare));

  std::string with_lists = base;
  // size() - 2 lands before the closing brace of the control object, so params goes into control.
  // The next insert lands in the outer object.
  with_lists.insert(with_lists.size() - 2, R"(,"params":[])");
  with_lists.insert(with_lists.size() - 1, R"(,"ports":[],"comm":[])");
  Package lists = MustDecode(with_lists);
  EXPECT_TRUE(lists.Control->Params.present());
  EXPECT_TRUE(lists.Ports.present());
  EXPECT_TRUE(lists.Comm.present());
  EXPECT_FALSE(bare.Control->Params.present());
  EXPECT_FALSE(bare.Ports.present());
  EXPECT_FALSE(bare.Comm.present());
  EXPECT_EQ(Canon(lists), Canon(bare));
  // A present empty list writes as [] and an absent one as null. Inside the package both are left
  // out, because these members are written only when set.
  EXPECT_EQ(*base::json::CanonicalOf(lists.Ports), "[]");
  EXPECT_EQ(*base::json::CanonicalOf(bare.Ports), "null");
  // null makes a given list absent again.
  std::string nulls = with_lists;
  // This second "ports" key comes after the first and sets the list back to absent.
  nulls.insert(nulls.size() - 1, R"(,"ports":null)");
  EXPECT_FALSE(MustDecode(nulls).Ports.present());
}

TEST(Codec, DecodeRefusesWhatIsNoManifest) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{} {}", "decode package: trailing data after the JSON object"},
      {"{}}", "decode package: trailing data after the JSON object"},
      {R"({"colour":1})", "decode package: unknown field \"colour\""},
      {R"({"palette":{"lable":"x"}})", "decode package: unknown field \"lable\""},
      {R"({"physical":{"loaders":[{"at":0,"repeat":{"var":"k","count":2}}]}})",
       "decode package: unknown field \"repeat\""},
      {R"({"physical":{"operators":[]}})", "decode package: unknown field \"operators\""},
      {R"({"physical":{"values":[{"name":"v","f":null}]}})",
       "decode package: formula must be a number or a string"},
      {R"({"physical":{"values":[{"name":"v","f":true}]}})",
       "decode package: formula must be a number or a string"},
      {R"({"shapes":{"shapes3d":[{"size":[1,{}]}]}})",
       "decode package: formula must be a number or a string"},
      {R"({"physical":{"values":[{"name":"v","f":1e400}]}})",
       "decode package: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {R"({"control":{"params":[{"default":"yes"}]}})",
       "decode package: value must be a number or a boolean"},
      {R"({"control":{"params":[{"default":-1e999}]}})",
       "decode package: strconv.ParseFloat: parsing \"-1e999\": value out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
  // Kind errors and integer members (a lane's side takes only integer literals).
  for (const char* text :
       {R"({"physical":{"lanes":[{"side":1.0}]}})", R"({"physical":{"lanes":[{"side":1e0}]}})",
        R"({"physical":{"lanes":[{"side":99999999999999999999}]}})", R"({"name":5})", "[1]", "{",
        R"({"requires":{}})"}) {
    EXPECT_TRUE(DecodeError(text).starts_with("decode package: ")) << text;
  }
  EXPECT_EQ(MustDecode(R"({"physical":{"lanes":[{"side":-1}]}})").Physical->Lanes[0].Side, -1);
}

TEST(Codec, DecodeLimitsAndNull) {
  // "{}" padded with spaces to exactly the limit still decodes; the next line pushes it one byte
  // over.
  std::string big = "{}";
  big.resize(kMaxManifestBytes, ' ');
  EXPECT_TRUE(Decode(big));
  big += ' ';
  EXPECT_EQ(DecodeError(big), "package larger than 4194304 bytes");
  // A top-level null decodes to an empty Package. Validation then reports every required member in
  // one message.
  Package empty = MustDecode(" null ");
  EXPECT_EQ(empty.Name, "");
  EXPECT_FALSE(empty.Requires);
  EXPECT_EQ(Validate(empty).error().Message(),
            "package : format must be \"norv-pkg/1\", got \"\"; bad name \"\"; bad id \"\" "
            "(lower-case letters, digits, '-'); version \"\" is not MAJOR.MINOR.PATCH; unknown "
            "kind \"\"");
  // Optional members given as null are absent.
  Package p = MustDecode(R"({"control":{"params":[{"default":null}]},"monitor":null})");
  EXPECT_FALSE(p.Control->Params[0].Default);
  EXPECT_FALSE(p.Monitor);
}

TEST(Codec, VerifyChecksumMessages) {
  base::DirTree tree(NORV_TESTDATA);
  auto p = Pack(tree, "box");
  ASSERT_TRUE(p);
  Package missing = *p;
  missing.Checksum.reset();
  EXPECT_EQ(VerifyChecksum(missing).error().Message(), "Box: missing checksum");
  Package alg = *p;
  alg.Checksum->Alg = "md5";
  EXPECT_EQ(VerifyChecksum(alg).error().Message(), "Box: unsupported checksum algorithm \"md5\"");
  Package upper = *p;
  // Upper-casing the hex digits keeps the sum's meaning but fails the exact comparison.
  for (char& c : upper.Checksum->Value) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(VerifyChecksum(upper).error().Message(),
            "Box: checksum mismatch (content changed after packing?)");
  Package changed = *p;
  // Any content change moves the checksum.
  changed.Description += ".";
  EXPECT_FALSE(VerifyChecksum(changed));
}

// A file tree over files held by the test.
struct MemTree {
  // Tree rebuilds the table from files and replaces the tree on every call, so a reference
  // returned earlier is not to be used after a later call.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<base::EmbeddedFile> table;
  const base::EmbeddedTree& Tree() {
    table.clear();
    for (const auto& [path, data] : files) table.push_back({path, data});
    tree.emplace(table);
    return *tree;
  }
  std::optional<base::EmbeddedTree> tree;
};

// A.st is listed twice. The Pack test expects one files entry for it.
constexpr const char* kLib =
    R"({"format":"norv-pkg/1","kind":"library","name":"lib","id":"lib","version":"1.0.0",)"
    R"("description":"","control":{"sources":["A.st","A.st"]}})";

TEST(Pack, ReadsTheAuthoringForm) {
  MemTree t;
  // In p both manifest names exist and the "not json" ujo-package.json is not read. In q only
  // ujo-package.json exists, and Pack reads it.
  t.files = {{"p/A.st", "x < y & z"},
             {"p/norv-package.json", kLib},
             {"p/ujo-package.json", "not json"},
             {"q/ujo-package.json", kLib},
             {"q/A.st", "q"}};
  const base::FileTree& tree = t.Tree();
  auto p = Pack(tree, "p");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->Files);
  EXPECT_EQ(p->Files->size(), 1u);
  EXPECT_EQ(p->Files->at("A.st"), "x < y & z");
  EXPECT_NE(Canon(*p).find(R"("files":{"A.st":"x < y & z"})"), std::string::npos);
  auto q = Pack(tree, "q");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->Files->at("A.st"), "q");
  // A directory with neither manifest reports the norv-package.json path.
  EXPECT_EQ(Pack(tree, "none").error().Message(),
            "open none/norv-package.json: file does not exist");
}

TEST(Pack, RefusesBadAuthoringForms) {
  // extra lands right after description, and sources fill the control list.
  auto manifest = [](std::string sources, std::string extra = "") {
    return R"({"format":"norv-pkg/1","kind":"library","name":"lib","id":"lib",)"
           R"("version":"1.0.0","description":"")" +
           extra + R"(,"control":{"sources":[)" + sources + "]}}";
  };
  // A stem of 65 characters makes a source name that Pack refuses.
  std::string stem65(65, 'a');
  struct Case {
    std::string manifest;
    std::string want;
  } cases[] = {
      {manifest(R"("A.st")", R"(,"files":{})"),
       "d: the authoring manifest must not contain files or checksum"},
      {manifest(R"("A.st")", R"(,"checksum":{"alg":"sha256","value":""})"),
       "d: the authoring manifest must not contain files or checksum"},
      {manifest(R"("Main.ST")"), "d: bad source file name \"Main.ST\""},
      {manifest(R"("../x.st")"), "d: bad source file name \"../x.st\""},
      {manifest("\"" + stem65 + ".st\""), "d: bad source file name \"" + stem65 + ".st\""},
      {manifest(R"("Gone.st")"), "d: open d/Gone.st: file does not exist"},
      {manifest(R"("Big.st")"), "d: Big.st larger than 1048576 bytes"},
      {R"({"kind":1})",
       "d/norv-package.json: decode package: field kind: is a JSON number, want string"},
  };
  for (const Case& c : cases) {
    MemTree t;
    // Big.st is one byte over the 1048576-byte source limit and Max.st exactly at it.
    t.files = {{"d/norv-package.json", c.manifest},
               {"d/A.st", "a"},
               {"d/Big.st", std::string(1048577, 'x')},
               {"d/Max.st", std::string(1048576, 'x')}};
    auto p = Pack(t.Tree(), "d");
    ASSERT_FALSE(p) << c.manifest;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // A source of exactly the limit packs.
  MemTree t;
  t.files = {{"d/norv-package.json", manifest(R"("Max.st")")},
             {"d/Max.st", std::string(1048576, 'x')}};
  EXPECT_TRUE(Pack(t.Tree(), "d"));
  // Without sources there are no files (a load).
  MemTree l;
  // A manifest without control sources yields no files member, yet the package still gets a
  // checksum that verifies.
  l.files = {{"box/norv-package.json", R"({"kind":"load","name":"Box"})"}};
  auto p = Pack(l.Tree(), "box");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Files);
  EXPECT_TRUE(VerifyChecksum(*p));
}

// A manifest or source that is a link to a device (a file without end) is refused as not a
// regular file before anything is read.
TEST(Pack, RefusesFilesThatAreNotRegular) {
  base::testing::TempDir tmp("pack");
  const std::string root = tmp.path();
  ASSERT_TRUE(base::MkdirAll(root + "/m"));
  ASSERT_TRUE(base::MkdirAll(root + "/s"));
  // A link to /dev/zero never ends, so Pack must refuse it as not a regular file before reading
  // it.
  ASSERT_EQ(::symlink("/dev/zero", (root + "/m/norv-package.json").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(root + "/s/norv-package.json", kLib));
  ASSERT_EQ(::symlink("/dev/zero", (root + "/s/A.st").c_str()), 0);
  base::DirTree tree(root);
  auto m = Pack(tree, "m");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "open " + root + "/m/norv-package.json: not a regular file");
  auto s = Pack(tree, "s");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "s: open " + root + "/s/A.st: not a regular file");
  // Removes the temporary directory and the links in it.
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace norv::norvpkg

namespace norv::norvpkg {
namespace {

// Every package of the shipped library (when the source tree has it) packs, validates, and
// keeps its validity and checksum through a canonical write and decode.
TEST(Codec, ShippedLibraryRoundTrips) {
  base::DirTree tree(std::string(NORV_SOURCE_DIR) + "/norvlib");
  // Only a source tree without the library skips; a library that cannot be walked fails.
  auto top = tree.List("");
  // Only a NotFound from the listing skips. Any other listing error fails at the next assertion.
  if (!top && top.error().As<base::NotFound>() != nullptr) {
    GTEST_SKIP() << "no shipped library in this source tree";
  }
  ASSERT_TRUE(top) << top.error().Message();
  std::vector<std::string> dirs;
  base::Status walked = tree.Walk("", [&](const std::string& path, bool is_dir) -> base::Status {
    if (!is_dir && (path == "norv-package.json" || path.ends_with("/norv-package.json"))) {
      // Keeps the directory part with its trailing slash, or an empty string for a manifest at the
      // library root.
      dirs.push_back(path.substr(0, path.size() - std::string_view("norv-package.json").size()));
    }
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().Message();
  ASSERT_FALSE(dirs.empty()) << "the shipped library has no package";
  for (const std::string& dir : dirs) {
    auto p = Pack(tree, dir);
    ASSERT_TRUE(p) << p.error().Message();
    base::Status st = Validate(*p);
    EXPECT_TRUE(st) << dir << ": " << st.error().Message();
    auto text = Canonical(*p);
    ASSERT_TRUE(text) << dir;
    auto again = Decode(*text);
    ASSERT_TRUE(again) << dir << ": " << again.error().Message();
    EXPECT_TRUE(Validate(*again)) << dir;
    EXPECT_TRUE(VerifyChecksum(*again)) << dir;
    // Writing the decoded package again must reproduce the canonical bytes exactly.
    EXPECT_EQ(Canon(*again), *text) << dir;
  }
}

}  // namespace
}  // namespace norv::norvpkg
