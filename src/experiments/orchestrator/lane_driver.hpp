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
 * lane_state.hpp declares for it.
 *
 * Each loop (run_lanes, refill_lanes) is a function of its own for every
 * kind and shape, with its steps inlined into it. Inlined into run_any, all
 * of them made one function of some 130,000 instructions, in which GCC's
 * register allocation kept running values on the stack (a step's mask was
 * stored and loaded again for every entry it covered). */

namespace kestrane::detail::KESTRANE_LANE_TARGET {

/// One lockstep step: gradients, the dynamic's update, and the gap of the
/// strategies the step began with. Returns the lanes that stayed on the
/// ordinary course (finite gradients, every check and projection passed).
template <LaneKind D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask lane_step(const SampleLanes::State& s,
                                                                LanePart& p, ExpLanes exp,
                                                                Lanes& gap) noexcept {
  const std::size_t r = R != 0 ? R : s.rows;
  const std::size_t c = C != 0 ? C : s.cols;
  Lanes* const a = lanes_of(p.a);
  Lanes* const x = lanes_of(p.x);
  Lanes* const y = lanes_of(p.y);
  Lanes* const u = lanes_of(p.u);
  Lanes* const v = lanes_of(p.v);
  Lanes* const gx = lanes_of(p.gx);
  Lanes* const gy = lanes_of(p.gy);
  Lanes* const wx = lanes_of(p.wx);
  Lanes* const wy = lanes_of(p.wy);
  Lanes* const next_u = lanes_of(p.next_u);
  Lanes* const next_v = lanes_of(p.next_v);
  Lanes* const next_x = lanes_of(p.next_x);
  Lanes* const next_y = lanes_of(p.next_y);
  Lanes* const diff = lanes_of(p.diff);
  Lanes* const sorted = lanes_of(p.sorted);
  Lanes* const half_gx = lanes_of(p.half_gx);
  Lanes* const half_gy = lanes_of(p.half_gy);
  const Lanes eta_x = lanes_of(p.eta)[0];
  const Lanes eta_y = lanes_of(p.eta)[1];
  lane_products<R, C>(a, r, c, x, y, gx, gy);
  LaneMask ok = finite_lanes<R>(gx, r) & finite_lanes<C>(gy, c);
  Lanes min_y, min_x;
  total_order_min<LaneMask, C>(gy, c, min_y);
  total_order_min<LaneMask, R>(gx, r, min_x);
  gap = (-min_y) - min_x;
  if constexpr (D == LaneKind::mirror) {
    ok &= mirror_lanes<R>(gx, u, r, -eta_x, exp, wx,
                           next_u, next_x);
    ok &= mirror_lanes<C>(gy, v, c, -eta_y, exp, wy,
                           next_v, next_y);
  } else if constexpr (D == LaneKind::leader) {
    ok &= leader_lanes<R>(gx, u, r, -eta_x, exp, next_u,
                           next_x);
    ok &= leader_lanes<C>(gy, v, c, -eta_y, exp, next_v,
                           next_y);
  } else if constexpr (D == LaneKind::gda || D == LaneKind::extragradient) {
    /* Projected steps from the pair itself. The extra-gradient's half point
     * goes to next_u / next_v (the baselines keep no internal vectors), its
     * gradients to half_gx / half_gy, and the second stage starts from the
     * pair again with them. */
    Lanes* to_x = D == LaneKind::gda ? next_x : next_u;
    Lanes* to_y = D == LaneKind::gda ? next_y : next_v;
    for (std::size_t i = 0; i < r; ++i) wx[i] = gx[i] * eta_x;
    for (std::size_t j = 0; j < c; ++j) wy[j] = gy[j] * eta_y;
    ok &= project_lanes<R>(x, wx, r, diff, sorted, to_x);
    ok &= project_lanes<C>(y, wy, c, diff, sorted, to_y);
    if constexpr (D == LaneKind::extragradient) {
      lane_products<R, C>(a, r, c, to_x, to_y, half_gx, half_gy);
      ok &= finite_lanes<R>(half_gx, r) & finite_lanes<C>(half_gy, c);
      for (std::size_t i = 0; i < r; ++i) wx[i] = half_gx[i] * eta_x;
      for (std::size_t j = 0; j < c; ++j) wy[j] = half_gy[j] * eta_y;
      ok &= project_lanes<R>(x, wx, r, diff, sorted,
                             next_x);
      ok &= project_lanes<C>(y, wy, c, diff, sorted,
                             next_y);
    }
  } else if constexpr (D == LaneKind::mwu || D == LaneKind::mirror_prox) {
    // The multiplicative twins of the two above, with the same buffers.
    Lanes* to_x = D == LaneKind::mwu ? next_x : next_u;
    Lanes* to_y = D == LaneKind::mwu ? next_y : next_v;
    ok &= weighted_lanes<R>(gx, x, r, -eta_x, exp, wx, to_x);
    ok &= weighted_lanes<C>(gy, y, c, -eta_y, exp, wy, to_y);
    if constexpr (D == LaneKind::mirror_prox) {
      lane_products<R, C>(a, r, c, to_x, to_y, half_gx, half_gy);
      ok &= finite_lanes<R>(half_gx, r) & finite_lanes<C>(half_gy, c);
      ok &= weighted_lanes<R>(half_gx, x, r, -eta_x, exp, wx,
                              next_x);
      ok &= weighted_lanes<C>(half_gy, y, c, -eta_y, exp, wy,
                              next_y);
    }
  } else {
    static_assert(D == LaneKind::ogda);
    for (std::size_t i = 0; i < r; ++i) wx[i] = gx[i] * eta_x;
    for (std::size_t j = 0; j < c; ++j) wy[j] = gy[j] * eta_y;
    ok &= project_lanes<R>(u, wx, r, diff, sorted,
                           next_u);
    ok &= project_lanes<C>(v, wy, c, diff, sorted,
                           next_v);
    ok &= project_lanes<R>(next_u, wx, r, diff, sorted,
                           next_x);
    ok &= project_lanes<C>(next_v, wy, c, diff, sorted,
                           next_y);
  }
  // The baselines' u and v hold nothing (the extra-gradient steps use
  // next_u and next_v as scratch), so they stay where they are.
  if constexpr (keeps_internal_vectors(D)) {
    p.u.swap(p.next_u);
    p.v.swap(p.next_v);
  }
  p.x.swap(p.next_x);
  p.y.swap(p.next_y);
  return ok;
}

/// Keeps game `lane`'s last step, which lane `slot` of part p held: its
/// gap and the pair that step began with, which the step's exchange of
/// buffers left in next_x and next_y.
[[KESTRANE_LANES gnu::always_inline]] inline void keep_last(SampleLanes::State& s,
                                                            const LanePart& p, std::size_t lane,
                                                            std::size_t slot,
                                                            const Lanes& gap) noexcept {
  s.last_gap[lane] = gap[slot];
  for (std::size_t i = 0; i < s.rows; ++i) s.last_x[lane * s.rows + i] = p.next_x.at(i, slot);
  for (std::size_t j = 0; j < s.cols; ++j) s.last_y[lane * s.cols + j] = p.next_y.at(j, slot);
}

/// The lanes of part q among a group's kSampleLanes (bit l for game l).
inline constexpr unsigned part_bits(unsigned group_bits, std::size_t q) noexcept {
  return (group_bits >> (q * kWidth)) & ((1u << kWidth) - 1u);
}

/* The lockstep loop. Each part of the group steps while one of its lanes
 * is live, its step's gaps going to the part's step-major history, one
 * vector per step (when kept); a lane's last recorded step is kept in
 * `last`, with its gap and pair. Only a step where some lane converges or
 * is given up looks at lanes one by one. */
template <LaneKind D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::noinline]] void run_lanes(SampleLanes::State& s, std::size_t count,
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
  const bool keep_gaps = s.keep_gaps;
  const double threshold = s.threshold;
  const VectorExpForm exp_form = lane_exp_form();
  Lanes gap[kParts] = {};
  for (std::uint64_t k = 0; k < n && live != 0; ++k) {
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (stop()) throw Interrupted();
    }
    for (std::size_t q = 0; q < kParts; ++q) {
      const unsigned part_live = part_bits(live, q);
      if (part_live == 0) continue;
      LanePart& p = s.parts[q];
      const LaneMask ok = lane_step<D, R, C>(s, p, {part_live, exp_form}, gap[q]);
      if (keep_gaps) lanes_of(p.step_gaps)[k] = gap[q];
      // Never true for a NaN gap.
      unsigned ended = part_live & lane_bits(~ok | (gap[q] < threshold));
      while (ended != 0) [[unlikely]] {
        const auto slot = static_cast<unsigned>(__builtin_ctz(ended));
        ended &= ended - 1;
        const std::size_t lane = q * kWidth + slot;
        live &= ~(1u << lane);
        if (ok[slot] == 0) {
          s.given_up[lane] = true;
        } else {
          s.last[lane] = k;
          keep_last(s, p, lane, slot, gap[q]);
        }
      }
    }
  }
  // Lanes still live spent the budget: their last step was the loop's last.
  for (unsigned rest = live; rest != 0; rest &= rest - 1) {
    const auto lane = static_cast<std::size_t>(__builtin_ctz(rest));
    keep_last(s, s.parts[lane / kWidth], lane, lane % kWidth, gap[lane / kWidth]);
  }
}

