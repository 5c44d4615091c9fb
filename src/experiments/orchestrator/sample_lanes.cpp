// experiments/orchestrator/sample_lanes.cpp: the lanes' state, built, loaded and read, and the driver of the target it was laid out for.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "experiments/orchestrator/lane_state.hpp"
#include "math/array.hpp"
#include "math/cpu_features.hpp"
#include "math/matrix_products.hpp"

namespace kestrane {

using namespace detail;

namespace {

/// Lanes per part for the active CPU path: its vector's width (lanes_fit
/// admits games only on the avx2 and avx512 paths).
std::size_t lane_width_on_path() noexcept { return cpu_path() == CpuPath::avx512 ? 8 : 4; }

/// The lanes' loop of the target the state was laid out for.
void run_laid_out(SampleLanes::State& s, const LaneJob& job) {
  if (s.width == 8) {
    avx512::run_any(s, job);
  } else {
    avx2::run_any(s, job);
  }
}

/// Every lane's entries of `a` set to v[i], its sign kept.
void fill_entries(LaneArray& a, std::size_t width, const std::vector<double>& v) noexcept {
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t l = 0; l < width; ++l) a.at(i, l) = v[i];
  }
}

/// Every loaded game from the start strategies, internal vectors and step sizes.
void start_all_lanes(SampleLanes::State& s) {
  for (LanePart& p : s.parts) {
    fill_entries(p.x, s.width, s.start_x);
    fill_entries(p.u, s.width, s.start.u);
    fill_entries(p.y, s.width, s.start_y);
    fill_entries(p.v, s.width, s.start.v);
    fill_entries(p.eta, s.width, {s.start.eta.x, s.start.eta.y});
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
  s.start = SampleLanes::start_of(reset_copy, s.rows, s.cols);
  s.kind = lane_kind_of(dynamic);
  s.start_x.assign(s.rows, 1.0 / static_cast<double>(s.rows));
  s.start_y.assign(s.cols, 1.0 / static_cast<double>(s.cols));
}

/* The buffers that lanes holding no game (a group's unused lanes, a
 * refilled lane never loaded) carry through every step: the games, the
 * pairs, the internal vectors and the step sizes. Such lanes run the same
 * arithmetic, and their buffers are zeroed so that it stays finite. Every other buffer is
 * written in full (all lanes, all entries) by the pass that produces it
 * before anything reads it; the step-major gap history is written at each
 * step and read only up to the last step run, and every entry of a kept
 * lane's own history is written by run before it is read. */
void clear_carried(SampleLanes::State& s) noexcept {
  for (LanePart& p : s.parts) {
    for (LaneArray* carried : {&p.a, &p.x, &p.y, &p.u, &p.v, &p.eta}) carried->fill_zero();
  }
}

/// One part's buffers, `width` lanes each.
LanePart make_part(std::size_t rows, std::size_t cols, std::size_t history, std::size_t width) {
  const std::size_t longer = std::max(rows, cols);
  const auto array = [width](std::size_t n) {
    return LaneArray(n, width, LaneStart::unset);  // clear_carried zeroes what must be
  };
  return LanePart{
      .a = array(rows * cols),
      .x = array(rows),
      .y = array(cols),
      .u = array(rows),
      .v = array(cols),
      .gx = array(rows),
      .gy = array(cols),
      .wx = array(rows),
      .wy = array(cols),
      .next_u = array(rows),
      .next_v = array(cols),
      .next_x = array(rows),
      .next_y = array(cols),
      .diff = array(longer),
      .sorted = array(longer),
      .step_gaps = array(history),
      .half_gx = array(rows),
      .half_gy = array(cols),
      .eta = array(2),
  };
}

SampleLanes::State make_state(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
                              std::uint64_t num_steps, const LaneRunOptions& options) {
  const auto history = static_cast<std::size_t>(options.keep_gaps ? num_steps : 0);
  const std::size_t width = lane_width_on_path();
  SampleLanes::State s{
      // The kind, step sizes and starts are set by aim below.
      .kind = {},
      .rows = rows,
      .cols = cols,
      .num_steps = num_steps,
      .threshold = options.threshold,
      .keep_gaps = options.keep_gaps,
      .start_x = {},
      .start_y = {},
      .start = {},
      .width = width,
      .parts = {},
      .gaps = Vector::unset(kSampleLanes * history),
      .last_x = std::vector<double>(kSampleLanes * rows),
      .last_y = std::vector<double>(kSampleLanes * cols),
  };
  for (std::size_t q = 0; q < kSampleLanes / width; ++q) {
    s.parts.push_back(make_part(rows, cols, history, width));
  }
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

SampleLanes::GameStart SampleLanes::start_of(const AnyDynamic& dynamic, std::size_t rows,
                                              std::size_t cols) {
  auto [u, v] = internal_vectors(dynamic, rows, cols);
  return GameStart{step_sizes(dynamic), std::move(u), std::move(v)};
}

void SampleLanes::start_internal(const AnyDynamic& dynamic) {
  for (State* s : {state_.get(), twin_.get()}) {
    if (s != nullptr) s->start = start_of(dynamic, s->rows, s->cols);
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
  LaneArray& game = state_->part_of(lane).a;
  const std::size_t slot = state_->slot_of(lane);
  for (std::size_t e = 0; e < game.size(); ++e) game.at(e, slot) = a[e];
}

void SampleLanes::game(std::size_t lane, double* out) const noexcept {
  const State& s = holder(lane);
  const std::size_t l = lane % kSampleLanes;
  const LaneArray& game = s.part_of(l).a;
  for (std::size_t e = 0; e < game.size(); ++e) out[e] = game.at(e, s.slot_of(l));
}

void SampleLanes::run(std::size_t count, StopCheck stop) {
  State& s = *state_;
  start_all_lanes(s);
  run_laid_out(s, LaneJob{count, stop});
  if (!s.keep_gaps) return;

  /* Each kept lane's gaps in a stretch of its own, the rows after a
   * converged one repeating it, as a lone run records them: one pass over
   * each part's lockstep history for its lanes, rather than one strided
   * pass per lane. A part records steps while one of its lanes is live, so
   * up to its kept lanes' last step. Entries past a lane's last step are
   * filled in after. */
  const auto n = static_cast<std::size_t>(s.num_steps);
  for (std::size_t first = 0; first < count; first += s.width) {
    const std::size_t end = std::min(count, first + s.width);
    std::size_t recorded = 0;
    for (std::size_t l = first; l < end; ++l) {
      if (!s.given_up[l]) recorded = std::max(recorded, static_cast<std::size_t>(s.last[l]) + 1);
    }
    const LaneArray& history = s.part_of(first).step_gaps;
    for (std::size_t k = 0; k < recorded; ++k) {
      for (std::size_t l = first; l < end; ++l) s.gaps[l * n + k] = history.at(k, l - first);
    }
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
  run_laid_out(*state_, LaneJob{count, stop, &source, &ended, twin});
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
  if (cpu_path() < CpuPath::avx2_fma) return false;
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