// experiments/orchestrator/lane_updates.hpp: each dynamic's update of one player over lanes of games, as the lone updates compute it.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include "experiments/orchestrator/lane_vocabulary.hpp"
#include "math/quotients.hpp"
#include "optimizers/core/omwu_update.hpp"

namespace kestrane::detail::KESTRANE_LANE_TARGET {

/* A two-action player's weights exp(w_i - m), m the larger of w_0 and w_1
 * as lane_max finds it, from one exponential instead of two: the entry
 * that is the maximum gives w_i - m = +0.0 and the weight 1 exactly, and
 * the other's argument, w_1 - w_0 or w_0 - w_1, is t = w_1 - w_0 or -t,
 * since rounding to nearest is symmetric. Lanes with a non-finite w are
 * left out of the returned mask (their lone step subtracts infinities, so
 * they are given up and run alone). */
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask two_weights(Lanes* w, ExpLanes exp) noexcept {
  const Lanes first = lane_max(broadcast(-std::numeric_limits<double>::infinity()), w[0]);
  const LaneMask second = w[1] > first;  // the maximum is w_1
  const Lanes t = w[1] - w[0];
  const Lanes e = lane_exp(second ? -t : t, exp);
  const LaneMask finite = finite_lanes<2>(w, 2);
  const Lanes one = broadcast(1.0);
  w[0] = second ? e : one;
  w[1] = second ? one : e;
  return finite;
}

/* The updates' arrays, which never overlap. Telling the compiler so keeps
 * a two-action game's entries in registers from one pass to the next
 * (each store was otherwise read back before the next use); for lengths
 * known only at run time it made the loops slower, so they go without. */
template <std::size_t N>
using In = std::conditional_t<N != 0, const Lanes* __restrict, const Lanes*>;
template <std::size_t N>
using Out = std::conditional_t<N != 0, Lanes* __restrict, Lanes*>;

/* The mirror-descent update of one player, as the lone passes compute it:
 * w := g * (-eta) and its maximum m; w := weight(w - m); h := hat * w + eps
 * with its sum; h := h / sum; z := h * w with its sum; z := z / sum (each
 * sum from +0.0, as kDivisorSumStart gives it). Returns the lanes whose h
 * and z pass the simplex check. */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask mirror_lanes(In<N> g, In<N> hat,
                                                     std::size_t n_runtime, Lanes factor,
                                                     ExpLanes exp, Out<N> w, Out<N> h,
                                                     Out<N> z) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = g[i] * factor;
    m = lane_max(m, w[i]);
  }
  LaneMask finite = all_lanes();
  if constexpr (N == 2) finite = two_weights(w, exp);
  if constexpr (N != 2) lanes_exp_in_place(w, n, m, exp);
  Lanes hat_sum = broadcast(kDivisorSumStart);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = hat[i] * w[i] + kOmwuEpsilon;
    hat_sum += h[i];
  }
  Lanes z_sum = broadcast(kDivisorSumStart);
  Lanes hat_tally = broadcast(-0.0);
  LaneMask non_negative = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = h[i] / hat_sum;
    z[i] = h[i] * w[i];
    hat_tally += h[i];
    non_negative &= h[i] >= 0.0;
    z_sum += z[i];
  }
  const LaneMask hat_passes = tally_passes(hat_tally, non_negative);
  Lanes z_tally = broadcast(-0.0);
  non_negative = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = z[i] / z_sum;
    z_tally += z[i];
    non_negative &= z[i] >= 0.0;
  }
  return finite & hat_passes & tally_passes(z_tally, non_negative);
}

