/*
 * Builds a one-instance layout of a component package on the given catalog and runs it twice, each
 * time on a fresh simulator, then compares the two fingerprints to judge determinism. Errors from
 * the build and from the simulator pass through as they are. Only a fingerprint mismatch gets its
 * own error text.
 */
#include "project/import_trial.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "sim/sim.h"

namespace norv::project {

base::Result<std::string> Trial(const catalog::Catalog& cat,
                                const std::shared_ptr<const norvpkg::Compiled>& compiled) {
  if (compiled == nullptr || compiled->Pkg == nullptr) {
    return base::Fail(base::Errorf("trial run: no package"));
  }
  const norvpkg::Package& pkg = *compiled->Pkg;
  layout::Layout l;
  layout::Instance inst;
  inst.ID = "T1";
  inst.Type = pkg.ID;
  l.Insts().push_back(std::move(inst));
  auto built = layout::Build(cat, l);
  if (!built) return base::Fail(std::move(built.error()));

  // Each loop pass fills one slot from its own newly made simulator of the same build, so the
  // second run starts cold just as the first did.
  uint64_t fp[2] = {0, 0};
  for (uint64_t& f : fp) {
    auto s = sim::Sim::New(*built);
    if (!s) return base::Fail(std::move(s.error()));
    if (auto r = (*s)->Run(kTrialScans); !r) return base::Fail(std::move(r.error()));
    f = (*s)->FP();
  }
  if (fp[0] != fp[1]) {
    return base::Fail(base::Errorf("two cold runs of %d scans differ (fingerprints %x and %x)",
                                   kTrialScans, fp[0], fp[1]));
  }
  return base::Sprintf("%s %s: %d scans alone, no fault, deterministic (fingerprint %x)", pkg.Name,
                       pkg.Version, kTrialScans, fp[0]);
}

}  // namespace norv::project
