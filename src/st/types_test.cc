/*
 * Tests the type model. They cover the table of elementary types, Size arithmetic with overflow
 * checks, and how structures, arrays and FB variables are laid out as per-class cell offsets (B,
 * I, F, S). They also cover enumerations, type identity through sameType, and the Mem operations
 * copyRange, Clone and resetTo. Composite types come from HandBuilt, and layouts are checked as
 * exact Size values.
 */
#include "st/types.h"

#include <gtest/gtest.h>

#include <limits>

#include "st/handbuilt_testing.h"

namespace norv::st {
namespace {

using iec::Kind;
using testing::HandBuilt;

TEST(Types, ElementaryTable) {
  // The loop requires every Kind from 1 through DWORD to have an elementary type, and each one
  // must take exactly one cell, in the class its Slot() names.
  for (int k = 1; k <= static_cast<int>(Kind::DWORD); ++k) {
    const Type* t = ElemType(static_cast<Kind>(k));
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(t, ElemType(static_cast<Kind>(k)));  // one object per kind
    EXPECT_EQ(t->Kind, TypeKind::Elementary);
    EXPECT_EQ(t->Elem, static_cast<Kind>(k));
    EXPECT_TRUE(t->Name.empty());
    EXPECT_TRUE(t->IsScalar());
    EXPECT_EQ(t->Size.at(t->Slot()), 1);
    EXPECT_EQ(t->Size.B + t->Size.I + t->Size.F + t->Size.S, 1);
    EXPECT_EQ(t->String(), iec::String(static_cast<Kind>(k)));
  }
  // Non-elementary kinds get no shared object, and neither does the arbitrary value 40; STRING
  // types are length-specific and built separately.
  EXPECT_EQ(ElemType(Kind::INVALID), nullptr);
  EXPECT_EQ(ElemType(Kind::STRING), nullptr);
  EXPECT_EQ(ElemType(static_cast<Kind>(40)), nullptr);
  EXPECT_EQ(ElemType(Kind::REAL)->Size, (Size{0, 0, 1, 0}));
}

TEST(Types, SizeScaleChecksOverflow) {
  Size s{1, 2, 3, 4};
  // add and scale work class by class.
  EXPECT_EQ(s.add(Size{1, 1, 1, 1}), (Size{2, 3, 4, 5}));
  EXPECT_EQ(s.scale(3), (Size{3, 6, 9, 12}));
  EXPECT_EQ(s.scale(0), (Size{}));
  // A negative factor has no valid size, and doubling INT64_MAX overflows, so both return nullopt
  // rather than a wrapped value.
  EXPECT_EQ(s.scale(-1), std::nullopt);
  EXPECT_EQ((Size{0, 0, 0, 2}).scale(std::numeric_limits<int64_t>::max()), std::nullopt);
  EXPECT_EQ(s.String(), "{1 2 3 4}");
}

TEST(Types, StructureLayout) {
  HandBuilt hb;
  // (BOOL, INT, STRING, BOOL, LREAL): B 2, I 1, F 1, S 1; the second BOOL at B 1.
  const Type* st = hb.Struct("ST_Mixed", {{"a", hb.Elem(Kind::BOOL)},
                                          {"n", hb.Elem(Kind::INT)},
                                          {"s", hb.Elem(Kind::STRING)},
                                          {"bReady", hb.Elem(Kind::BOOL)},
                                          {"x", hb.Elem(Kind::LREAL)}});
  // Offsets are running per-class sums: a, n and s use B1, I1 and S1, so bReady starts at
  // {1,1,0,1} and x, after bReady's B cell, at {2,1,0,1}.
  EXPECT_EQ(st->Size, (Size{2, 1, 1, 1}));
  // Lookup ignores case but returns the declared spelling.
  ASSERT_NE(st->FindField("bready"), nullptr);
  EXPECT_EQ(st->FindField("BREADY")->Name, "bReady");
  EXPECT_EQ(st->FindField("bready")->Off, (Size{1, 1, 0, 1}));
  EXPECT_EQ(st->FindField("X")->Off, (Size{2, 1, 0, 1}));
  EXPECT_EQ(st->FindField("missing"), nullptr);
  EXPECT_FALSE(st->IsScalar());
  EXPECT_EQ(st->String(), "ST_Mixed");
}

TEST(Types, ArrayLayoutAndImage) {
  HandBuilt hb;
  const Type* a = hb.Array(-2, 2, hb.Elem(Kind::INT));
  EXPECT_EQ(a->Size, (Size{0, 5, 0, 0}));
  EXPECT_EQ(a->Len(), 5);
  EXPECT_EQ(a->String(), "ARRAY[-2..2] OF INT");

  const Type* st = hb.Struct("ST_P", {{"b", hb.Elem(Kind::BOOL)},
                                      {"i", hb.Elem(Kind::DINT)},
                                      {"j", hb.Elem(Kind::DINT)}});
  const Type* arr = hb.Array(1, 3, st);
  // ST_P is {1,2,0,0}, so three elements are {3,6,0,0}.
  EXPECT_EQ(arr->Size, (Size{3, 6, 0, 0}));
  EXPECT_EQ(*st->Size.scale(3 - 1), (Size{2, 4, 0, 0}));  // element 3 starts here

  // A STRING element without a length prints as length 80.
  EXPECT_EQ(hb.Array(1, 4, hb.Elem(Kind::STRING))->String(), "ARRAY[1..4] OF STRING[80]");
  EXPECT_EQ(hb.Array(0, 1, hb.Array(0, 2, hb.Elem(Kind::BOOL)))->String(),
            "ARRAY[0..1] OF ARRAY[0..2] OF BOOL");
  EXPECT_EQ(hb.String(10)->String(), "STRING[10]");
  // An empty range (Hi < Lo), a null element, or a range whose element count overflows int64 all
  // yield null.
  EXPECT_EQ(arrayType(3, 2, hb.Elem(Kind::INT)), nullptr);
  EXPECT_EQ(arrayType(0, 1, nullptr), nullptr);
  EXPECT_EQ(arrayType(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      hb.Elem(Kind::INT)),
            nullptr);

  // An enumeration's default is its first enumerator, also inside arrays and structures.
  const Type* e = hb.Enum("E_Step", {{"IDLE", 7}, {"RUN", 8}});
  const Type* ea = hb.Array(0, 2, e);
  EXPECT_EQ(ea->init.I, (std::vector<int64_t>{7, 7, 7}));
  const Type* es = hb.Struct("ST_E", {{"b", hb.Elem(Kind::BOOL)}, {"e", e}});
  const Type* esa = hb.Array(1, 2, es);
  EXPECT_EQ(esa->init.I, (std::vector<int64_t>{7, 7}));
  EXPECT_EQ(esa->init.B, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(e->Slot(), iec::Slot::I);
  EXPECT_EQ(e->ScalarKind(), Kind::DINT);
  EXPECT_EQ(e->String(), "E_Step");
}

TEST(Types, Enumerations) {
  EnumType e;
  e.Name = "E_Mode";
  // Duplicate values are allowed, but names are compared without case, so AUTO is rejected.
  EXPECT_TRUE(e.add("Auto", 0));
  EXPECT_TRUE(e.add("Manual", 10));
  EXPECT_TRUE(e.add("Off", 10));
  EXPECT_FALSE(e.add("AUTO", 3));
  EXPECT_EQ(e.Names.size(), 3u);
  EXPECT_EQ(e.Value("manual"), 10);
  EXPECT_EQ(e.Value("Nope"), std::nullopt);
  // An unknown value gives an empty name.
  EXPECT_EQ(e.MemberName(10), "Manual");  // the first of two with that value
  EXPECT_EQ(e.MemberName(5), "");
}

TEST(Types, SameType) {
  HandBuilt hb;
  const Type* s1 = hb.Struct("ST_A", {{"x", hb.Elem(Kind::INT)}});
  const Type* s2 = hb.Struct("ST_A", {{"x", hb.Elem(Kind::INT)}});
  const Type* e1 = hb.Enum("E", {{"A", 0}});
  struct Case {
    const Type* a;
    const Type* b;
    bool want;
  };
  // STRING lengths do not matter, array bounds must match exactly (not just the count), and
  // structures compare by declaration object rather than by name.
  const Case cases[] = {
      {hb.String(10), hb.String(80), true},
      {hb.Elem(Kind::INT), hb.Elem(Kind::INT), true},
      {hb.Elem(Kind::INT), hb.Elem(Kind::DINT), false},
      {hb.Array(1, 3, hb.Elem(Kind::INT)), hb.Array(0, 2, hb.Elem(Kind::INT)), false},
      {hb.Array(1, 3, hb.Elem(Kind::INT)), hb.Array(1, 3, hb.Elem(Kind::INT)), true},
      {hb.Array(1, 3, hb.String(5)), hb.Array(1, 3, hb.String(9)), true},
      {hb.Array(1, 3, hb.Array(0, 1, hb.Elem(Kind::BOOL))),
       hb.Array(1, 3, hb.Array(0, 1, hb.Elem(Kind::BOOL))), true},
      {hb.Array(1, 3, hb.Array(0, 1, hb.Elem(Kind::BOOL))),
       hb.Array(1, 3, hb.Array(0, 2, hb.Elem(Kind::BOOL))), false},
      {s1, s1, true},
      {s1, s2, false},  // same name, different declarations
      {hb.Array(0, 1, s1), hb.Array(0, 1, s2), false},
      {e1, e1, true},
      {e1, hb.Elem(Kind::DINT), false},
      {s1, nullptr, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sameType(cases[i].a, cases[i].b), cases[i].want) << i;
  }
}

// Every class gets six distinct cells; the strings are longer than typical small-string storage,
// so copies move heap-held text.
Mem Filled() {
  Mem m = newMem(Size{6, 6, 6, 6});
  for (int i = 0; i < 6; ++i) {
    m.B[i] = i % 2;
    m.I[i] = i;
    m.F[i] = i + 0.5;
    m.S[i] = std::string(1, static_cast<char>('a' + i)) + " long enough to leave the short buffer";
  }
  return m;
}

TEST(Types, CopyRangeOverlapping) {
  auto strings = [](const Mem& m) {
    std::string out;
    for (const std::string& s : m.S) out += s[0];
    return out;
  };
  // Forward overlap: cells 1..4 onto 2..5.
  Mem m = Filled();
  // Arguments are destination, source, destination offset, source offset and count; cells 2..5
  // must receive the old 1..4, so an overlapping copy behaves like memmove.
  copyRange(m, m, Size{2, 2, 2, 2}, Size{1, 1, 1, 1}, Size{4, 4, 4, 4});
  EXPECT_EQ(m.I, (std::vector<int64_t>{0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(m.F, (std::vector<double>{0.5, 1.5, 1.5, 2.5, 3.5, 4.5}));
  // B was {0,1,0,1,0,1}; cells 2..5 take the old {1,0,1,0}.
  EXPECT_EQ(m.B, (std::vector<uint8_t>{0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(strings(m), "abbcde");
  // Backward overlap: cells 2..5 onto 0..3.
  m = Filled();
  copyRange(m, m, Size{0, 0, 0, 0}, Size{2, 2, 2, 2}, Size{4, 4, 4, 4});
  EXPECT_EQ(m.I, (std::vector<int64_t>{2, 3, 4, 5, 4, 5}));
  EXPECT_EQ(strings(m), "cdefef");
  // A zero count leaves that class untouched.
  m = Filled();
  Mem src = newMem(Size{6, 6, 6, 6});
  copyRange(m, src, Size{}, Size{}, Size{0, 3, 0, 0});
  EXPECT_EQ(m.I, (std::vector<int64_t>{0, 0, 0, 3, 4, 5}));
  EXPECT_EQ(m.B, Filled().B);
  EXPECT_EQ(strings(m), "abcdef");
}

TEST(Types, CloneAndResetTo) {
  Mem a = Filled();
  // Clone copies deeply: changing b leaves a unchanged.
  Mem b = a.Clone();
  b.I[0] = 99;
  b.S[0] = "changed";
  EXPECT_EQ(a.I[0], 0);
  EXPECT_EQ(a.S[0][0], 'a');
  // resetTo copies as far as the shorter array reaches.
  Mem small = newMem(Size{2, 2, 2, 2});
  small.resetTo(a);
  EXPECT_EQ(small.I, (std::vector<int64_t>{0, 1}));
  Mem big = Filled();
  Mem img = newMem(Size{1, 1, 1, 1});
  // The one-cell image overwrites only cell 0 of each class, so S[0] becomes empty and the rest
  // stays.
  big.resetTo(img);
  EXPECT_EQ(big.I, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(big.S[0], "");
  EXPECT_EQ(big.S[1][0], 'b');
}

TEST(Types, FBTypeVariables) {
  HandBuilt hb;
  FBType* fb = hb.FB("FB_Vars");
  hb.AddVar(fb, "bReady", Section::Input, hb.Elem(Kind::BOOL));
  hb.AddVar(fb, "nCount", Section::Var, hb.Elem(Kind::INT));
  // Variable names are compared without case.
  EXPECT_FALSE(fb->appendVar(Var{"NCOUNT", Section::Var, hb.Elem(Kind::INT), {}, nullptr}));
  EXPECT_EQ(fb->Vars.size(), 2u);
  ASSERT_NE(fb->Var("BREADY"), nullptr);
  EXPECT_EQ(fb->Var("bready")->Name, "bReady");
  // nCount follows the BOOL input, so it starts after one B cell.
  EXPECT_EQ(fb->Var("ncount")->Off, (Size{1, 0, 0, 0}));
  EXPECT_EQ(fb->Var("x"), nullptr);
  EXPECT_EQ(fb->Ret(), nullptr);
  // The checks below need instType, which these tests read only after Finish.
  hb.Finish(fb);
  EXPECT_EQ(fb->instType->String(), "FB_Vars");
  EXPECT_FALSE(fb->instType->IsScalar());
}

}  // namespace
}  // namespace norv::st
