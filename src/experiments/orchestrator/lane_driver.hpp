// experiments/orchestrator/lane_driver.hpp: the lockstep and refilled loops over lanes of games, compiled once per lane target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "domain/structure/convergence_run.hpp"
#include "experiments/orchestrator/lane_state.hpp"
#include "experiments/orchestrator/lane_updates.hpp"
#include "experiments/orchestrator/lane_vocabulary.hpp"
#include "math/failure.hpp"
#include "math/stop_check.hpp"

/* Included by one source per lane target (sample_lanes_avx512.cpp,
 * sample_lanes_avx2.cpp), each of which defines KESTRANE_LANE_TARGET first;
 * the functions land in that target's namespace, and run_any is the entry
 * lane_state.hpp declares for it. */

namespace kestrane::detail::KESTRANE_LANE_TARGET {

/// One lockstep step: gradients, the dynamic's update, and the gap of the
/// strategies the step began with. Returns the lanes that stayed on the
/// ordinary course (finite gradients, every check and projection passed).
template <LaneKind D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask lane_step(SampleLanes::State& s, unsigned live,
                                                 Lanes& gap) noexcept {
  const std::size_t r = R != 0 ? R : s.rows;
  const std::size_t c = C != 0 ? C : s.cols;
  lane_products<R, C>(s.a.data(), r, c, s.x.data(), s.y.data(), s.gx.data(), s.gy.data());
  LaneMask ok = finite_lanes<R>(s.gx.data(), r) & finite_lanes<C>(s.gy.data(), c);
  Lanes min_y, min_x;
  total_order_min<LaneMask, C>(s.gy.data(), c, min_y);
  total_order_min<LaneMask, R>(s.gx.data(), r, min_x);
  gap = (-min_y) - min_x;
  if constexpr (D == LaneKind::mirror) {
    ok &= mirror_lanes<R>(s.gx.data(), s.u.data(), r, -s.eta_x, live, s.wx.data(),
                           s.next_u.data(), s.next_x.data());
    ok &= mirror_lanes<C>(s.gy.data(), s.v.data(), c, -s.eta_y, live, s.wy.data(),
                           s.next_v.data(), s.next_y.data());
  } else if constexpr (D == LaneKind::leader) {
    ok &= leader_lanes<R>(s.gx.data(), s.u.data(), r, -s.eta_x, live, s.next_u.data(),
                           s.next_x.data());
    ok &= leader_lanes<C>(s.gy.data(), s.v.data(), c, -s.eta_y, live, s.next_v.data(),
                           s.next_y.data());
  } else if constexpr (D == LaneKind::gda || D == LaneKind::extragradient) {
    /* Projected steps from the pair itself. The extra-gradient's half point
     * goes to next_u / next_v (the baselines keep no internal vectors), its
     * gradients to half_gx / half_gy, and the second stage starts from the
     * pair again with them. */
    Lanes* to_x = D == LaneKind::gda ? s.next_x.data() : s.next_u.data();
    Lanes* to_y = D == LaneKind::gda ? s.next_y.data() : s.next_v.data();
    for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.gx[i] * s.eta_x;
    for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.gy[j] * s.eta_y;
    ok &= project_lanes<R>(s.x.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(), to_x);
    ok &= project_lanes<C>(s.y.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(), to_y);
    if constexpr (D == LaneKind::extragradient) {
      lane_products<R, C>(s.a.data(), r, c, to_x, to_y, s.half_gx.data(), s.half_gy.data());
      ok &= finite_lanes<R>(s.half_gx.data(), r) & finite_lanes<C>(s.half_gy.data(), c);
      for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.half_gx[i] * s.eta_x;
      for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.half_gy[j] * s.eta_y;
      ok &= project_lanes<R>(s.x.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(),
                             s.next_x.data());
      ok &= project_lanes<C>(s.y.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(),
                             s.next_y.data());
    }
  } else if constexpr (D == LaneKind::mwu || D == LaneKind::mirror_prox) {
    // The multiplicative twins of the two above, with the same buffers.
    Lanes* to_x = D == LaneKind::mwu ? s.next_x.data() : s.next_u.data();
    Lanes* to_y = D == LaneKind::mwu ? s.next_y.data() : s.next_v.data();
    ok &= weighted_lanes<R>(s.gx.data(), s.x.data(), r, -s.eta_x, live, s.wx.data(), to_x);
    ok &= weighted_lanes<C>(s.gy.data(), s.y.data(), c, -s.eta_y, live, s.wy.data(), to_y);
    if constexpr (D == LaneKind::mirror_prox) {
      lane_products<R, C>(s.a.data(), r, c, to_x, to_y, s.half_gx.data(), s.half_gy.data());
      ok &= finite_lanes<R>(s.half_gx.data(), r) & finite_lanes<C>(s.half_gy.data(), c);
      ok &= weighted_lanes<R>(s.half_gx.data(), s.x.data(), r, -s.eta_x, live, s.wx.data(),
                              s.next_x.data());
      ok &= weighted_lanes<C>(s.half_gy.data(), s.y.data(), c, -s.eta_y, live, s.wy.data(),
                              s.next_y.data());
    }
  } else {
    static_assert(D == LaneKind::ogda);
    for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.gx[i] * s.eta_x;
    for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.gy[j] * s.eta_y;
    ok &= project_lanes<R>(s.u.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(),
                           s.next_u.data());
    ok &= project_lanes<C>(s.v.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(),
                           s.next_v.data());
    ok &= project_lanes<R>(s.next_u.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(),
                           s.next_x.data());
    ok &= project_lanes<C>(s.next_v.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(),
                           s.next_y.data());
  }
  s.u.swap(s.next_u);
  s.v.swap(s.next_v);
  s.x.swap(s.next_x);
  s.y.swap(s.next_y);
  return ok;
}

/// Keeps lane l's last step: its gap and the pair that step began with,
/// which the step's exchange of buffers left in next_x and next_y.
[[KESTRANE_LANES gnu::always_inline]] inline void keep_last(SampleLanes::State& s, std::size_t l,
                                             const Lanes& gap) noexcept {
  s.last_gap[l] = gap[l];
  for (std::size_t i = 0; i < s.rows; ++i) s.last_x[l * s.rows + i] = s.next_x[i][l];
  for (std::size_t j = 0; j < s.cols; ++j) s.last_y[l * s.cols + j] = s.next_y[j][l];
}

/* The lockstep loop. Each step's gaps go to the step-major history, one
 * vector per step (when kept); a lane's last recorded step is kept in
 * `last`, with its gap and pair. Only a step where some lane converges or is
 * given up looks at lanes one by one. */
template <LaneKind D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline void run_lanes(SampleLanes::State& s, std::size_t count,
                                             StopCheck stop) {
  const std::uint64_t n = s.num_steps;
  unsigned live = (1u << count) - 1;
  for (std::size_t l = 0; l < count; ++l) {
    s.given_up[l] = false;
    s.last[l] = n - 1;
  }
  // A lockstep step does the work of `count` lone steps.
  const std::uint64_t poll_interval = std::max<std::uint64_t>(
      1, stop_poll_interval(s.rows, s.cols) / std::max<std::size_t>(count, 1));
  std::uint64_t steps_to_poll = poll_interval;
  Lanes* history = s.step_gaps.data();
  const bool keep_gaps = s.keep_gaps;
  const double threshold = s.threshold;
  Lanes gap{};
  for (std::uint64_t k = 0; k < n && live != 0; ++k) {
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (stop()) throw Interrupted();
    }
    const LaneMask ok = lane_step<D, R, C>(s, live, gap);
    if (keep_gaps) history[k] = gap;
    // Never true for a NaN gap.
    unsigned ended = live & lane_bits(~ok | (gap < threshold));
    while (ended != 0) [[unlikely]] {
      const auto l = static_cast<unsigned>(__builtin_ctz(ended));
      ended &= ended - 1;
      live &= ~(1u << l);
      if (ok[l] == 0) {
        s.given_up[l] = true;
      } else {
        s.last[l] = k;
        keep_last(s, l, gap);
      }
    }
  }
  // Lanes still live spent the budget: their last step was the loop's last.
  for (unsigned rest = live; rest != 0; rest &= rest - 1) {
    keep_last(s, static_cast<unsigned>(__builtin_ctz(rest)), gap);
  }
}

