/*
 * Table tests of Check against one fixed written result: path rules, operators with their
 * tolerance, and failure texts. They also cover fingerprint checking with the JSON form of a
 * Failure, and the eps floor and scaling.
 */
#include "scenario/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "scenario/file.h"

namespace norv::scenario {
namespace {

// A written result as the runner gives it (keys in the record's order).
constexpr std::string_view kResult = R"({
  "format": "norv-result/1", "seed": null, "duration": 600, "kpis": {"sunk": 85, "big": 1000000,
  "tiny": 5e-8, "wip": 0}, "contacts": 0, "alarms": [{"t": 105.02, "designation": "=L1-ST2",
  "code": 3}], "lockedAt": null, "fingerprint": "abc", "removed": {"SNK1": 85},
  "label": "5", "flag": "true", "sci": "1e+06", "nums": [1, 2], "obj": {"b": 1, "a": "x"},
  "components": [{"id": "ST2", "fault": false, "kpis": {"decisions": 4}}, {"id": "7"}]})";

TEST(Check, PathsOperatorsAndFailureTexts) {
  struct Row {
    std::string field, op, value;
    std::string got;  // "" = holds
  };
  const std::string kNo = "no such field (see norv schema result)";
  // Rows worth tracing: "kpis.big" == "\"1000000\"" fails because the expected text "1000000"
  // differs from the number's %g form "1e+06". "label" in a range fails because the value is text,
  // not a number.
  const Row rows[] = {
      {"kpis.sunk", "==", "85", ""},
      {"kpis.sunk", "==", "85.00000005", ""},
      {"kpis.sunk", "==", "85.001", "85"},
      {"kpis.sunk", "!=", "85.00000005", "85"},
      {"kpis.sunk", "!=", "85.001", ""},
      {"kpis.sunk", "<", "85.00000005", "85"},  // within eps: not below
      {"kpis.sunk", "<", "86", ""},
      {"kpis.sunk", "<=", "84.99999995", ""},
      {"kpis.sunk", ">", "84.9", ""},
      {"kpis.sunk", ">=", "85.1", "85"},
      {"kpis.sunk", "in", "[85, 90]", ""},
      {"kpis.sunk", "in", "[80, 85]", ""},
      {"kpis.sunk", "in", "[85.0000001, 90]", "85"},
      {"kpis.wip", "in", "[]", ""},
      {"label", "in", "[0, 10]", "\"5\""},
      {"label", "==", "5", ""},
      {"flag", "==", "true", ""},
      {"sci", "==", "1000000", ""},
      {"kpis.big", "==", "\"1000000\"", "1000000"},
      {"kpis.big", "==", "1e6", ""},
      {"lockedAt", "null", "", ""},
      {"lockedAt", "==", "null", ""},
      {"lockedAt", "==", "\"<nil>\"", "null"},
      {"lockedAt", "notNull", "", "null"},
      {"seed", "null", "", ""},
      {"kpis.", "==", "0", kNo},
      {"kpis.rejected", "==", "0", kNo},
      {"alarms.count", "==", "1", ""},
      {"alarms.0.designation", "==", "\"=L1-ST2\"", ""},
      {"alarms.1.t", "==", "1", kNo},
      {"alarms.-1.t", "==", "1", kNo},
      {"alarms.count.x", "==", "1", kNo},
      {"alarms.0", "==", "1", R"({"code":3,"designation":"=L1-ST2","t":105.02})"},
      {"removed.SNK1", ">=", "80", ""},
      {"removed.SNK9", "==", "0", kNo},
      {"components.ST2.fault", "==", "false", ""},
      {"components.ST2.kpis.decisions", ">", "3", ""},
      {"components.7", "notNull", "", kNo},  // a digit piece is always an index
      {"nums", "==", "[1, 2]", ""},
      {"nums", "!=", "[1, 2]", "[1,2]"},
      {"obj", "==", R"({"a": "x", "b": 1})", ""},
      {"obj", "<", "1", R"({"a":"x","b":1})"},
      {"contacts", "==", "\"<\"", "0"},
      {"contacts.x", "==", "0", kNo},
  };
  for (const Row& r : rows) {
    // Each row gets its own single-expectation scenario, so any failure belongs to that row. The
    // expected text is the operator, then a space and the raw value when there is one.
    Scenario sc;
    base::json::Raw raw;
    raw.text = r.value;
    sc.Expect.push_back(Expect{r.field, r.op, raw});
    std::vector<Failure> f = Check(sc, kResult);
    std::string want_expected = r.op + (r.value.empty() ? "" : " " + r.value);
    if (r.got.empty()) {
      EXPECT_TRUE(f.empty()) << r.field << " " << r.op << " " << r.value << ": "
                             << (f.empty() ? "" : f[0].String());
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << r.field << " " << r.op << " " << r.value;
    EXPECT_EQ(f[0], (Failure{r.field, want_expected, r.got})) << f[0].String();
  }
}

TEST(Check, FingerprintAndFailureForms) {
  // The raw value keeps its two spaces, and they appear verbatim in the failure text.
  auto sc = Parse(R"({"format": "norv-scenario/1", "name": "n", "layout": "l", "duration": 1,
      "expect": [{"field": "kpis.sunk", "op": "in", "value": [100,  115]}],
      "fingerprint": "ABC"})",
                  "s.json");
  ASSERT_TRUE(sc) << sc.error().Message();
  std::vector<Failure> f = Check(*sc, kResult);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].String(), "kpis.sunk: expected in [100,  115], got 85");
  EXPECT_EQ(f[1], (Failure{"fingerprint", "== ABC", "abc"}));
  // A matching fingerprint leaves only the range failure.
  sc->Fingerprint = "abc";
  EXPECT_EQ(Check(*sc, kResult).size(), 1u);
  auto j = base::json::Encode(f[1], base::json::kCompact);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"field":"fingerprint","expected":"== ABC","got":"abc"})");
}

TEST(Check, Eps) {
  // Below magnitude 1 the tolerance stays at its 1e-9 floor, negative values included.
  EXPECT_EQ(eps(0), 1e-9);
  EXPECT_EQ(eps(-0.5), 1e-9);
  EXPECT_DOUBLE_EQ(eps(-2000), 2e-6);
}

}  // namespace
}  // namespace norv::scenario
