#include "layout/build.h"

namespace norv::layout {

int Built::Index(std::string_view id) const {
  for (size_t i = 0; i < Comps.size(); ++i) {
    if (Comps[i].Inst.ID == id) return static_cast<int>(i);
  }
  return -1;
}

const Link* Built::OutLink(int i, int j) const {
  for (const Link& l : Links) {
    if (l.From == i && l.FromPort == j) return &l;
  }
  return nullptr;
}

const Link* Built::InLink(int i, int j) const {
  for (const Link& l : Links) {
    if (l.To == i && l.ToPort == j) return &l;
  }
  return nullptr;
}

const CommLink* Built::CommOf(int i) const {
  for (const CommLink& c : Comm) {
    if (c.Comp == i) return &c;
  }
  return nullptr;
}

base::Result<std::shared_ptr<const Built>> Build(const catalog::Catalog&, const Layout&) {
  return base::Fail("layout build is not ready yet");
}

base::Result<LoadType> lineLoad(const catalog::Catalog&, const std::vector<Comp>&,
                                const LoadOverrides&) {
  return base::Fail("layout build is not ready yet");
}

base::Result<ParamValue> ExternalParam(const norvpkg::Compiled&, const Instance&, std::string_view,
                                       const norvpkg::Value&, const LoadType&) {
  return base::Fail("layout build is not ready yet");
}

}  // namespace norv::layout
