// tests/cpp/core/block_cache_test.cpp: reuse of freed large blocks, zeroing, the cap, giving back, expiry, and fork.
#include "math/block_cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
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
  release_cached_blocks();  // an empty cache to start from
  release_block(acquire_block(kLarge, true));
  release_block(acquire_block(kLarge * 4, true));
  const std::size_t kept = cached_bytes();
  ASSERT_GE(kept, kLarge * 5 * sizeof(double));
  EXPECT_EQ(release_cached_blocks(), kept);
  EXPECT_EQ(cached_bytes(), 0u);
  EXPECT_EQ(release_cached_blocks(), 0u);
}

/* Expiry, at times the test names rather than waits for: `now` is when the
   newest block went in, give or take the test's own run time, which is far
   below the margin of one second. */
struct IdleCase {
  const char* name;
  std::chrono::seconds asked_at;  // when, after `now`, the idle blocks are asked for
  bool kept_blocks_go;
};

class BlockCacheExpiry : public ::testing::TestWithParam<IdleCase> {};

TEST_P(BlockCacheExpiry, GivesBackTheKeptBlocksOnceIdleForTheLimit) {
  const IdleCase& c = GetParam();
  release_cached_blocks();  // an empty cache to start from
  double* older = acquire_block(kLarge, false);
  double* newer = acquire_block(kLarge * 2, false);
  release_block(older);
  const std::size_t older_bytes = cached_bytes();
  release_block(newer);
  const std::size_t newer_bytes = cached_bytes() - older_bytes;
  const auto now = std::chrono::steady_clock::now();
  const std::size_t given = release_idle_blocks(now + c.asked_at);
  const std::size_t expected = c.kept_blocks_go ? older_bytes + newer_bytes : 0;
  EXPECT_EQ(given, expected);
  EXPECT_EQ(cached_bytes(), older_bytes + newer_bytes - expected);
  release_cached_blocks();
}

INSTANTIATE_TEST_SUITE_P(
    Ages, BlockCacheExpiry,
    ::testing::Values(
        IdleCase{"fresh", std::chrono::seconds{0}, false},
        IdleCase{"just_under_the_limit", kCachedBlockIdleLimit - std::chrono::seconds{1}, false},
        IdleCase{"past_the_limit", kCachedBlockIdleLimit + std::chrono::seconds{1}, true}),
    [](const ::testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.name); });

TEST(BlockCache, AnAcquireGivesBackTheBlocksIdleForTheLimitBeforeReusingOne) {
  release_cached_blocks();  // an empty cache to start from
  release_block(acquire_block(kLarge, false));
  // Idle past the limit by the time asked: gone, without any thread.
  EXPECT_GT(release_idle_blocks(std::chrono::steady_clock::now() + kCachedBlockIdleLimit), 0u);
  EXPECT_EQ(cached_bytes(), 0u);
  // A block freed now is reused by the next acquire: not idle yet.
  double* block = acquire_block(kLarge, false);
  release_block(block);
  EXPECT_EQ(acquire_block(kLarge, false), block);
  release_block(block);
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
