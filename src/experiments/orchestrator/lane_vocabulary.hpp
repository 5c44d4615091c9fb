// experiments/orchestrator/lane_vocabulary.hpp: the lane vector of games, its storage, masks and the passes every lane update shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "experiments/orchestrator/sample_lanes.hpp"
#include "math/block_cache.hpp"
#include "math/exact_exp.hpp"
#include "math/short_row_products.hpp"
#include "math/simplex_check.hpp"
#include "math/tiny_products.hpp"
#include "math/total_order_min.hpp"

/* Passes written twice, once for a lone game and once for lanes, and what
 * holds each pair to the same bits (the products and the gap's minimum are
 * written once, in math/short_row_products.hpp and math/total_order_min.hpp):
 *
 *   lanes                  lone                                 held by
 *   tally_passes           lies_on_simplex (simplex_check.hpp)  LaneTwins.SimplexTally
 *   project_lanes          project_onto_simplex                 LaneTwins.Projection
 *   lane_exp               library_exp                          ExactExpOnPath, ExactExp
 *   mirror_lanes           mirror_passes (omwu_update.cpp)      LanesAgainstLoneRuns, mirror
 *   leader_lanes           leader_passes (omwu_update.cpp)      LanesAgainstLoneRuns, leader
 *   weighted_lanes         mwu_update, mirror_prox_update       LanesAgainstLoneRuns, mwu and
 *                                                              mirror_prox
 *
 * The lane forms are shaped for vectors (selects instead of branches, a
 * compare-exchange network instead of a sort) and cover finite inputs only;
 * a lane that leaves them is given up and run alone. The multiplicative
 * pairs stay two because their shapes differ where the time goes: the lone
 * passes run both players in one loop, fold maxima four ways, divide two
 * entries at a time, repeat a hat or sum of one entry, and form the
 * products and quotients of tiny weights from normal numbers; the lane
 * passes run one player over eight games, fused exponential and product,
 * and a check for tiny weights on every lane step cost the 2 x 2 sweeps
 * 10-15% of their time. Every pass of each pair gives the same bits. */

/* Every function that touches a lane vector is compiled for AVX-512
 * (KESTRANE_LANES), so that one lane vector is one register and the
 * comparisons stay vector compares: GCC splits vector operations its target
 * lacks before inlining, so the helpers need the target as much as the loop
 * that calls them. They run only where lanes_fit admits games, on the
 * avx512 CPU path. Elsewhere (other architectures) the same source builds
 * for the plain target and is never run. The build's numeric policy keeps
 * every product and sum rounded as written (math/numeric_policy.hpp), as a
 * lone run rounds them. */
#if defined(__x86_64__)
#define KESTRANE_LANES gnu::target("avx512f,avx512dq,avx512vl,avx512bw"),
#else
#define KESTRANE_LANES
#endif

namespace kestrane::detail {

/* One value per game. Written with GCC's vector extensions: every operator
 * acts lane by lane with the rounding of the scalar operator, and nothing
 * here is contracted into a fused multiply-add, so a lane's results are
 * those of the scalar code bit for bit. */
using Lanes = double __attribute__((vector_size(kSampleLanes * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kSampleLanes * sizeof(double))));

/// Alignment of a whole lane vector, which the AVX-512 loads and stores assume.
inline constexpr std::align_val_t kLaneAlignment{sizeof(Lanes)};

/// How a LaneArray's entries start: all +0.0, or unspecified, for working
/// buffers that every use writes before it reads.
enum class LaneStart { zeroed, unset };

/// Gives a LaneArray's storage back where it came from.
struct LaneStorageRelease {
  bool cached = false;  // a block of the block cache, else aligned operator new
  void operator()(Lanes* p) const noexcept {
    if (cached) {
      release_block(reinterpret_cast<double*>(p));
    } else {
      ::operator delete(p, kLaneAlignment);
    }
  }
};

using LaneStorage = std::unique_ptr<Lanes[], LaneStorageRelease>;

/// Storage for n lane vectors aligned for the whole vector, its entries
/// unspecified. Arrays of kCachedBlockBytes and more (the gap histories)
/// come from the block cache, where a freed history waits for the next
/// one instead of going back to the system; such blocks are mappings of
/// their own whose storage starts a cache line in, so a lane vector's
/// alignment holds, and is checked: a block without it (where the cache
/// takes large blocks from malloc) goes back, and operator new serves.
inline LaneStorage lane_storage(std::size_t n) {
  const std::size_t bytes = n * sizeof(Lanes);
  if (bytes >= kCachedBlockBytes) {
    double* block = acquire_block(n * kSampleLanes, false);
    if (block == nullptr) throw std::bad_alloc();
    if (reinterpret_cast<std::uintptr_t>(block) % sizeof(Lanes) == 0) {
      return LaneStorage(reinterpret_cast<Lanes*>(block), LaneStorageRelease{true});
    }
    release_block(block);
  }
  return LaneStorage(static_cast<Lanes*>(::operator new(bytes, kLaneAlignment)),
                     LaneStorageRelease{false});
}

/* n lane vectors in storage aligned for the whole vector. Not a
 * std::vector: the alignment GCC gives this vector type depends on the
 * target it is compiled for (16 bytes without AVX-512), so the storage asks
 * for the whole vector's alignment itself. Nothing is written at
 * construction unless zeros are asked for: a gap history of 2^17 steps is
 * 8 MiB, every entry of which a run writes before it reads it. */
class LaneArray {
 public:
  [[KESTRANE_LANES]] explicit LaneArray(std::size_t n, LaneStart start = LaneStart::zeroed)
      : data_(lane_storage(n)), size_(n) {
    if (start == LaneStart::zeroed) fill(Lanes{});
  }

