// Test helper: builds types, FB types and statement nodes by hand, the way the compiler lays
// them out (variables in order, each class's offsets running on from the previous variable).
#ifndef NORV_ST_HANDBUILT_TESTING_H_
#define NORV_ST_HANDBUILT_TESTING_H_

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "st/frame.h"
#include "st/instr.h"
#include "st/stdfb.h"
#include "st/types.h"

namespace norv::st::testing {

class HandBuilt {
 public:
  const Type* Elem(iec::Kind k) {
    if (k == iec::Kind::STRING) return String(80);
    return ElemType(k);
  }
  const Type* String(int32_t n) { return Keep(stringType(n)); }
  const Type* Array(int64_t lo, int64_t hi, const Type* of) { return Keep(arrayType(lo, hi, of)); }

  const Type* Enum(std::string name, std::initializer_list<std::pair<const char*, int64_t>> vals) {
    auto e = std::make_unique<EnumType>();
    e->Name = name;
    for (auto [n, v] : vals) e->add(n, v);
    auto t = std::make_unique<Type>();
    t->Kind = TypeKind::Enum;
    t->Elem = iec::Kind::DINT;
    t->Name = std::move(name);
    t->Enum = e.get();
    t->Size.I = 1;
    t->zero.I = e->Values.empty() ? 0 : e->Values[0];
    enums_.push_back(std::move(e));
    return Keep(std::move(t));
  }

  const Type* Struct(std::string name,
                     std::initializer_list<std::pair<const char*, const Type*>> members) {
    auto t = std::make_unique<Type>();
    t->Kind = TypeKind::Struct;
    t->Name = std::move(name);
    Size off;
    for (auto [n, mt] : members) {
      t->addField(Field{n, mt, off});
      off = off + mt->Size;
    }
    t->Size = off;
    t->init = newMem(off);
    for (const Field& f : t->Fields) writeDefault(t->init, *f.Type, f.Off);
    return Keep(std::move(t));
  }

  FBType* FB(std::string name, POUKind kind = POUFunctionBlock) {
    fbs_.push_back(std::make_unique<FBType>());
    FBType* fb = fbs_.back().get();
    fb->Name = std::move(name);
    fb->Kind = kind;
    fb->depth = 1;
    return fb;
  }
  FBType* Builtin(const char* name) {
    fbs_.push_back(builtinFB(name));
    return fbs_.back().get();
  }

  // Appends a variable at the running offset of fb; returns a copy (later appends move Vars).
  Var AddVar(FBType* fb, const char* name, Section sec, const Type* t) {
    fb->appendVar(Var{name, sec, t, fb->Size, nullptr});
    fb->Size = fb->Size + t->Size;
    if (t->Kind == TypeKind::Instance) fb->depth = std::max(fb->depth, t->FB->depth + 1);
    return fb->Vars.back();
  }

  // Builds the image (defaults, then the given initial writes), the VAR_TEMP list and the
  // instance type. A VAR_TEMP variable named in temp_inits gets a private type whose default
  // is that value.
  void Finish(FBType* fb, const std::function<void(Mem&)>& init = nullptr) {
    fb->init = newMem(fb->Size);
    for (const Var& v : fb->Vars) writeDefault(fb->init, *v.Type, v.Off);
    if (init) init(fb->init);
    for (const Var& v : fb->Vars) {
      if (v.Section != Section::Temp) continue;
      auto t = std::make_unique<Type>(*v.Type);
      // The temp's initial value is whatever the image holds at its place.
      switch (t->Slot()) {
        case iec::Slot::B:
          t->zero.B = fb->init.B[v.Off.B] != 0;
          break;
        case iec::Slot::I:
          t->zero.I = fb->init.I[v.Off.I];
          break;
        case iec::Slot::F:
          t->zero.F = fb->init.F[v.Off.F];
          break;
        case iec::Slot::S:
          t->zero.S = fb->init.S[v.Off.S];
          break;
      }
      Var copy = v;
      copy.Type = t.get();
      fb->temps.push_back(copy);
      fb->owned.push_back(std::move(t));
    }
    fb->layout = kLaidOut;
    fb->makeInstanceType();
  }

  // Makes fb's body run the statement nodes in order.
  void Body(FBType* fb, std::vector<const StmtFn*> nodes) {
    auto code = std::make_shared<std::vector<Instr>>();
    for (const StmtFn* n : nodes) {
      Instr in;
      in.op = OpOf(What::kRun, Form::kNone, Form::kNone, 0);
      in.node = n;
      code->push_back(in);
    }
    code->push_back(Instr{});  // End
    Link(code->data(), code->data() + nodes.size());
    fb->body = code->data();
    fb->bodyEnd = code->data() + nodes.size();
    nodes_.push_back(code);
  }

  // Makes a statement node of type N (derived from StmtFn) kept alive by this builder.
  template <class N, class... A>
  const N* Node(A&&... args) {
    auto p = std::make_shared<N>(N{std::forward<A>(args)...});
    nodes_.push_back(p);
    return p.get();
  }

 private:
  const Type* Keep(std::unique_ptr<Type> t) {
    types_.push_back(std::move(t));
    return types_.back().get();
  }
  std::vector<std::unique_ptr<Type>> types_;
  std::vector<std::unique_ptr<EnumType>> enums_;
  std::vector<std::unique_ptr<FBType>> fbs_;
  std::vector<std::shared_ptr<const void>> nodes_;
};

}  // namespace norv::st::testing

#endif  // NORV_ST_HANDBUILT_TESTING_H_
