/*
 * Makes the standard function blocks into built-in FB types from one table. Each row names a
 * block, its native body and its variables in order. builtinFB lays the variables out one after
 * another, each taking the next cell of its class, so a row's order fixes the truth and integer
 * cells that the block's Step uses (TON: IN B0, PT I0, Q B1, ET I1). builtinBody maps such a type
 * back to its enum, and isBuiltinFunc tests function names.
 */
#include "st/stdfb.h"

#include <algorithm>
#include <array>
#include <utility>

#include "iec/arith.h"
#include "iec/fold.h"
#include "st/frame.h"

namespace norv::st {
namespace {

using iec::Kind;

// The native bodies: the state machines on the frame's instance.
template <class Step>
void Native(Frame& f) {
  // Step::Run copies the inputs out of the frame's truth and integer cells, then runs the block's
  // state machine with the Exec's cycle.
  Step::Run(f.B, f.I, f.ex->cycle_ms);
}

struct VarSpec {
  const char* name;
  Section section;
  Kind kind;
};

struct BlockDef {
  const char* name;
  NativeFn body;
  // Six slots fit the largest rows (CTU, CTD); nvars says how many are filled.
  std::array<VarSpec, 6> vars;
  int nvars;
};

constexpr Section kIn = Section::Input;
constexpr Section kOut = Section::Output;
constexpr Section kVar = Section::Var;

// The order of a row's variables sets their cells, which must match the fixed indices in the Step
// structs.
const BlockDef kBlocks[] = {
    {"TON",
     Native<TonStep>,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}}},
     4},
    {"TOF",
     Native<TofStep>,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}}},
     4},
    {"TP",
     Native<TpStep>,
     {{{"IN", kIn, Kind::BOOL}, {"PT", kIn, Kind::TIME}, {"Q", kOut, Kind::BOOL},
       {"ET", kOut, Kind::TIME}, {"M", kVar, Kind::BOOL}}},
     5},
    {"CTU",
     Native<CtuStep>,
     {{{"CU", kIn, Kind::BOOL}, {"R", kIn, Kind::BOOL}, {"PV", kIn, Kind::INT},
       {"Q", kOut, Kind::BOOL}, {"CV", kOut, Kind::INT}, {"M", kVar, Kind::BOOL}}},
     6},
    {"CTD",
     Native<CtdStep>,
     {{{"CD", kIn, Kind::BOOL}, {"LD", kIn, Kind::BOOL}, {"PV", kIn, Kind::INT},
       {"Q", kOut, Kind::BOOL}, {"CV", kOut, Kind::INT}, {"M", kVar, Kind::BOOL}}},
     6},
    {"R_TRIG",
     Native<TrigStep<true>>,
     {{{"CLK", kIn, Kind::BOOL}, {"Q", kOut, Kind::BOOL}, {"M", kVar, Kind::BOOL}}},
     3},
    {"F_TRIG",
     Native<TrigStep<false>>,
     {{{"CLK", kIn, Kind::BOOL}, {"Q", kOut, Kind::BOOL}, {"M", kVar, Kind::BOOL}}},
     3},
};

bool AllUpper(std::string_view s) {
  // Empty is rejected, so "_TO_INT" and "INT_TO_" fail here.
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
    // off holds the cells taken so far, per class; a variable's offset is that count, so in TON
    // PT, after IN, still gets integer cell 0.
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

BuiltinBody builtinBody(const FBType& fb) {
  // The name is compared exactly, since builtinFB stores the table's upper-case spelling.
  if (!fb.Builtin || fb.native == nullptr) return BuiltinBody::kNone;
  static constexpr std::pair<std::string_view, BuiltinBody> kBodies[] = {
      {"TON", BuiltinBody::kTon}, {"TOF", BuiltinBody::kTof},       {"TP", BuiltinBody::kTp},
      {"CTU", BuiltinBody::kCtu}, {"CTD", BuiltinBody::kCtd},       {"R_TRIG", BuiltinBody::kRTrig},
      {"F_TRIG", BuiltinBody::kFTrig}};
  for (const auto& [name, body] : kBodies) {
    if (fb.Name == name) return body;
  }
  return BuiltinBody::kNone;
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
  // A further underscore on either side fails AllUpper, as in "INT_TO_INT_TO_INT".
  if (!AllUpper(left) || !AllUpper(right)) return false;
  return iec::KindByName(left).has_value() && iec::KindByName(right).has_value();
}

}  // namespace norv::st
