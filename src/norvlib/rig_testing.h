// Test helpers: the packages of the library that are shipped so far, and a rig that runs one
// compiled function block of a catalog with its inputs and outputs addressed by path.
#ifndef NORV_NORVLIB_RIG_TESTING_H_
#define NORV_NORVLIB_RIG_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "norvlib/shipped.h"
#include "norvpkg/compiled.h"
#include "st/access.h"
#include "st/backends_testing.h"
#include "st/exec.h"
#include "st/types.h"

namespace norv::norvlib::testing {

// The package directories of the default profile, in profile order, and the base of the
// classic profile (its interfaces and the Box load, without components).
inline constexpr const auto& kDefaultPart = kDefaultDirs;
inline constexpr const auto& kClassicPart = kClassicBase;

// The catalog of kDefaultPart, built once per test binary (tests only read it).
inline const catalog::Catalog& DefaultPart() {
  static const catalog::Catalog c = [] {
    auto r = ImportDirs(kDefaultPart);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

// One instance of a compiled function block, run by its own Exec.
class Rig {
 public:
  // The POU of that name in the control unit of package pkg, or the package's external-logic
  // block when pou is empty.
  Rig(const catalog::Catalog& c, std::string_view pkg, std::string_view pou = {}) {
    pkg_ = c.Get(pkg);
    if (pkg_ == nullptr) {
      ADD_FAILURE() << "package " << pkg << " is not installed";
      return;
    }
    if (pou.empty()) {
      fb_ = pkg_->XL;
    } else if (pkg_->Unit != nullptr) {
      fb_ = pkg_->Unit->POU(pou);
    }
    if (fb_ == nullptr) {
      ADD_FAILURE() << "package " << pkg << " has no block " << pou;
      return;
    }
    inst_ = std::make_unique<st::Instance>(st::NewInstance(*fb_));
  }

  bool ok() const { return inst_ != nullptr; }
  const st::FBType& type() const { return *fb_; }

  // The ref of a path (resolved once).
  const st::Ref& Ref(const std::string& path) {
    auto it = refs_.find(path);
    if (it != refs_.end()) return it->second;
    auto r = fb_->Lookup(path);
    EXPECT_TRUE(r) << path << ": " << r.error().Message();
    return refs_.emplace(path, r ? *r : st::Ref{}).first->second;
  }

  void SetBool(const std::string& path, bool v) {
    if (const st::Ref* r = Scalar(path)) Mem().SetBool(*r, v);
  }
  void SetInt(const std::string& path, int64_t v) {
    if (const st::Ref* r = Scalar(path)) Mem().SetInt(*r, v);
  }
  void SetFloat(const std::string& path, double v) {
    if (const st::Ref* r = Scalar(path)) Mem().SetFloat(*r, v);
  }
  bool Bool(const std::string& path) {
    const st::Ref* r = Scalar(path);
    return r != nullptr && Mem().Bool(*r);
  }
  int64_t Int(const std::string& path) {
    const st::Ref* r = Scalar(path);
    return r != nullptr ? Mem().Int(*r) : 0;
  }
  // Any scalar as a number (BOOL 1 or 0).
  double Number(const std::string& path) {
    const st::Ref* r = Scalar(path);
    return r != nullptr ? Mem().Number(*r) : 0;
  }
  double Float(const std::string& path) {
    const st::Ref* r = Scalar(path);
    return r != nullptr ? Mem().Float(*r) : 0;
  }

  // One scan, on both back ends (st/backends_testing.h); a fault or a difference fails the
  // test.
  void Call() {
    base::Status s;
    const std::string diff = st::CallBoth(*inst_, ex_, &s);
    EXPECT_EQ(diff, "") << "native code and interpreter differ in " << fb_->Name;
    ASSERT_TRUE(s) << s.error().Message();
  }

 private:
  st::Mem& Mem() { return inst_->Mem; }
  // The ref of a scalar path, or null (the test has failed) for anything else.
  const st::Ref* Scalar(const std::string& path) {
    const st::Ref& r = Ref(path);
    if (r.Type == nullptr || !r.Type->IsScalar()) {
      ADD_FAILURE() << path << " is not a scalar";
      return nullptr;
    }
    return &r;
  }

  std::shared_ptr<const norvpkg::Compiled> pkg_;
  const st::FBType* fb_ = nullptr;
  std::unique_ptr<st::Instance> inst_;
  st::Exec ex_ = st::NewExec();
  std::map<std::string, st::Ref> refs_;
};

// The mulberry32 generator on 32-bit unsigned arithmetic, independent of the ST library.
class Mulberry32 {
 public:
  explicit Mulberry32(uint32_t seed = 0) : a_(seed) {}
  uint32_t Next() {
    a_ += 0x6D2B79F5u;
    uint32_t t = a_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + ((t ^ (t >> 7)) * (t | 61u));
    return t ^ (t >> 14);
  }
  // A draw scaled to [0, 1).
  double NextU() { return static_cast<double>(Next()) / 4294967296.0; }

 private:
  uint32_t a_;
};

}  // namespace norv::norvlib::testing

#endif  // NORV_NORVLIB_RIG_TESTING_H_
