// Expressions: literals, designators, implicit conversions, folding and every operator per
// kind, checked by compiling `res := <expression>` into a small FB and running it once.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/format.h"
#include "iec/literal.h"
#include "st/compile_testing.h"

namespace norv::st {
namespace {

// Declarations shared by every case; Eval appends the type of res and completes the FB. Values sit
// at edges, such as i at the INT minimum, dmin at the DINT minimum and m1 at -1, so wrapping paths
// are reached from variables rather than constants.
constexpr const char* kHeader = R"(TYPE E_Step : (IDLE, RUN, STOP); E_Other : (A, B); END_TYPE
TYPE ST_Pt : STRUCT X, Y : LREAL; END_STRUCT; END_TYPE
FUNCTION_BLOCK FB
VAR
  i : INT := -32768; d : DINT := -7; dmin : DINT := -2147483648; m1 : DINT := -1;
  ud : UDINT; ul : ULINT; w : WORD := 16#00F0; dw : DWORD := 16#FF00FF00;
  r : REAL := 0.1; rzero : REAL; lr : LREAL := 2.5; nan : LREAL; t : TIME := T#1s;
  b : BOOL; s : STRING[10] := 'abc'; e : E_Step := E_Step.RUN; zero : DINT;
  n4 : INT := 4; n5 : INT := 5; arr : ARRAY[0..3] OF INT := [10, 11, 12, 13];
  rarr : ARRAY[0..3] OF REAL; m2 : ARRAY[0..1] OF ARRAY[0..1] OF INT; p : ST_Pt;
  res : )";

// "=value", "!compile error" or "fault CODE: message", without positions.
std::string Eval(const std::string& type, const std::string& expr, const std::string& pre = "") {
  // The pre statements come before the nan and res assignments, and every case compiles and runs a
  // fresh program.
  std::string src = std::string(kHeader) + type + ";\nEND_VAR\n" + pre +
                    "nan := lr * 1.0E308 * 10.0 - lr * 1.0E308 * 10.0;\nres := " + expr +
                    ";\nEND_FUNCTION_BLOCK\n";
  // nan is infinity minus infinity, computed at run time.
  auto u = CompileText(src);
  // A compile failure returns early, so such cases never run.
  if (!u) return ErrorWithoutPos(u.error());
  Runner r(*u, "FB");
  std::string err = r.Call();
  // A non-empty string from Call means the run faulted.
  if (!err.empty()) {
    // Everything up to and including "runtime fault " (14 characters) is dropped, so "FB:
    // t.st:4:10: runtime fault INDEX: ..." becomes "fault INDEX: ..."; a fault without that marker
    // is kept whole.
    size_t at = err.find("runtime fault ");
    return "fault " + (at == std::string::npos ? err : err.substr(at + 14));
  }
  // The result is formatted by the slot of res's declared type. Integers go through FormatInt with
  // the scalar kind, so ULINT prints unsigned and TIME prints as T#1m500ms.
  const st::Type* t = r.V("res").Type;
  switch (t->Slot()) {
    case iec::Slot::B:
      return r.Bool("res") ? "=TRUE" : "=FALSE";
    case iec::Slot::I:
      return "=" + iec::FormatInt(t->ScalarKind(), r.Int("res"));
    case iec::Slot::F:
      return "=" + base::Sprintf("%v", r.Float("res"));
    case iec::Slot::S:
      return "=" + r.Str("res");
  }
  // Reached only if no slot case matched.
  return "?";
}

// One expectation: the declared type of res, the expression assigned to it, and the Eval string
// expected.
struct Case {
  const char* type;
  const char* expr;
  std::string want;
};

void CheckAll(std::initializer_list<Case> cases) {
  // Each mismatch is reported with its type and expression, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.type, c.expr), c.want) << c.type << " := " << c.expr;
}

// Typed integer operations wrap to the width of their kind, so INT#32767 + 1 gives -32768, while
// arithmetic on untyped literals folds on 64 bits and is refused when the result does not fit the
// target. MOD takes the dividend's sign and / truncates toward zero, as -7 MOD 2 = -1 and -7 / 2 =
// -3 show.
TEST(Expr, IntegerOperatorsWrap) {
  CheckAll({
      {"INT", "i - 1", "=32767"},
      {"INT", "-i", "=-32768"},
      {"INT", "i / -1", "=-32768"},
      {"INT", "i * 2", "=0"},
      {"INT", "INT#32767 + 1", "=-32768"},
      {"INT", "32767 + 1", "!constant 32768 out of range for INT"},
      {"INT", "-7 MOD 2", "=-1"},
      {"INT", "7 MOD -2", "=1"},
      {"INT", "-7 / 2", "=-3"},
      {"DINT", "d MOD 2", "=-1"},
      {"DINT", "d / 2", "=-3"},
      {"DINT", "7 MOD (d + 5)", "=1"},
      {"DINT", "dmin / m1", "=-2147483648"},
      {"DINT", "dmin MOD m1", "=0"},
      {"DINT", "dmin - 1", "=2147483647"},
      {"DINT", "d * 65536 * 65536", "=0"},
      {"UDINT", "ud - 1", "=4294967295"},
      {"UDINT", "UDINT#4294967295 * UDINT#4294967295", "=1"},
      {"ULINT", "ul - 1", "=18446744073709551615"},
      {"ULINT", "(ul - 1) / 2", "=9223372036854775807"},
      {"ULINT", "(ul - 1) MOD 10", "=5"},
      {"ULINT", "ULINT#9223372036854775807 + 1", "=9223372036854775808"},
      {"BOOL", "ul - 1 > 1", "=TRUE"},
      {"BOOL", "ul - 1 = ULINT#1", "=FALSE"},
      {"BOOL", "(-9223372036854775807 - 1) / -1 = -9223372036854775807 - 1", "=TRUE"},
      {"BOOL", "(-9223372036854775807 - 1) MOD -1 = 0", "=TRUE"},
      {"DINT", "d / zero", "fault DIV0: division by zero"},
      {"DINT", "d MOD zero", "fault DIV0: MOD by zero"},
      {"DINT", "d / 0", "fault DIV0: division by zero"},
      {"INT", "INT#1 / 0", "!division by zero in constant expression"},
      {"INT", "1 / 0", "!division by zero in constant expression"},
      {"INT", "5 MOD (3 - 3)", "!division by zero in constant expression"},
      {"TIME", "t + T#1m - T#500ms", "=T#1m500ms"},
      {"TIME", "-t", "=T#-1s"},
      {"TIME", "t * t", "!operator * is not supported on TIME"},
      {"TIME", "t * 2", "!cannot use an integer literal as TIME (write T#...)"},
      {"WORD", "w + 1",
       "!arithmetic on bit strings (WORD) is not supported; convert to an integer type"},
      {"DWORD", "w OR dw", "=4278255600"},
      {"WORD", "NOT w", "=65295"},
      {"WORD", "16#F0 AND 16#3C", "=48"},
      {"WORD", "w XOR 16#FFFF", "=65295"},
      {"DINT", "d AND 1", "!AND needs BOOL or bit-string operands, got DINT"},
      {"INT", "i + ud", "!operator +: mismatched types INT and UDINT (use an explicit conversion)"},
      {"REAL", "d + r", "!operator +: mismatched types DINT and REAL (use an explicit conversion)"},
      {"LREAL", "i + lr", "=-32765.5"},
      {"DINT", "s + 1", "!cannot use integer literal as STRING[10]"},
      {"DINT", "p + p", "!operator + needs elementary operands, got ST_Pt and ST_Pt"},
      {"BOOL", "b + b", "!operator + needs numbers, got BOOL"},
      {"DINT", "e + 1", "!cannot use integer literal as E_Step"},
  });
}

TEST(Expr, RealOperators) {
  // The expected REAL product: the operands are widened to double, multiplied, rounded back to
  // float, then widened again for printing as LREAL.
  double rr = static_cast<double>(
      static_cast<float>(static_cast<double>(0.1f) * static_cast<double>(0.1f)));
  EXPECT_EQ(Eval("LREAL", "r * r"), "=" + base::Sprintf("%v", rr));
  // Runtime division by zero faults even for a negative zero divisor, and NaN compares false with
  // everything except <>.
  CheckAll({
      {"REAL", "r / rzero", "fault DIV0: division by zero"},
      {"REAL", "r / -0.0", "fault DIV0: division by zero"},
      {"REAL", "REAL#1.0 / 0.0", "!division by zero in constant expression"},
      {"LREAL", "1.0 / 0.0", "!division by zero in constant expression"},
      {"LREAL", "lr / nan", "=NaN"},
      {"LREAL", "lr MOD 2.0", "!MOD needs integers"},
      {"LREAL", "1.5 MOD 2.0", "!operator MOD is not allowed between untyped literals"},
      {"LREAL", "1 + 0.5", "=1.5"},
      {"LREAL", "-lr", "=-2.5"},
      {"REAL", "9223372036854775808", "!constant 9223372036854775808 out of range for REAL"},
      {"REAL", "1.5 + 9223372036854775808", "!constant 9223372036854775808 out of range for LREAL"},
      // Operators between integer literals compute on the 64-bit cell; the range is checked on
      // the result. A literal beyond the cell, or its negation, is refused as written.
      {"ULINT", "9223372036854775809 - 2", "=9223372036854775807"},
      {"ULINT", "9223372036854775808 - 1", "=9223372036854775807"},
      {"LREAL", "9223372036854775809 - 2", "=9.223372036854776e+18"},
      {"ULINT", "9223372036854775808", "!constant 9223372036854775808 out of range for ULINT"},
      {"ULINT", "18446744073709551615", "!constant 18446744073709551615 out of range for ULINT"},
      {"ULINT", "9223372036854775807 + 1", "!constant -9223372036854775808 out of range for ULINT"},
      {"DINT", "-9223372036854775809", "!constant -9223372036854775809 out of range for DINT"},
      {"ULINT", "- -9223372036854775809", "!constant 9223372036854775809 out of range for ULINT"},
      {"ULINT", "- -9223372036854775808", "!constant 9223372036854775808 out of range for ULINT"},
      {"LREAL", "-9223372036854775808", "=-9.223372036854776e+18"},
      {"BOOL", "nan = nan", "=FALSE"},
      {"BOOL", "nan <> nan", "=TRUE"},
      {"BOOL", "nan < 1.0", "=FALSE"},
      {"BOOL", "nan >= 1.0", "=FALSE"},
      {"BOOL", "i < r", "=TRUE"},
      {"BOOL", "1.5 < 2.0", "!operator < is not allowed between untyped literals"},
  });
}

// Strings order a prefix before the longer string, and enumerations and BOOL accept only = and <>.
TEST(Expr, ComparisonsAndLogic) {
  CheckAll({
      {"BOOL", "2 < 3", "=TRUE"},
      {"BOOL", "'ab' < 'abc'", "=TRUE"},
      {"BOOL", "'abc' < 'abd'", "=TRUE"},
      {"BOOL", "s = 'abc'", "=TRUE"},
      {"BOOL", "s >= 'abd'", "=FALSE"},
      {"BOOL", "b = FALSE", "=TRUE"},
      {"BOOL", "b < TRUE", "!operator < is not defined for BOOL"},
      {"BOOL", "TRUE XOR b", "=TRUE"},
      {"BOOL", "NOT b AND TRUE", "=TRUE"},
      {"BOOL", "NOT NOT NOT b", "=TRUE"},
      {"BOOL", "e = E_Step.RUN", "=TRUE"},
      {"BOOL", "e <> E_Step#idle", "=TRUE"},
      {"BOOL", "e < E_Step.STOP", "!operator < is not defined for E_Step"},
      {"BOOL", "e = E_Other.A", "!operator =: mismatched types E_Step and E_Other"},
      {"BOOL", "e = 1", "!cannot use integer literal as E_Step"},
      {"BOOL", "NOT 1", "!NOT needs BOOL or a bit string, got integer literal"},
      {"BOOL", "NOT NOT i", "!NOT needs BOOL or a bit string, got INT"},
      // Both sides of AND always run, so the division faults although b is FALSE.
      {"BOOL", "b AND (d / zero > 1)", "fault DIV0: division by zero"},
      {"BOOL", "b OR d",
       "!operator OR: mismatched types BOOL and DINT (use an explicit conversion)"},
  });
}

// INT widens implicitly to DINT and REAL, while DINT to INT, UDINT to DINT and INT to UDINT need
// the explicit conversion named in the message. Strings assigned to a shorter STRING type are cut
// to its declared length.
TEST(Expr, LiteralsAndConversions) {
  CheckAll({
      {"INT", "- - 32768", "!constant 32768 out of range for INT"},
      {"INT", "-INT#5", "=-5"},
      {"INT", "-5", "=-5"},
      {"UDINT", "-ud", "!unary minus needs a signed number, got UDINT"},
      {"INT", "INT#40000", "!literal INT#40000 out of range"},
      {"ULINT", "ULINT#9223372036854775808", "!literal ULINT#9223372036854775808 out of range"},
      {"BOOL", "BOOL#2", "!bad BOOL literal BOOL#2"},
      {"BOOL", "bool#1", "=TRUE"},
      {"INT", "TOD#12", "!unknown type TOD in typed literal"},
      {"INT", "DT#12", "!unsupported typed literal DT#12"},
      {"DINT", "E_Step#FOO", "!enum E_Step has no member FOO"},
      {"DINT", "E_Step.FOO", "!enum E_Step has no member FOO"},
      {"DINT", "RUN", "!unknown variable RUN in FB"},
      {"REAL", "REAL#0.1", "=" + base::Sprintf("%v", static_cast<double>(0.1f))},
      {"WORD", "WORD#65535", "=65535"},
      {"DINT", "16#7FFFFFFF", "=2147483647"},
      {"INT", "d", "!cannot use DINT as INT without an explicit conversion (DINT_TO_INT)"},
      {"DINT", "i", "=-32768"},
      {"REAL", "i", "=-32768"},
      {"DINT", "ud", "!cannot use UDINT as DINT without an explicit conversion (UDINT_TO_DINT)"},
      {"UDINT", "i", "!cannot use INT as UDINT without an explicit conversion (INT_TO_UDINT)"},
      {"ULINT", "ud + 1", "=1"},
      {"DINT", "1.5", "!cannot use a real literal as DINT"},
      {"TIME", "1000", "!cannot use an integer literal as TIME (write T#...)"},
      {"BOOL", "1", "!cannot use integer literal as BOOL"},
      {"DINT", "e", "!cannot use E_Step as DINT"},
      {"INT", "70000", "!constant 70000 out of range for INT"},
      {"UDINT", "-1", "!constant -1 out of range for UDINT"},
      {"UDINT", "4294967295", "=4294967295"},
      {"DWORD", "4294967295", "=4294967295"},
      {"ULINT", "18446744073709551615", "!constant 18446744073709551615 out of range for ULINT"},
      {"STRING[10]", "'abcdefghijklmnop'", "=abcdefghij"},
      {"STRING[2]", "s", "=ab"},
      {"E_Step", "E_Step.STOP", "=2"},
      {"ST_Pt", "1", "!cannot assign integer literal to ST_Pt"},
  });
}

// Constant indices are checked at compile time, and variable indices at run time with an INDEX
// fault that shows the offending value; ul - 1 shows as -1 because the index is taken from the
// signed cell.
TEST(Expr, Designators) {
  CheckAll({
      {"INT", "arr[3]", "=13"},
      {"INT", "arr[4]", "!index 4 out of range [0..3]"},
      {"INT", "arr[18446744073709551615]", "!index 18446744073709551615 out of range [0..3]"},
      {"INT", "arr[n4 - 1]", "=13"},
      {"INT", "arr[n4]", "fault INDEX: index 4 out of range [0..3]"},
      {"INT", "arr[w]", "fault INDEX: index 240 out of range [0..3]"},
      {"INT", "arr[t]", "!array index must be an integer, got TIME"},
      {"INT", "arr[e]", "!array index must be an integer, got E_Step"},
      {"INT", "arr[2.0]", "!array index must be an integer"},
      {"INT", "arr[ul - 1]", "fault INDEX: index -1 out of range [0..3]"},
      // The element's own index is checked before the array holding it is located.
      {"INT", "m2[n4][n5]", "fault INDEX: index 5 out of range [0..1]"},
      {"INT", "m2[n4][1]", "fault INDEX: index 4 out of range [0..1]"},
      // REAL "/" evaluates the divisor first; integer "/" the dividend.
      {"REAL", "rarr[n4] / rzero", "fault DIV0: division by zero"},
      {"DINT", "arr[n4] / zero", "fault INDEX: index 4 out of range [0..3]"},
      {"INT", "i[0]", "!INT is not an array"},
      {"INT", "i.x", "!INT is not a struct or FB instance (member x)"},
      {"LREAL", "p.z", "!ST_Pt has no member z"},
      {"LREAL", "p.y", "=0"},
      {"INT", "zz", "!unknown variable zz in FB"},
      {"INT", "FB", "!FB is a POU, not a variable (call it with arguments)"},
      {"INT", "(i + 1)[0]", "!expression is not a variable"},
  });
}

TEST(Expr, FaultPositions) {
  auto u = CompileText(R"(FUNCTION_BLOCK FB
VAR a : ARRAY[1..3] OF INT; k : INT := 7; z : REAL; r : REAL; END_VAR
r := z;
a[1] := a[k];
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(u) << u.error().Message();
  Runner r(*u, "FB");
  EXPECT_EQ(r.Call(), "FB: t.st:4:10: runtime fault INDEX: index 7 out of range [1..3]");
  auto v = CompileText(
      "FUNCTION_BLOCK FB\nVAR z, r : REAL; END_VAR\nr := 1.0 +\n   r / z;\nEND_FUNCTION_BLOCK");
  ASSERT_TRUE(v) << v.error().Message();
  Runner q(*v, "FB");
  EXPECT_EQ(q.Call(), "FB: t.st:4:6: runtime fault DIV0: division by zero");
}

// A variable named like an enumeration type wins in member syntax.
TEST(Expr, VariableHidesEnumType) {
  // The struct variable E_Mode has a field ON set to 7, so E_Mode.ON reads that field, while the
  // typed literal E_Mode#ON still names the enumeration member, whose value is 1.
  auto v = CompileText(R"(TYPE E_Mode : (OFF, ON); END_TYPE
TYPE ST_M : STRUCT ON : INT; END_STRUCT; END_TYPE
FUNCTION_BLOCK FB
VAR E_Mode : ST_M := (ON := 7); a : INT; m : E_Mode; END_VAR
a := E_Mode.ON;
m := E_Mode#ON;
END_FUNCTION_BLOCK
)");
  ASSERT_TRUE(v) << v.error().Message();
  Runner r(*v, "FB");
  ASSERT_EQ(r.Call(), "");
  // a holds the field value, not the enumeration constant.
  EXPECT_EQ(r.Int("a"), 7);
  EXPECT_EQ(r.Int("m"), 1);
}

}  // namespace
}  // namespace norv::st
