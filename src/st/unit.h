// Compilation units: `Compile` turns a set of ST sources into function-block types laid out in
// one instance memory each, with bodies compiled to executable nodes. A unit sees its own
// declarations, the built-in function blocks it asked for and the declarations of the units it
// names as dependencies (never their dependencies). A unit never changes after `Compile`
// returns it (but for its bodies' native code, set once when made) and may be shared,
// read-only, by any number of threads, simulations and catalogs: compiling the same inputs
// again gives the same unit.
#ifndef NORV_ST_UNIT_H_
#define NORV_ST_UNIT_H_

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "st/arena.h"
#include "st/ast.h"
#include "st/native.h"
#include "st/types.h"

namespace norv::st {

struct Source {
  std::string Name;  // used in every position and message
  std::string Text;
};

class Compiler;

class Unit {
 public:
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit();

  std::string Name;
  // The parsed file of every source, in source order.
  std::vector<std::unique_ptr<const File>> Files;

  // The unit's own POU of that name, ignoring case (requested built-ins included); null when
  // absent. Dependencies are not searched.
  const FBType* POU(std::string_view name) const;
  // The declared names of the unit's own POUs (built-ins upper-case), sorted by byte.
  std::vector<std::string> POUs() const;
  // The unit's own named type (enumeration or structure), ignoring case; null when absent.
  const st::Type* Type(std::string_view name) const;
  std::vector<std::string> Types() const;

  std::span<const std::shared_ptr<const Unit>> Deps() const { return deps_; }

 private:
  friend class Compiler;
  friend struct Scope;
  friend base::Status AwaitNative(const Unit& u);
  friend base::Result<std::shared_ptr<const Unit>> Compile(
      std::string_view name, std::span<const Source> sources,
      std::span<const std::shared_ptr<const Unit>> deps, std::span<const std::string> builtins);
  explicit Unit(std::string name) : Name(std::move(name)) {}

  std::vector<std::shared_ptr<const Unit>> deps_;
  std::map<std::string, const st::Type*> types_;  // resolved named types by key
  std::map<std::string, const TypeDecl*> decls_;  // TYPE declarations by key
  std::map<std::string, FBType*> pous_;           // POUs and requested built-ins by key
  std::vector<std::string> resolving_;            // keys of the types being resolved
  std::vector<std::string> builtins_;             // requested built-in names as passed

  // Everything the unit's types and code consist of. Compiled nodes point into these.
  std::vector<std::unique_ptr<st::Type>> owned_types_;
  std::vector<std::unique_ptr<FBType>> owned_pous_;
  std::vector<std::unique_ptr<EnumType>> owned_enums_;
  CodeArena code_;
  std::unique_ptr<NativeJob> native_;  // the bodies' native code (st/native.h), freed first
};

// Waits until the native code of u's bodies is made (st/native.h); its error when it could not
// be. At once when the unit has none coming (the interpreter runs it).
base::Status AwaitNative(const Unit& u);

// Compiles the sources against the dependency units with the requested built-in function
// blocks. The first error ends the compilation and is returned; nothing is left behind.
// The same name, sources (names and texts), dependency units and built-ins, in the same native
// mode, give the unit already made while one is alive or recently made (st/unit_cache.h): one
// unit, with one native code, shared by every catalog and package that holds it.
base::Result<std::shared_ptr<const Unit>> Compile(std::string_view name,
                                                  std::span<const Source> sources,
                                                  std::span<const std::shared_ptr<const Unit>> deps,
                                                  std::span<const std::string> builtins);

}  // namespace norv::st

#endif  // NORV_ST_UNIT_H_
