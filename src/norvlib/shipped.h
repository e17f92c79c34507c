// The shipped package library: the package directories built into the program (the tree
// norvlib/box of the source, embedded at build time) and its two profiles, "default" and
// "1tk11". A profile is a fixed list of package directories; building it packs every
// directory from the embedded tree and imports the packages into a new catalog.
//
// Nothing is cached: every call packs and compiles anew and gives new packages and a new
// catalog. The profile map and the tree are constant, so any number of threads may call
// these functions at once (the scenario workers each build the catalog of their profile).
#ifndef NORV_NORVLIB_SHIPPED_H_
#define NORV_NORVLIB_SHIPPED_H_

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

// The package directories of a profile, in the profile's order. Names are exact
// ("Default" is not a profile); an unknown name fails with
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
