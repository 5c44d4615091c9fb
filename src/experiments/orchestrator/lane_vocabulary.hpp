// experiments/orchestrator/lane_vocabulary.hpp: the lane vector of games, its masks and the passes every lane update shares, for one lane target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "experiments/orchestrator/lane_state.hpp"
#include "experiments/orchestrator/sample_lanes.hpp"
#include "math/cpu_features.hpp"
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
 *   lanes_exp_in_place     exp_in_place                         LanesAgainstLoneRuns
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
 * passes run one player over a vector of games, fused exponential and product,
 * and a check for tiny weights on every lane step cost the 2 x 2 sweeps
 * 10-15% of their time. Every pass of each pair gives the same bits. */

/* Every function that touches a lane vector is compiled for the lane
 * target of the source that includes this header (KESTRANE_LANE_TARGET,
 * avx512 or avx2), into a namespace of that name, so that each target's
 * copy of these inline functions is its own: a lane vector is one register
 * of the target (eight lanes on AVX-512, four on AVX2), and the
 * comparisons stay vector compares. GCC splits vector operations its
 * target lacks before inlining, so the helpers need the target as much as
 * the loop that calls them. Each copy runs only on its CPU path (lanes_fit admits games on the
 * avx2 and avx512 paths). Elsewhere (other architectures) the same source
 * builds for the plain target and is never run. The build's numeric policy
 * keeps every product and sum rounded as written
 * (math/numeric_policy.hpp), as a lone run rounds them. */
#if !defined(KESTRANE_LANE_TARGET)
#error "define KESTRANE_LANE_TARGET (avx512 or avx2) before including the lanes' code"
#endif
#if defined(__x86_64__)
#define KESTRANE_LANES_avx512 gnu::target("avx512f,avx512dq,avx512vl,avx512bw"),
#define KESTRANE_LANES_avx2 gnu::target("avx2,fma"),
#else
#define KESTRANE_LANES_avx512
#define KESTRANE_LANES_avx2
#endif
#define KESTRANE_LANE_PASTE_(a, b) a##b
#define KESTRANE_LANE_PASTE(a, b) KESTRANE_LANE_PASTE_(a, b)
/// The attribute that compiles a function for the lane target, with the
/// comma that lets other attributes follow it.
#define KESTRANE_LANES KESTRANE_LANE_PASTE(KESTRANE_LANES_, KESTRANE_LANE_TARGET)

namespace kestrane::detail::KESTRANE_LANE_TARGET {

/// Lanes per vector on this target, the games of one part of a group.
#define KESTRANE_LANE_WIDTH_avx512 8
#define KESTRANE_LANE_WIDTH_avx2 4
inline constexpr std::size_t kWidth = KESTRANE_LANE_PASTE(KESTRANE_LANE_WIDTH_, KESTRANE_LANE_TARGET);
/// Parts of a group of kSampleLanes games.
inline constexpr std::size_t kParts = kSampleLanes / kWidth;
static_assert(kParts * kWidth == kSampleLanes);

/* One value per game of a part, in one register of the target. Written
 * with GCC's vector extensions: every operator acts lane by lane with the
 * rounding of the scalar operator, and nothing here is contracted into a
 * fused multiply-add, so a lane's results are those of the scalar code bit
 * for bit. A vector of the target's own width matters: GCC 12 splits wider
 * ones into scalar compares and selects. */
using Lanes = double __attribute__((vector_size(kWidth * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kWidth * sizeof(double))));
static_assert(sizeof(Lanes) <= kLaneAlignmentBytes);

/// A part's array as the target's vectors: entry i is vector i.
[[gnu::always_inline]] inline Lanes* lanes_of(LaneArray& a) noexcept {
  return reinterpret_cast<Lanes*>(a.data());
}

}  // namespace kestrane::detail::KESTRANE_LANE_TARGET

