// The units Compile has made, found by what they were made from, so that compiling the same
// sources again (a package in every scenario's catalog, a catalog built anew for an import)
// gives the unit already made, with its native code, instead of compiling it once more.
//
// The key is everything Compile reads: the unit name, the name and text of every source in
// order, the dependency units by identity, the requested built-in names in order and the
// native mode (st/native.h) in force. Dependencies compiled from the same inputs are themselves
// one shared unit, so their identity stands for their content. Keys are found by a hash of
// those inputs and compared exactly (every text byte for byte). A failed compilation is not
// kept: the next Compile with its inputs compiles again.
//
// Lifetime: the cache finds every unit that is alive (held by a catalog, a package, an
// instance's type, a dependent unit), and holds itself the kCachedUnits units most recently
// asked for, within kCachedSourceBytes of source text, so that a unit dropped and wanted again
// soon after (the next scenario's catalog) is still there. A unit that nothing else holds goes
// when it leaves that set; a unit with more source text than the bound is never held by it.
//
// Threads: any number of threads may compile at once. A thread that asks for a unit that
// another thread is compiling waits for that compilation and gets its unit, or its error.
#ifndef NORV_ST_UNIT_CACHE_H_
#define NORV_ST_UNIT_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "st/native.h"

namespace norv::st {

class Unit;
struct Source;

// How many units, and how much of their source text, the cache holds by itself.
inline constexpr size_t kCachedUnits = 64;
inline constexpr int64_t kCachedSourceBytes = 1 << 20;

// For tests: the units the cache knows (alive, whoever holds them) and those it holds itself.
struct UnitCacheCount {
  size_t known = 0;
  size_t held = 0;
};
UnitCacheCount CountCachedUnits();

namespace internal {

// The inputs of one Compile, as the caller gave them.
struct UnitInputs {
  std::string_view name;
  std::span<const Source> sources;
  std::span<const std::shared_ptr<const Unit>> deps;
  std::span<const std::string> builtins;
  NativeMode mode;
};

// Destroys a unit made for the cache, once the cache has forgotten it.
struct UnitDeleter {
  uint64_t hash;
  void operator()(Unit* u) const;
};

// Makes a new unit from the inputs; the unit must be owned by a shared_ptr with the deleter
// given.
using MakeUnitFn = base::Result<std::shared_ptr<const Unit>> (*)(const UnitInputs& in,
                                                                 UnitDeleter deleter);

// The unit made from these inputs: the one already known (*found set), or else the one make
// gives (kept when it succeeds).
base::Result<std::shared_ptr<const Unit>> CachedUnit(const UnitInputs& in, MakeUnitFn make,
                                                     bool* found);

}  // namespace internal
}  // namespace norv::st

#endif  // NORV_ST_UNIT_CACHE_H_
