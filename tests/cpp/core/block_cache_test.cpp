// tests/cpp/core/block_cache_test.cpp: reuse of freed large blocks, zeroing, the cap, and fork.
#include "math/block_cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstring>
#include <vector>

#include "math/array.hpp"

namespace kestrane {
namespace {

constexpr std::size_t kLarge = kCachedBlockBytes / sizeof(double) * 3;  // 3 MiB of doubles

TEST(BlockCache, ReusesAFreedBlockAndZeroesItOnRequest) {
  release_cached_blocks();  // an empty cache to start from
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
  release_cached_blocks();  // an empty cache to start from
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

TEST(BlockCache, GivesEveryKeptBlockBackOnRequest) {
  release_block(acquire_block(kLarge, true));
  ASSERT_GT(cached_bytes(), 0u);
  release_cached_blocks();
  EXPECT_EQ(cached_bytes(), 0u);
}

TEST(BlockCache, BlocksOfEverySizeAreAlignedAndWholeForTheirOwner) {
  // Small blocks from malloc and large ones mapped on their own: each keeps
  // its size and alignment, and writing every entry disturbs no other block.
  std::vector<std::pair<double*, std::size_t>> blocks;
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, kLarge / 3, kLarge,
                        kLarge * 2 + 5}) {
    double* p = acquire_block(n, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(std::all_of(p, p + n, [](double v) { return v == 0.0; }));
    std::fill(p, p + n, static_cast<double>(n));
    blocks.emplace_back(p, n);
  }
  for (auto [p, n] : blocks) {
    EXPECT_TRUE(std::all_of(p, p + n, [n = n](double v) { return v == static_cast<double>(n); }));
    release_block(p);
  }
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
  release_cached_blocks();  // an empty cache to start from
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
