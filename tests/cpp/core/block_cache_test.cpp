// tests/cpp/core/block_cache_test.cpp: reuse of freed large blocks, zeroing, the cap, and fork.
#include "math/block_cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "math/array.hpp"

namespace kestrane {
namespace {

constexpr std::size_t kLarge = kCachedBlockBytes / sizeof(double) * 3;  // 3 MiB of doubles

/// Empties the cache by taking out whatever it holds at the given sizes.
void drain(std::size_t n) {
  std::vector<double*> taken;
  for (int i = 0; i < 32; ++i) taken.push_back(acquire_block(n, false));
  for (double* p : taken) std::free(p);
}

TEST(BlockCache, ReusesAFreedBlockAndZeroesItOnRequest) {
  drain(kLarge);
  double* first = acquire_block(kLarge, false);
  ASSERT_NE(first, nullptr);
  std::fill(first, first + kLarge, 7.5);
  release_block(first);
  EXPECT_GE(cached_bytes(), kLarge * sizeof(double));
  double* again = acquire_block(kLarge, true);
  EXPECT_EQ(again, first);  // the same block came back
  EXPECT_TRUE(std::all_of(again, again + kLarge, [](double v) { return v == 0.0; }));
  release_block(again);
}

TEST(BlockCache, LeavesSmallBlocksAndFarLargerOnesAlone) {
  drain(kLarge);
  const std::size_t before = cached_bytes();
  release_block(acquire_block(16, true));  // small: straight back to the system
  EXPECT_EQ(cached_bytes(), before);
  double* big = acquire_block(kLarge * 4, false);
  release_block(big);
  double* small = acquire_block(kLarge, false);  // a quarter of the cached block: not handed out
  EXPECT_NE(small, big);
  release_block(small);
}

TEST(BlockCache, HoldsNoMoreThanItsCapacity) {
  const std::size_t n = kCacheCapacityBytes / sizeof(double) / 5;
  std::vector<double*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(acquire_block(n, true));
  for (double* p : blocks) release_block(p);
  EXPECT_LE(cached_bytes(), kCacheCapacityBytes);
  EXPECT_GT(cached_bytes(), 0u);
}

TEST(BlockCache, WorksInAForkedChild) {
  release_block(acquire_block(kLarge, true));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    double* p = acquire_block(kLarge, true);
    const bool ok = p != nullptr && p[kLarge - 1] == 0.0;
    release_block(p);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BlockCache, VectorsAndMatricesGoThroughIt) {
  drain(kLarge);
  const double* storage = nullptr;
  {
    Matrix m(kLarge / 4, 4);
    std::fill(m.flat().begin(), m.flat().end(), 3.0);
    storage = m.data();
  }
  Vector zeros(kLarge);  // the matrix's block, reused and zeroed
  EXPECT_EQ(zeros.data(), storage);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](double v) { return v == 0.0; }));
  const Vector copy = zeros;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), zeros.begin()));
}

}  // namespace
}  // namespace kestrane