/// Steps taken by each lane's game, one count per lane.
using LaneCounts = std::uint64_t __attribute__((vector_size(kSampleLanes * sizeof(std::uint64_t))));

/// Puts game `a` into `lane` with the start strategies and internal vectors;
/// the other lanes are untouched. Everything else a step reads it writes first.
[[KESTRANE_LANES]] void start_lane(SampleLanes::State& s, std::size_t lane,
                                   const double* a) noexcept {
  for (std::size_t e = 0; e < s.a.size(); ++e) s.a[e][lane] = a[e];
  for (std::size_t i = 0; i < s.rows; ++i) {
    s.x[i][lane] = s.start_x[i];
    s.u[i][lane] = s.start_u[i];
  }
  for (std::size_t j = 0; j < s.cols; ++j) {
    s.y[j][lane] = s.start_y[j];
    s.v[j][lane] = s.start_v[j];
  }
}

/// A group's lanes' own step counts and the games they hold.
struct GroupCourse {
  unsigned live = 0;
  LaneCounts taken{};
  std::size_t game_in[kSampleLanes] = {};
};

/* The refilled loop over G groups of lanes stepped in one loop body, whose
 * steps are independent chains of work that the core can overlap. Each
 * lane counts its own game's steps and, when that game ends, records it as
 * the lockstep loop does, reports it (lane g * kSampleLanes + l) and takes
 * the next game, until none is left. Lanes hold independent games, so a
 * lane's arithmetic does not depend on when its game entered it. */