/// Steps taken by each lane's game, one count per lane of a part.
using LaneCounts = std::uint64_t __attribute__((vector_size(kWidth * sizeof(std::uint64_t))));

/// Puts `game` into lane `slot` of part p with the start strategies, and
/// the internal vectors and step sizes it brings (else the state's); the
/// other lanes are untouched. Everything else a step reads it writes first.
[[KESTRANE_LANES]] void start_lane(const SampleLanes::State& s, LanePart& p, std::size_t slot,
                                   const SampleLanes::RefillGame& game) noexcept {
  const SampleLanes::GameStart& start = game.start != nullptr ? *game.start : s.start;
  for (std::size_t e = 0; e < p.a.size(); ++e) p.a.at(e, slot) = game.a[e];
  for (std::size_t i = 0; i < s.rows; ++i) {
    p.x.at(i, slot) = s.start_x[i];
    p.u.at(i, slot) = start.u[i];
  }
  for (std::size_t j = 0; j < s.cols; ++j) {
    p.y.at(j, slot) = s.start_y[j];
    p.v.at(j, slot) = start.v[j];
  }
  p.eta.at(0, slot) = start.eta.x;
  p.eta.at(1, slot) = start.eta.y;
}

/// Moves the game in lane `from` of part p into the free lane `to` of part
/// q: what a step reads that earlier steps wrote, its game, pair, internal
/// vectors and step sizes (every other buffer a step writes before it reads).
[[KESTRANE_LANES]] void move_lane(const SampleLanes::State& s, LanePart& p, std::size_t from,
                                  LanePart& q, std::size_t to) noexcept {
  for (std::size_t e = 0; e < p.a.size(); ++e) q.a.at(e, to) = p.a.at(e, from);
  for (std::size_t e = 0; e < p.eta.size(); ++e) q.eta.at(e, to) = p.eta.at(e, from);
  for (std::size_t i = 0; i < s.rows; ++i) {
    q.x.at(i, to) = p.x.at(i, from);
    q.u.at(i, to) = p.u.at(i, from);
  }
  for (std::size_t j = 0; j < s.cols; ++j) {
    q.y.at(j, to) = p.y.at(j, from);
    q.v.at(j, to) = p.v.at(j, from);
  }
}

