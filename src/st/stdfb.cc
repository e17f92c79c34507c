#include "st/stdfb.h"

#include <algorithm>
#include <array>

#include "iec/arith.h"
#include "iec/fold.h"
#include "st/exec.h"

namespace norv::st {
namespace {

using iec::Kind;

// Cell numbers relative to the instance base, as laid out below.
// TON, TOF, TP: IN B0, PT I0, Q B1, ET I1, (TP) M B2.
void TonBody(Frame& f) {
  const int64_t cycle = f.ex->CycleMS;
  const bool in = f.B[0] != 0;
  const int64_t pt = f.I[0];
  if (in) {
    f.I[1] = std::min(pt, iec::Add(f.I[1], cycle));
  } else {
    f.I[1] = 0;
  }
  f.B[1] = in && f.I[1] >= pt;
}

void TofBody(Frame& f) {
  const int64_t cycle = f.ex->CycleMS;
  const int64_t pt = f.I[0];
  if (f.B[0] != 0) {
    f.I[1] = 0;
    f.B[1] = 1;
  } else if (f.B[1] != 0) {
    f.I[1] = std::min(pt, iec::Add(f.I[1], cycle));
    if (f.I[1] >= pt) f.B[1] = 0;
  }
}

void TpBody(Frame& f) {
  const int64_t cycle = f.ex->CycleMS;
  const bool in = f.B[0] != 0;
  const int64_t pt = f.I[0];
  if (f.B[1] == 0 && in && f.B[2] == 0 && f.I[1] == 0) f.B[1] = 1;  // a pulse starts
  if (f.B[1] != 0) {
    int64_t et = iec::Add(f.I[1], cycle);
    if (et >= pt) {
      f.B[1] = 0;
      f.I[1] = pt;
    } else {
      f.I[1] = et;
    }
  } else if (!in) {
    f.I[1] = 0;
  }
  f.B[2] = in;
}

// CTU: CU B0, R B1, PV I0, Q B2, CV I1, M B3.
void CtuBody(Frame& f) {
  const bool cu = f.B[0] != 0;
  if (f.B[1] != 0) {
    f.I[1] = 0;
  } else if (cu && f.B[3] == 0 && f.I[1] < 32767) {
    f.I[1] = f.I[1] + 1;
  }
  f.B[2] = f.I[1] >= f.I[0];
  f.B[3] = cu;
}

// CTD: CD B0, LD B1, PV I0, Q B2, CV I1, M B3.
void CtdBody(Frame& f) {
  const bool cd = f.B[0] != 0;
  if (f.B[1] != 0) {
    f.I[1] = f.I[0];
  } else if (cd && f.B[3] == 0 && f.I[1] > -32768) {
    f.I[1] = f.I[1] - 1;
  }
  f.B[2] = f.I[1] <= 0;
  f.B[3] = cd;
}

// R_TRIG and F_TRIG: CLK B0, Q B1, M B2.
template <bool kRising>
void TrigBody(Frame& f) {
  const bool clk = f.B[0] != 0;
  const bool m = f.B[2] != 0;
  f.B[1] = kRising ? (clk && !m) : (m && !clk);
  f.B[2] = clk;
}

struct VarSpec {
  const char* name;
  Section section;
  Kind kind;
};

struct BlockDef {
  const char* name;
  NativeFn body;
  std::array<VarSpec, 6> vars;
  int nvars;
};

constexpr Section kIn = Section::Input;
constexpr Section kOut = Section::Output;
constexpr Section kVar = Section::Var;

const BlockDef kBlocks[] = {
    {"TON",
     TonBody,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}}},
     4},
    {"TOF",
     TofBody,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}}},
     4},
    {"TP",
     TpBody,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}, {"M", kVar, Kind::BOOL}}},
     5},
    {"CTU",
     CtuBody,
     {{{"CU", kIn, Kind::BOOL}, {"R", kIn, Kind::BOOL}, {"PV", kIn, Kind::INT},
       {"Q", kOut, Kind::BOOL}, {"CV", kOut, Kind::INT}, {"M", kVar, Kind::BOOL}}},
     6},
    {"CTD",
     CtdBody,
     {{{"CD", kIn, Kind::BOOL}, {"LD", kIn, Kind::BOOL}, {"PV", kIn, Kind::INT},
       {"Q", kOut, Kind::BOOL}, {"CV", kOut, Kind::INT}, {"M", kVar, Kind::BOOL}}},
     6},
    {"R_TRIG",
     TrigBody<true>,
     {{{"CLK", kIn, Kind::BOOL}, {"Q", kOut, Kind::BOOL}, {"M", kVar, Kind::BOOL}}},
     3},
    {"F_TRIG",
     TrigBody<false>,
     {{{"CLK", kIn, Kind::BOOL}, {"Q", kOut, Kind::BOOL}, {"M", kVar, Kind::BOOL}}},
     3},
};

bool AllUpper(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<FBType> builtinFB(std::string_view name) {
  for (const BlockDef& def : kBlocks) {
    if (!iec::EqualFold(def.name, name)) continue;
    auto fb = std::make_unique<FBType>();
    fb->Name = def.name;
    fb->Kind = POUFunctionBlock;
    fb->Builtin = true;
    fb->native = def.body;
    fb->layout = kLaidOut;
    fb->depth = 1;
    Size off;
    for (int i = 0; i < def.nvars; ++i) {
      const VarSpec& v = def.vars[i];
      const Type* t = ElemType(v.kind);
      fb->appendVar(Var{v.name, v.section, t, off, nullptr});
      off = off + t->Size;
    }
    fb->Size = off;
    fb->init = newMem(off);
    fb->makeInstanceType();
    return fb;
  }
  return nullptr;
}

bool isBuiltinFunc(std::string_view upper) {
  static constexpr std::string_view kFuncs[] = {"MIN",   "MAX", "ABS",  "LIMIT",
                                                "SEL",   "SQRT", "SHL", "SHR"};
  for (std::string_view f : kFuncs) {
    if (upper == f) return true;
  }
  // X_TO_Y: X and Y of letters A-Z only, so the text has exactly the underscores of "_TO_".
  size_t us = upper.find('_');
  if (us == std::string_view::npos) return false;
  std::string_view left = upper.substr(0, us);
  std::string_view rest = upper.substr(us);
  if (!rest.starts_with("_TO_")) return false;
  std::string_view right = rest.substr(4);
  if (!AllUpper(left) || !AllUpper(right)) return false;
  return iec::KindByName(left).has_value() && iec::KindByName(right).has_value();
}

}  // namespace norv::st