template <LaneKind D, std::size_t R, std::size_t C, std::size_t G>
[[KESTRANE_LANES gnu::always_inline]] inline void refill_lanes(SampleLanes::State* const* groups,
                                                               const LaneJob& job) {
  const std::uint64_t n = groups[0]->num_steps;
  const double threshold = groups[0]->threshold;
  GroupCourse course[G];
  std::size_t next_game = 0;
  // Lane l of group g takes the next game, from its first step.
  const auto take_next_game = [&](std::size_t g, std::size_t l) {
    start_lane(*groups[g], l, (*job.source)(next_game));
    groups[g]->given_up[l] = false;
    course[g].game_in[l] = next_game++;
    course[g].taken[l] = 0;
  };
  int live_lanes = 0;
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t l = 0; l < kSampleLanes && next_game < job.count; ++l) {
      take_next_game(g, l);
      course[g].live |= 1u << l;
      ++live_lanes;
    }
  }
  // A loop iteration does the work of as many lone steps as lanes are live.
  const std::uint64_t poll_interval = std::max<std::uint64_t>(
      1, stop_poll_interval(groups[0]->rows, groups[0]->cols) /
             static_cast<std::uint64_t>(std::max(live_lanes, 1)));
  std::uint64_t steps_to_poll = poll_interval;
  Lanes gap[G] = {};
  LaneMask ok[G] = {};
  for (;;) {
    unsigned any = 0;
    for (std::size_t g = 0; g < G; ++g) any |= course[g].live;
    if (any == 0) break;
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (job.stop()) throw Interrupted();
    }
#pragma GCC unroll 2
    for (std::size_t g = 0; g < G; ++g) {
      if (course[g].live != 0) ok[g] = lane_step<D, R, C>(*groups[g], course[g].live, gap[g]);
    }
    for (std::size_t g = 0; g < G; ++g) {
      GroupCourse& c = course[g];
      SampleLanes::State& s = *groups[g];
      c.taken += 1;
      // Never true for a NaN gap.
      unsigned ended = c.live & lane_bits(~ok[g] | (gap[g] < threshold) | (c.taken == n));
      while (ended != 0) [[unlikely]] {
        const auto l = static_cast<unsigned>(__builtin_ctz(ended));
        ended &= ended - 1;
        s.given_up[l] = ok[g][l] == 0;
        if (!s.given_up[l]) {
          s.last[l] = c.taken[l] - 1;
          keep_last(s, l, gap[g]);
        }
        (*job.ended)(c.game_in[l], g * kSampleLanes + l);
        if (next_game < job.count) {
          take_next_game(g, l);
        } else {
          c.live &= ~(1u << l);
        }
      }
    }
  }
}

template <LaneKind D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline void run_shape(SampleLanes::State& s,
                                                            const LaneJob& job) {
  if (job.source != nullptr && job.twin != nullptr) {
    SampleLanes::State* const groups[2] = {&s, job.twin};
    refill_lanes<D, R, C, 2>(groups, job);
  } else if (job.source != nullptr) {
    SampleLanes::State* const groups[1] = {&s};
    refill_lanes<D, R, C, 1>(groups, job);
  } else {
    run_lanes<D, R, C>(s, job.count, job.stop);
  }
}

/// 2 x 2 games, the commonest, with their sizes known at compile time: every
/// loop over a player unrolls into a handful of instructions.
template <LaneKind D>
[[KESTRANE_LANES gnu::always_inline]] inline void run_kind(SampleLanes::State& s,
                                                           const LaneJob& job) {
  if (s.rows == 2 && s.cols == 2) {
    run_shape<D, 2, 2>(s, job);
  } else {
    run_shape<D, 0, 0>(s, job);
  }
}

/// The lanes' loop for the optimizer's kind.
[[KESTRANE_LANES]] void run_any(SampleLanes::State& s, const LaneJob& job) {
  switch (s.kind) {
    case LaneKind::ogda:
      run_kind<LaneKind::ogda>(s, job);
      break;
    case LaneKind::mirror:
      run_kind<LaneKind::mirror>(s, job);
      break;
    case LaneKind::leader:
      run_kind<LaneKind::leader>(s, job);
      break;
    case LaneKind::gda:
      run_kind<LaneKind::gda>(s, job);
      break;
    case LaneKind::mwu:
      run_kind<LaneKind::mwu>(s, job);
      break;
    case LaneKind::extragradient:
      run_kind<LaneKind::extragradient>(s, job);
      break;
    case LaneKind::mirror_prox:
      run_kind<LaneKind::mirror_prox>(s, job);
      break;
  }
}

}  // namespace kestrane::detail::KESTRANE_LANE_TARGET