/// A chain's lanes' own step counts and the games they hold: a chain is
/// one part of one group.
struct ChainCourse {
  unsigned live = 0;
  LaneCounts taken{};
  std::size_t game_in[kWidth] = {};
};

/* The refilled loop over G groups of lanes stepped in one loop body, each
 * part of each group a chain of its own, whose steps are independent
 * chains of work that the core can overlap. Each lane counts its own
 * game's steps and, when that game ends, records it as the lockstep loop
 * does, reports it (lane g * kSampleLanes + its lane in the group) and
 * takes the next game, until none is left. Lanes hold independent games,
 * so a lane's arithmetic does not depend on when its game entered it. */
template <LaneKind D, std::size_t R, std::size_t C, std::size_t G>
[[KESTRANE_LANES gnu::noinline]] void refill_lanes(SampleLanes::State* const* groups,
                                                   const LaneJob& job) {
  constexpr std::size_t kChains = G * kParts;
  const std::uint64_t n = groups[0]->num_steps;
  const double threshold = groups[0]->threshold;
  const VectorExpForm exp_form = lane_exp_form();
  ChainCourse course[kChains];
  std::size_t next_game = 0;
  bool games_left = job.count != 0;
  // Lane `slot` of chain h takes the next game, from its first step, if
  // the source has one.
  const auto take_next_game = [&](std::size_t h, std::size_t slot) {
    const SampleLanes::RefillGame game = (*job.source)(next_game);
    if (game.a == nullptr) {
      games_left = false;
      return false;
    }
    SampleLanes::State& s = *groups[h / kParts];
    start_lane(s, s.parts[h % kParts], slot, game);
    s.given_up[h % kParts * kWidth + slot] = false;
    course[h].game_in[slot] = next_game++;
    course[h].taken[slot] = 0;
    games_left = next_game < job.count;
    return true;
  };
  int live_lanes = 0;
  for (std::size_t h = 0; h < kChains; ++h) {
    for (std::size_t slot = 0; slot < kWidth && games_left; ++slot) {
      if (!take_next_game(h, slot)) break;
      course[h].live |= 1u << slot;
      ++live_lanes;
    }
  }
  /* Once every game has been loaded, the games still running are moved
   * into as few chains as hold them: a chain costs a whole step however few
   * of its lanes are live, and the slowest games of a call, one here and
   * one there, would otherwise keep several chains stepping to the end. */
  const auto pack_chains = [&] {
    for (;;) {
      std::size_t from = kChains;  // the live chain with the fewest live lanes
      int fewest = static_cast<int>(kWidth) + 1;
      int free_elsewhere = 0;
      for (std::size_t h = 0; h < kChains; ++h) {
        const int live_here = __builtin_popcount(course[h].live);
        if (live_here == 0) continue;
        free_elsewhere += static_cast<int>(kWidth) - live_here;
        if (live_here < fewest) {
          fewest = live_here;
          from = h;
        }
      }
      if (from == kChains) return;
      free_elsewhere -= static_cast<int>(kWidth) - fewest;
      if (free_elsewhere < fewest) return;
      ChainCourse& source = course[from];
      for (std::size_t h = 0; h < kChains && source.live != 0; ++h) {
        ChainCourse& target = course[h];
        if (h == from || target.live == 0) continue;
        unsigned open = ~target.live & ((1u << kWidth) - 1u);
        for (; open != 0 && source.live != 0; open &= open - 1) {
          const auto slot = static_cast<unsigned>(__builtin_ctz(source.live));
          const auto to = static_cast<unsigned>(__builtin_ctz(open));
          SampleLanes::State& s = *groups[from / kParts];
          move_lane(s, s.parts[from % kParts], slot, groups[h / kParts]->parts[h % kParts], to);
          target.taken[to] = source.taken[slot];
          target.game_in[to] = source.game_in[slot];
          target.live |= 1u << to;
          source.live &= ~(1u << slot);
        }
      }
    }
  };
  // A loop iteration does the work of as many lone steps as lanes are live.
  const std::uint64_t poll_interval = std::max<std::uint64_t>(
      1, stop_poll_interval(groups[0]->rows, groups[0]->cols) /
             static_cast<std::uint64_t>(std::max(live_lanes, 1)));
  std::uint64_t steps_to_poll = poll_interval;
  Lanes gap[kChains] = {};
  LaneMask ok[kChains] = {};
  for (;;) {
    unsigned any = 0;
    for (std::size_t h = 0; h < kChains; ++h) any |= course[h].live;
    if (any == 0) break;
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (job.stop()) throw Interrupted();
    }
    // One copy of the step, not one per chain: as fast here (the chains
    // still overlap in the core) in less than half the code.
#pragma GCC unroll 1
    for (std::size_t h = 0; h < kChains; ++h) {
      if (course[h].live != 0) {
        ok[h] = lane_step<D, R, C>(*groups[h / kParts], groups[h / kParts]->parts[h % kParts],
                                   {course[h].live, exp_form}, gap[h]);
      }
    }
    bool draining = false;  // a lane went idle, with no game left to take
    for (std::size_t h = 0; h < kChains; ++h) {
      ChainCourse& c = course[h];
      SampleLanes::State& s = *groups[h / kParts];
      const LanePart& p = s.parts[h % kParts];
      c.taken += 1;
      // Never true for a NaN gap.
      unsigned ended = c.live & lane_bits(~ok[h] | (gap[h] < threshold) | (c.taken == n));
      while (ended != 0) [[unlikely]] {
        const auto slot = static_cast<unsigned>(__builtin_ctz(ended));
        ended &= ended - 1;
        const std::size_t lane = h % kParts * kWidth + slot;
        s.given_up[lane] = ok[h][slot] == 0;
        if (!s.given_up[lane]) {
          s.last[lane] = c.taken[slot] - 1;
          keep_last(s, p, lane, slot, gap[h]);
        }
        (*job.ended)(c.game_in[slot], h / kParts * kSampleLanes + lane);
        if (!games_left || !take_next_game(h, slot)) {
          c.live &= ~(1u << slot);
          draining = true;
        }
      }
    }
    if (draining) [[unlikely]] pack_chains();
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