namespace kestrane::detail::KESTRANE_LANE_TARGET {

/// v in every lane, its sign kept (adding +0.0 would turn -0.0 into +0.0).
[[KESTRANE_LANES gnu::always_inline]] inline Lanes broadcast(double v) noexcept {
  Lanes out;
  for (std::size_t l = 0; l < kWidth; ++l) out[l] = v;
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

/// Bit l set for every lane l whose mask is set. A mask lane is a
/// comparison's all ones or zero, so its sign bit says it, and on x86-64
/// one instruction gathers the signs (GCC extracts the lanes one by one).
[[KESTRANE_LANES gnu::always_inline]] inline unsigned lane_bits(LaneMask m) noexcept {
#if defined(__x86_64__) && KESTRANE_LANE_PASTE(KESTRANE_LANE_WIDTH_, KESTRANE_LANE_TARGET) == 8
  return static_cast<unsigned>(_mm512_movepi64_mask(reinterpret_cast<__m512i>(m)));
#elif defined(__x86_64__)
  return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
#else
  unsigned bits = 0;
  for (std::size_t l = 0; l < kWidth; ++l) bits |= static_cast<unsigned>(m[l] != 0) << l;
  return bits;
#endif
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
/// some lane is subnormal and the careful forms are in use.
template <std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline void lane_products(const Lanes* a, std::size_t r,
                                                                std::size_t c, const Lanes* x,
                                                                const Lanes* y, Lanes* gx,
                                                                Lanes* gy) noexcept {
  if (careful_subnormals() &&
      (any_subnormal(x, R != 0 ? R : r) || any_subnormal(y, C != 0 ? C : c))) [[unlikely]] {
    careful_lane_products<R, C>(a, r, c, x, y, gx, gy);
  } else {
    short_row_products<Lanes, R, C>(a, r, c, x, y, gx, gy);
  }
}

/// The lanes whose exponentials are wanted (bit l for lane l) and the
/// vector form of the target's width that gives them, read once by a loop
/// over many steps: at every call, reading the path and the settings cost
/// a 2 x 2 sweep about 5% of its time.
struct ExpLanes {
  unsigned wanted;
  VectorExpForm form;
};

/// The form the target's width takes now.
inline VectorExpForm lane_exp_form() noexcept {
#if defined(__x86_64__) && KESTRANE_LANE_PASTE(KESTRANE_LANE_WIDTH_, KESTRANE_LANE_TARGET) == 8
  return eight_lane_exp_form();
#elif defined(__x86_64__)
  return four_lane_exp_form();
#else
  return VectorExpForm::library;
#endif
}

/// The C library's exp of the wanted lanes; the others are meaningless. On
/// x86-64 through the vector exp of the target's width.
[[KESTRANE_LANES gnu::always_inline]] inline Lanes lane_exp(Lanes x, ExpLanes exp) noexcept {
#if defined(__x86_64__)
  return exact_exp_lanes(x, exp.wanted, exp.form);
#else
  Lanes out{};
  for (std::size_t l = 0; l < kWidth; ++l) {
    if (((exp.wanted >> l) & 1u) != 0) out[l] = library_exp(x[l]);
  }
  return out;
#endif
}

/* w[i] := lane_exp(w[i] - m, exp) for the n entries: the vector forms of
 * all of them first, then the library for the lanes they mark. Which lanes
 * need the library changes from entry to entry, and a branch on it per
 * entry, mispredicted, threw away the overlap of the entries around it; the
 * marks of a stretch are one word, the differences kept beside it. */
[[KESTRANE_LANES gnu::always_inline]] inline void lanes_exp_in_place(Lanes* w, std::size_t n,
                                                                     Lanes m,
                                                                     ExpLanes exp) noexcept {
#if defined(__x86_64__)
  if (exp.form != VectorExpForm::library) {
    // Lane l of entry i is double i * kWidth + l, which is also its mark's
    // bit: a stretch of entries is a stretch of doubles, as the arrays'
    // exponential defers them.
    constexpr std::size_t kStretch = 64 / kWidth;  // entries whose marks fill a word
    for (std::size_t start = 0; start < n; start += kStretch) {
      const std::size_t end = n - start < kStretch ? n : start + kStretch;
      alignas(kLaneAlignmentBytes) double kept[64];
      Lanes* const difference = reinterpret_cast<Lanes*>(kept);
      std::uint64_t marks = 0;
      for (std::size_t i = start; i < end; ++i) {
        difference[i - start] = w[i] - m;
        const unsigned marked =
            exp_lanes_or_mark(difference[i - start], &w[i], exp.form) & exp.wanted;
        marks |= std::uint64_t{marked} << ((i - start) * kWidth);
      }
      library_exp_for_marked(reinterpret_cast<double*>(w + start), kept, marks);
    }
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) w[i] = lane_exp(w[i] - m, exp);
}

}  // namespace kestrane::detail::KESTRANE_LANE_TARGET