  Lanes* data() noexcept { return data_.get(); }
  const Lanes* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  Lanes& operator[](std::size_t i) noexcept { return data_[i]; }
  const Lanes& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[KESTRANE_LANES]] void fill(const Lanes& value) noexcept {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = value;
  }
  /// Exchanges the storage of two arrays of the same length.
  void swap(LaneArray& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  LaneStorage data_;
  std::size_t size_;
};

/// v in every lane, its sign kept (adding +0.0 would turn -0.0 into +0.0).
[[KESTRANE_LANES gnu::always_inline]] inline Lanes broadcast(double v) noexcept {
  Lanes out;
  for (std::size_t l = 0; l < kSampleLanes; ++l) out[l] = v;
  return out;
}

[[KESTRANE_LANES gnu::always_inline]] inline LaneMask all_lanes() noexcept { return LaneMask{} - 1; }

/// The simplex check of a tally: every entry >= 0 and |sum - 1| < tolerance,
/// written as -tol < d < tol, which is the same test (NaN fails both).
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask tally_passes(Lanes sum, LaneMask non_negative) noexcept {
  const Lanes d = sum - 1.0;
  return non_negative & (d < kSimplexTolerance) & (d > -kSimplexTolerance);
}

/// Lanes whose n entries are all finite (v - v is 0 only for a finite v).
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask finite_lanes(const Lanes* v, std::size_t n_runtime) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  LaneMask ok = all_lanes();
  for (std::size_t i = 0; i < n; ++i) ok &= (v[i] - v[i]) == 0.0;
  return ok;
}

/// Bit l set for every lane l whose mask is set.
[[KESTRANE_LANES gnu::always_inline]] inline unsigned lane_bits(LaneMask m) noexcept {
  unsigned bits = 0;
  for (std::size_t l = 0; l < kSampleLanes; ++l) bits |= static_cast<unsigned>(m[l] != 0) << l;
  return bits;
}

[[KESTRANE_LANES gnu::always_inline]] inline Lanes lane_max(Lanes m, Lanes e) noexcept { return e > m ? e : m; }

/// The careful products (math/short_row_products.hpp), out of line.
template <std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::noinline]] void careful_lane_products(const Lanes* a, std::size_t r,
                                                           std::size_t c, const Lanes* x,
                                                           const Lanes* y, Lanes* gx,
                                                           Lanes* gy) noexcept {
  careful_short_row_products<Lanes, R, C>(a, r, c, x, y, gx, gy);
}

/// The products of the lanes' games, careful where a strategy entry of
/// some lane is subnormal.
template <std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline void lane_products(const Lanes* a, std::size_t r,
                                                                std::size_t c, const Lanes* x,
                                                                const Lanes* y, Lanes* gx,
                                                                Lanes* gy) noexcept {
  if (any_subnormal(x, R != 0 ? R : r) || any_subnormal(y, C != 0 ? C : c)) [[unlikely]] {
    careful_lane_products<R, C>(a, r, c, x, y, gx, gy);
  } else {
    short_row_products<Lanes, R, C>(a, r, c, x, y, gx, gy);
  }
}

/// The C library's exp of the lanes in `wanted` (bit l for lane l); the
/// others are meaningless. On x86-64 through the vector exp.
[[KESTRANE_LANES gnu::always_inline]] inline Lanes lane_exp(Lanes x, unsigned wanted) noexcept {
#if defined(__x86_64__)
  return exact_exp_lanes(x, wanted);
#else
  Lanes out{};
  for (std::size_t l = 0; l < kSampleLanes; ++l) {
    if (((wanted >> l) & 1u) != 0) out[l] = library_exp(x[l]);
  }
  return out;
#endif
}

}  // namespace kestrane::detail
