// experiments/orchestrator/sample_lanes.cpp: the lanes' state and the lockstep driver, each lane the arithmetic of a lone run.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "experiments/orchestrator/lane_updates.hpp"
#include "experiments/orchestrator/lane_vocabulary.hpp"
#include "math/array.hpp"
#include "math/cpu_features.hpp"
#include "math/failure.hpp"
#include "math/matrix_products.hpp"

namespace kestrane {

using namespace detail;

namespace {

enum class LaneKind { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

}  // namespace

struct SampleLanes::State {
  LaneKind kind;
  double eta_x;  // the row player's step size
  double eta_y;  // the column player's
  std::size_t rows;
  std::size_t cols;
  std::uint64_t num_steps;
  double threshold;  // a lane converges at its first gap below this
  bool keep_gaps;    // whether the gap histories are recorded
  // Where every lane starts: the strategies and the internal vectors, full length.
  std::vector<double> start_x, start_y, start_u, start_v;
  LaneArray a;           // rows x cols, row-major
  LaneArray x, y;        // strategies
  LaneArray u, v;        // internal vectors (hats or gradient sums), full length
  LaneArray gx, gy;      // gradients
  LaneArray wx, wy;      // weights, scaled gradients
  LaneArray next_u, next_v, next_x, next_y;
  LaneArray diff, sorted;  // the projection's working vectors
  LaneArray step_gaps;            // num_steps x kSampleLanes: step k's gaps in vector k
  Vector gaps;                    // lane l's history in entries l * num_steps on
  bool given_up[kSampleLanes] = {};
  std::uint64_t last[kSampleLanes] = {};  // a lane's last recorded step
  double last_gap[kSampleLanes] = {};     // its gap
  std::vector<double> last_x, last_y;     // lane l's pair at that step's start, l * rows on
  LaneArray half_gx, half_gy;  // the gradients at an extra-gradient step's half point
};

namespace {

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

/// What a call to the lanes runs: `count` games, either loaded beforehand
/// (no source: one lockstep group) or drawn from `source` as lanes free up.
struct LaneJob {
  std::size_t count;
  StopCheck stop;
  const SampleLanes::GameSource* source = nullptr;
  const SampleLanes::GameEnd* ended = nullptr;
  SampleLanes::State* twin = nullptr;  // a second group for the refilled loop, if any
};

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

/// Every loaded game from the start strategies and internal vectors.
[[KESTRANE_LANES]] void start_all_lanes(SampleLanes::State& s) noexcept {
  for (std::size_t i = 0; i < s.rows; ++i) {
    s.x[i] = broadcast(s.start_x[i]);
    s.u[i] = broadcast(s.start_u[i]);
  }
  for (std::size_t j = 0; j < s.cols; ++j) {
    s.y[j] = broadcast(s.start_y[j]);
    s.v[j] = broadcast(s.start_v[j]);
  }
}

/// Each kind's lane rule; a kind without one does not compile.
constexpr LaneKind lane_kind(const Ogda&) noexcept { return LaneKind::ogda; }
constexpr LaneKind lane_kind(const OmwuOomd&) noexcept { return LaneKind::mirror; }
constexpr LaneKind lane_kind(const OmwuOftrl&) noexcept { return LaneKind::leader; }
constexpr LaneKind lane_kind(const Gda&) noexcept { return LaneKind::gda; }
constexpr LaneKind lane_kind(const Mwu&) noexcept { return LaneKind::mwu; }
constexpr LaneKind lane_kind(const ExtraGradient&) noexcept { return LaneKind::extragradient; }
constexpr LaneKind lane_kind(const MirrorProx&) noexcept { return LaneKind::mirror_prox; }

LaneKind lane_kind_of(const AnyDynamic& dynamic) noexcept {
  return std::visit([](const auto& kind) { return lane_kind(kind); }, dynamic);
}

/// `v` at the player's full length: a single entry is what a lone run
/// repeats across the player (the length rule).
std::vector<double> full_length(std::span<const double> v, std::size_t length) {
  if (v.size() == 1) return std::vector<double>(length, v[0]);
  return std::vector<double>(v.begin(), v.end());
}

/// The internal vectors of `dynamic` at the players' full lengths; zeros
/// (never read) for the baselines, which keep none.
std::pair<std::vector<double>, std::vector<double>> internal_vectors(const AnyDynamic& dynamic,
                                                                     std::size_t rows,
                                                                     std::size_t cols) {
  return std::visit(
      [&](const auto& kind) {
        if constexpr (OptimizerRecord<std::decay_t<decltype(kind)>>) {
          return std::pair{full_length(x_side(kind).span(), rows),
                           full_length(y_side(kind).span(), cols)};
        } else {
          static_assert(BaselineRecord<std::decay_t<decltype(kind)>>);
          return std::pair{std::vector<double>(rows), std::vector<double>(cols)};
        }
      },
      dynamic);
}

/// Aims the lanes at `dynamic`: its kind and step sizes, and every game
/// starting from uniform strategies and the dynamic's reset.
void aim(SampleLanes::State& s, const AnyDynamic& dynamic) {
  AnyDynamic reset_copy = dynamic;
  reset(reset_copy);
  std::tie(s.start_u, s.start_v) = internal_vectors(reset_copy, s.rows, s.cols);
  const StepSizes eta = step_sizes(dynamic);
  s.kind = lane_kind_of(dynamic);
  s.eta_x = eta.x;
  s.eta_y = eta.y;
  s.start_x.assign(s.rows, 1.0 / static_cast<double>(s.rows));
  s.start_y.assign(s.cols, 1.0 / static_cast<double>(s.cols));
}

/* The buffers that lanes holding no game (a group's unused lanes, a
 * refilled lane never loaded) carry through every step: the games, the
 * pairs and the internal vectors. Such lanes run the same arithmetic, and
 * their buffers are zeroed so that it stays finite. Every other buffer is
 * written in full (all lanes, all entries) by the pass that produces it
 * before anything reads it; the step-major gap history is written at each
 * step and read only up to the last step run, and every entry of a kept
 * lane's own history is written by run before it is read. */
[[KESTRANE_LANES]] void clear_carried(SampleLanes::State& s) noexcept {
  for (LaneArray* carried : {&s.a, &s.x, &s.y, &s.u, &s.v}) carried->fill(Lanes{});
}

SampleLanes::State make_state(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
                              std::uint64_t num_steps, const LaneRunOptions& options) {
  const std::size_t longer = std::max(rows, cols);
  const auto history = static_cast<std::size_t>(options.keep_gaps ? num_steps : 0);
  constexpr LaneStart unset = LaneStart::unset;  // clear_carried zeroes what must be
  SampleLanes::State s{
      // The kind, step sizes and starts are set by aim below.
      .kind = {},
      .eta_x = 0.0,
      .eta_y = 0.0,
      .rows = rows,
      .cols = cols,
      .num_steps = num_steps,
      .threshold = options.threshold,
      .keep_gaps = options.keep_gaps,
      .start_x = {},
      .start_y = {},
      .start_u = {},
      .start_v = {},
      .a = LaneArray(rows * cols, unset),
      .x = LaneArray(rows, unset),
      .y = LaneArray(cols, unset),
      .u = LaneArray(rows, unset),
      .v = LaneArray(cols, unset),
      .gx = LaneArray(rows, unset),
      .gy = LaneArray(cols, unset),
      .wx = LaneArray(rows, unset),
      .wy = LaneArray(cols, unset),
      .next_u = LaneArray(rows, unset),
      .next_v = LaneArray(cols, unset),
      .next_x = LaneArray(rows, unset),
      .next_y = LaneArray(cols, unset),
      .diff = LaneArray(longer, unset),
      .sorted = LaneArray(longer, unset),
      .step_gaps = LaneArray(history, unset),
      .gaps = Vector::unset(kSampleLanes * history),
      .last_x = std::vector<double>(kSampleLanes * rows),
      .last_y = std::vector<double>(kSampleLanes * cols),
      .half_gx = LaneArray(rows, unset),
      .half_gy = LaneArray(cols, unset),
  };
  aim(s, dynamic);
  clear_carried(s);
  return s;
}

}  // namespace

SampleLanes::SampleLanes(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
                         std::uint64_t num_steps, LaneRunOptions options)
    : state_(std::make_unique<State>(make_state(dynamic, rows, cols, num_steps, options))) {
  if (!options.keep_gaps) {
    twin_ = std::make_unique<State>(make_state(dynamic, rows, cols, num_steps, options));
  }
}

void SampleLanes::start_strategies(std::span<const double> x, std::span<const double> y) {
  for (State* s : {state_.get(), twin_.get()}) {
    if (s == nullptr) continue;
    s->start_x.assign(x.begin(), x.end());
    s->start_y.assign(y.begin(), y.end());
  }
}

void SampleLanes::start_internal(const AnyDynamic& dynamic) {
  for (State* s : {state_.get(), twin_.get()}) {
    if (s != nullptr) std::tie(s->start_u, s->start_v) = internal_vectors(dynamic, s->rows, s->cols);
  }
}

const SampleLanes::State& SampleLanes::holder(std::size_t lane) const noexcept {
  return lane < kSampleLanes ? *state_ : *twin_;
}

SampleLanes::~SampleLanes() = default;

void SampleLanes::restart(const AnyDynamic& dynamic) {
  for (State* s : {state_.get(), twin_.get()}) {
    if (s == nullptr) continue;
    aim(*s, dynamic);
    clear_carried(*s);
  }
}

void SampleLanes::load(std::size_t lane, const double* a) noexcept {
  for (std::size_t e = 0; e < state_->a.size(); ++e) state_->a[e][lane] = a[e];
}

void SampleLanes::game(std::size_t lane, double* out) const noexcept {
  const State& s = holder(lane);
  const std::size_t l = lane % kSampleLanes;
  for (std::size_t e = 0; e < s.a.size(); ++e) out[e] = s.a[e][l];
}

void SampleLanes::run(std::size_t count, StopCheck stop) {
  State& s = *state_;
  start_all_lanes(s);
  run_any(s, LaneJob{count, stop});
  if (!s.keep_gaps) return;

  /* Each kept lane's gaps in a stretch of its own, the rows after a
   * converged one repeating it, as a lone run records them: one pass over
   * the lockstep history for all lanes, rather than one strided pass per
   * lane. Entries past a lane's last step are filled in after. */
  const auto n = static_cast<std::size_t>(s.num_steps);
  std::size_t recorded = 0;
  for (std::size_t l = 0; l < count; ++l) {
    if (!s.given_up[l]) recorded = std::max(recorded, static_cast<std::size_t>(s.last[l]) + 1);
  }
  for (std::size_t k = 0; k < recorded; ++k) {
    const Lanes& g = s.step_gaps[k];
    for (std::size_t l = 0; l < kSampleLanes; ++l) s.gaps[l * n + k] = g[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    if (s.given_up[l]) continue;
    double* lane = s.gaps.data() + l * n;
    const auto last = static_cast<std::size_t>(s.last[l]);
    std::fill(lane + last + 1, lane + n, lane[last]);
  }
}

void SampleLanes::run_refilled(std::size_t count, const GameSource& source, const GameEnd& ended,
                               StopCheck stop) {
  if (count == 0) return;
  /* Two groups where there is work for both and a step is one short chain
   * of dependent operations (2 x 2); a larger game's step has independent
   * work of its own, and a second group only adds to what it must hold. */
  State* twin = count > kSampleLanes && state_->rows == 2 && state_->cols == 2 ? twin_.get()
                                                                               : nullptr;
  run_any(*state_, LaneJob{count, stop, &source, &ended, twin});
}

bool SampleLanes::given_up(std::size_t lane) const noexcept {
  return holder(lane).given_up[lane % kSampleLanes];
}

std::uint64_t SampleLanes::steps(std::size_t lane) const noexcept {
  return holder(lane).last[lane % kSampleLanes] + 1;
}

double SampleLanes::last_gap(std::size_t lane) const noexcept {
  return holder(lane).last_gap[lane % kSampleLanes];
}

std::span<const double> SampleLanes::last_x(std::size_t lane) const noexcept {
  const State& s = holder(lane);
  return {s.last_x.data() + lane % kSampleLanes * s.rows, s.rows};
}

std::span<const double> SampleLanes::last_y(std::size_t lane) const noexcept {
  const State& s = holder(lane);
  return {s.last_y.data() + lane % kSampleLanes * s.cols, s.cols};
}

std::span<const double> SampleLanes::gaps(std::size_t lane) const noexcept {
  const auto n = static_cast<std::size_t>(state_->num_steps);
  return {state_->gaps.data() + lane * n, n};
}

bool lanes_fit(const AnyDynamic& optimizer, std::size_t rows, std::size_t cols,
               std::uint64_t num_steps, bool keep_gaps) noexcept {
  // Emulated, the lanes would be slower than lone runs.
  if (cpu_path() != CpuPath::avx512) return false;
  // Columns only where a lone run sums with the small kernel.
  if (rows == 0 || rows > kMostLaneRows || cols == 0 || cols >= kReferenceLanes) return false;
  if (num_steps == 0 || (keep_gaps && num_steps > kMostLaneSteps)) return false;
  const auto fits = [](std::size_t length, std::size_t player) {
    return length == player || length == 1;
  };
  return std::visit(
      [&](const auto& kind) {
        if constexpr (OptimizerRecord<std::decay_t<decltype(kind)>>) {
          return fits(x_side(kind).size(), rows) && fits(y_side(kind).size(), cols);
        } else {
          static_assert(BaselineRecord<std::decay_t<decltype(kind)>>);
          return true;  // nothing kept between steps
        }
      },
      optimizer);
}

}  // namespace kestrane