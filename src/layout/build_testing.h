// Test helpers: the fixture packages and catalogs that the layout tests build against.
// Packages: norv-util (library), ST_Belt_V2 (interface), Tote (load), FB_Belt (component
// "belt" with a loader and the comm port wcs), FireDoor (animated "door"), WCS (system "wcs",
// 4 slots), Conv (component "conv": a straight with a repeated merge lane "side") and Curve
// (component "curve": a quarter arc of radius 850).
#ifndef NORV_LAYOUT_BUILD_TESTING_H_
#define NORV_LAYOUT_BUILD_TESTING_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/filetree.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvpkg/codec.h"
#include "norvpkg/pack.h"

namespace norv::layout::testing {

// A package directory: "fixtures/<dir>" of the package model's test data, or a directory of
// the layout's own test data.
inline norvpkg::Package Fixture(const std::string& dir) {
  bool shared = dir.starts_with("fixtures/");
  base::DirTree tree(shared ? NORV_SOURCE_DIR "/src/norvpkg/testdata"
                            : NORV_SOURCE_DIR "/src/layout/testdata");
  auto p = norvpkg::Pack(tree, dir);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : norvpkg::Package{};
}

// Recomputes the checksum after a change.
inline norvpkg::Package Seal(norvpkg::Package p) {
  p.Checksum.reset();
  auto sum = norvpkg::ComputeChecksum(p);
  EXPECT_TRUE(sum);
  p.Checksum = norvpkg::Checksum{"sha256", sum ? *sum : ""};
  return p;
}

// The fixture packages, by directory.
inline std::vector<std::string> FixtureDirs() {
  return {"fixtures/util", "fixtures/belt2", "fixtures/tote", "fixtures/belt",
          "fixtures/door", "fixtures/wcs",   "conv",          "curve"};
}

// A catalog of the fixture packages; change may edit them (by name) before the import.
using Change = std::function<void(std::map<std::string, norvpkg::Package>&)>;
inline catalog::Catalog Catalog(const Change& change = nullptr) {
  std::map<std::string, norvpkg::Package> pkgs;
  std::vector<std::string> order;
  for (const std::string& dir : FixtureDirs()) {
    norvpkg::Package p = Fixture(dir);
    order.push_back(p.Name);
    pkgs.emplace(p.Name, std::move(p));
  }
  if (change) change(pkgs);
  std::vector<norvpkg::Package> batch;
  for (const std::string& name : order) {
    auto it = pkgs.find(name);
    if (it != pkgs.end()) batch.push_back(Seal(it->second));
  }
  for (auto& [name, p] : pkgs) {
    if (std::find(order.begin(), order.end(), name) == order.end()) batch.push_back(Seal(p));
  }
  catalog::Catalog c;
  auto r = c.Import(std::move(batch));
  EXPECT_TRUE(r) << r.error().Message();
  return c;
}

inline Instance Inst(std::string id, std::string type, double x = 0, double y = 0, int64_t rot = 0,
                     std::map<std::string, norvpkg::Value> params = {}) {
  Instance i;
  i.ID = std::move(id);
  i.Type = std::move(type);
  i.X = x;
  i.Y = y;
  i.Rot = rot;
  i.Params = std::move(params);
  return i;
}

inline norvpkg::Value Num(double v) { return norvpkg::Value{v, false}; }

}  // namespace norv::layout::testing

#endif  // NORV_LAYOUT_BUILD_TESTING_H_