/* The leader update of one player: sum' := sum + g, e := (sum' + g) * (-eta)
 * and its maximum m; e := weight(e - m) with its sum; e := e / sum.
 * Returns the lanes whose e passes the simplex check. */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask leader_lanes(In<N> g, In<N> old_sum,
                                                     std::size_t n_runtime, Lanes factor,
                                                     ExpLanes exp, Out<N> sum,
                                                     Out<N> e) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    sum[i] = old_sum[i] + g[i];
    e[i] = (sum[i] + g[i]) * factor;
    m = lane_max(m, e[i]);
  }
  LaneMask finite = all_lanes();
  if constexpr (N == 2) finite = two_weights(e, exp);
  if constexpr (N != 2) lanes_exp_in_place(e, n, m, exp);
  Lanes e_sum = broadcast(kDivisorSumStart);
  for (std::size_t i = 0; i < n; ++i) {
    e_sum += e[i];
  }
  Lanes tally = broadcast(-0.0);
  LaneMask non_negative = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = e[i] / e_sum;
    tally += e[i];
    non_negative &= e[i] >= 0.0;
  }
  return finite & tally_passes(tally, non_negative);
}

/* The multiplicative step of one player, as the lone baselines compute it:
 * w := g * factor and its maximum m; w := weight(w - m); out := from * w
 * with its sum; out := out / sum. Returns the lanes whose out
 * passes the simplex check. */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask weighted_lanes(In<N> g, In<N> from,
                                                      std::size_t n_runtime, Lanes factor,
                                                      ExpLanes exp, Out<N> w,
                                                      Out<N> out) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = g[i] * factor;
    m = lane_max(m, w[i]);
  }
  LaneMask finite = all_lanes();
  if constexpr (N == 2) finite = two_weights(w, exp);
  if constexpr (N != 2) lanes_exp_in_place(w, n, m, exp);
  Lanes sum = broadcast(kDivisorSumStart);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = from[i] * w[i];
    sum += out[i];
  }
  Lanes tally = broadcast(-0.0);
  LaneMask non_negative = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = out[i] / sum;
    tally += out[i];
    non_negative &= out[i] >= 0.0;
  }
  return finite & tally_passes(tally, non_negative);
}

/* out := the projection of (from - step) onto the simplex of radius 1, as
 * the sort-based projection computes it: the differences in descending
 * order, their running sums from +0.0, the threshold of the last position
 * whose entry exceeds (sum - 1) / (k + 1), and max(difference - threshold,
 * +0.0). The order is made by a compare-exchange network. Equal entries
 * may end in another order than the lone sort leaves them, which changes
 * nothing: equal doubles are the same bits or +-0.0, and a running sum
 * that starts from +0.0 is never -0.0, so adding either zero gives the
 * same sum. Returns the lanes that are free of NaN and find a threshold
 * (the lone projection refuses the others). */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask project_lanes(In<N> from, In<N> step,
                                                     std::size_t n_runtime, Out<N> diff,
                                                     Out<N> sorted, Out<N> out) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  LaneMask ok = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    diff[i] = from[i] - step[i];
    sorted[i] = diff[i];
    ok &= diff[i] == diff[i];
  }
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0; --j) {
      const LaneMask swap = sorted[j] > sorted[j - 1];
      const Lanes high = swap ? sorted[j] : sorted[j - 1];
      const Lanes low = swap ? sorted[j - 1] : sorted[j];
      sorted[j - 1] = high;
      sorted[j] = low;
    }
  }
  Lanes running = 0.0 + sorted[0];
  Lanes t = running - 1.0;  // position 1 divides by 1.0, exactly
  LaneMask found = sorted[0] > t;
  Lanes theta = found ? t : Lanes{};
  for (std::size_t k = 1; k < n; ++k) {
    running += sorted[k];
    t = (running - 1.0) / static_cast<double>(k + 1);
    const LaneMask pass = sorted[k] > t;
    theta = pass ? t : theta;
    found |= pass;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Lanes d = diff[i] - theta;
    out[i] = d > 0.0 ? d : Lanes{};
  }
  return ok & found;
}

}  // namespace kestrane::detail::KESTRANE_LANE_TARGET
