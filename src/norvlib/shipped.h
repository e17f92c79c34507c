// The shipped package library: the package directories built into the program (the tree
// norvlib/box of the source, embedded at build time) and its two profiles, "default" and
// "1tk11". A profile is a fixed list of package directories; building it packs every
// directory from the embedded tree and imports the packages into a new catalog.
//
// Every call packs and checks anew and gives new packages and a new catalog; the compiled
// units inside them are shared with earlier builds of the same packages (the engine gives one
// unit, and one native code, per set of sources, st/unit.h). The profile map and the tree are
// constant, so any number of threads may call these functions at once (the scenario workers
// each build the catalog of their profile).
#ifndef NORV_NORVLIB_SHIPPED_H_
#define NORV_NORVLIB_SHIPPED_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"
#include "catalog/catalog.h"
#include "norvpkg/manifest.h"

namespace norv::norvlib {

// The embedded library: one folder per package ("ujo-std/norv-package.json"), the classic
// components under "classic/".
NORV_EMBEDDED_TREE(Library);

// The runs of folders joined into one list, in the order given (for the profile constants).
template <std::size_t... N>
consteval std::array<std::string_view, (N + ...)> JoinDirs(const std::string_view (&... runs)[N]) {
  std::array<std::string_view, (N + ...)> out{};
  std::size_t i = 0;
  ((std::ranges::copy(runs, out.begin() + i), i += N), ...);
  return out;
}

// The package folders of the "default" profile, in three runs: its base (the standard library,
// the interfaces and the Box load), its conveying components, and its peripherals (the WCS
// system and the fire door). Catalogs that bring conveying components of their own (tests,
// benchmarks) take the profile without its conveying run.
inline constexpr std::string_view kDefaultBase[] = {
    "ujo-std",    "handshake-down-v3", "handshake-up-v3", "common-in",
    "common-out", "wcs-request",       "wcs-order",       "box",
};
inline constexpr std::string_view kDefaultConveying[] = {
    "straight", "curve", "buffer", "source", "workstation", "sink", "sorter", "infeed",
};
inline constexpr std::string_view kDefaultPeripherals[] = {"wcs", "door"};
// The whole "default" profile, in profile order.
inline constexpr auto kDefaultDirs = JoinDirs(kDefaultBase, kDefaultConveying, kDefaultPeripherals);
// The "default" profile without its conveying components, in profile order.
inline constexpr auto kDefaultNonConveying = JoinDirs(kDefaultBase, kDefaultPeripherals);

// The package folders of the "1tk11" profile, in two runs: its base (the standard library, the
// V2 handshake interfaces and the Box load) and its conveying components.
inline constexpr std::string_view kClassicBase[] = {"ujo-std", "handshake-down", "handshake-up",
                                                    "box"};
inline constexpr std::string_view kClassicConveying[] = {
    "classic/straight",    "classic/curve", "classic/buffer", "classic/source",
    "classic/workstation", "classic/sink",  "classic/sorter", "classic/infeed",
};
// The whole "1tk11" profile, in profile order.
inline constexpr auto kClassicDirs = JoinDirs(kClassicBase, kClassicConveying);

// The package directories of a profile, in the profile's order (kDefaultDirs or kClassicDirs).
// Names are exact ("Default" is not a profile); an unknown name fails with
// "unknown package profile %q (want %q or %q)".
base::Result<std::span<const std::string_view>> ProfileDirs(std::string_view name);

// Packs the directories of tree in the given order into their transport form; the first
// packing error is returned as Pack gives it (its text begins with the directory's path).
base::Result<std::vector<norvpkg::Package>> PackDirs(const base::FileTree& tree,
                                                     std::span<const std::string_view> dirs);

// A new catalog holding the packages of those directories of the embedded library, imported
// as one batch without a trial run; the import report is dropped.
base::Result<catalog::Catalog> ImportDirs(std::span<const std::string_view> dirs);

// The packages of a profile in transport form, in the profile's order.
base::Result<std::vector<norvpkg::Package>> ProfilePackages(std::string_view name);

// A new catalog holding the packages of a profile.
base::Result<catalog::Catalog> ShippedProfile(std::string_view name);

// The catalog of the "default" profile.
base::Result<catalog::Catalog> Shipped();

}  // namespace norv::norvlib

#endif  // NORV_NORVLIB_SHIPPED_H_
