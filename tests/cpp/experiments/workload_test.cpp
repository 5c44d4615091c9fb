// tests/cpp/experiments/workload_test.cpp: the fixed workload gives the same bits on every CPU path.
#include <gtest/gtest.h>

#include "bits/workload.hpp"
#include "cpu_paths.hpp"

namespace kestrane {
namespace {

// Runs of every size and dynamic and studies in and out of the lanes: each
// path computes the same operations, so the hashes of all their bits agree.
TEST(Workload, EveryPathGivesTheSameBits) {
  const std::vector<CpuPath> paths = offered_paths();
  std::uint64_t first = 0;
  for (const CpuPath path : paths) {
    const ActivePath active(path);
    const std::uint64_t hash = workload_hash();
    if (path == paths.front()) {
      first = hash;
    } else {
      EXPECT_EQ(hash, first) << path_label(path) << " against " << path_label(paths.front());
    }
  }
}

}  // namespace
}  // namespace kestrane
