// experiments/orchestrator/sample_lanes.cpp: the three dynamics' steps over lanes of games, each lane the arithmetic of a lone run.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "math/failure.hpp"
#include "math/matrix_products.hpp"
#include "optimizers/core/omwu_update.hpp"
#include "optimizers/core/simplex_check.hpp"

/* The lane vectors live inside this file, passed between its own inlined
   functions only; GCC's note that their calling convention differs with and
   without AVX-512 concerns no interface. */
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kestrane {

namespace {

/* One value per game. Written with GCC's vector extensions: every operator
 * acts lane by lane with the rounding of the scalar operator, and the
 * module is built without fused multiply-adds, so a lane's results are
 * those of the scalar code bit for bit. */
using Lanes = double __attribute__((vector_size(kSampleLanes * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kSampleLanes * sizeof(double))));

enum class Dynamic { ogda, mirror, leader };

/// v in every lane, its sign kept (adding +0.0 would turn -0.0 into +0.0).
inline Lanes broadcast(double v) noexcept {
  Lanes out;
  for (std::size_t l = 0; l < kSampleLanes; ++l) out[l] = v;
  return out;
}

inline LaneMask all_lanes() noexcept { return LaneMask{} - 1; }

/// The simplex check of a tally: every entry >= 0 and |sum - 1| < tolerance,
/// written as -tol < d < tol, which is the same test (NaN fails both).
inline LaneMask tally_passes(Lanes sum, LaneMask non_negative) noexcept {
  const Lanes d = sum - 1.0;
  return non_negative & (d < kSimplexTolerance) & (d > -kSimplexTolerance);
}

/* grad_x := a . y, grad_y := -(a^T . x), summed exactly as the small
 * kernel sums a lone game's products: each row's dot product from +0.0 in
 * column order, plus +0.0; each column from x_0 * a_0j + 0.0, then row
 * after row; then the sign flipped. */
template <std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void lane_products(const Lanes* a, std::size_t r_runtime,
                                                 std::size_t c_runtime, const Lanes* x,
                                                 const Lanes* y, Lanes* gx, Lanes* gy) noexcept {
  const std::size_t r = R != 0 ? R : r_runtime;
  const std::size_t c = C != 0 ? C : c_runtime;
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const Lanes* row = a + i * c;
    Lanes tail = Lanes{};
    for (std::size_t j = 0; j < c; ++j) tail += row[j] * y[j];
    gx[i] = 0.0 + tail;
  }
  for (std::size_t i = 1; i < r; ++i) {
    const Lanes* row = a + i * c;
    for (std::size_t j = 0; j < c; ++j) gy[j] += x[i] * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

/// Lanes whose n entries are all finite (v - v is 0 only for a finite v).
template <std::size_t N>
inline LaneMask finite_lanes(const Lanes* v, std::size_t n_runtime) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  LaneMask ok = all_lanes();
  for (std::size_t i = 0; i < n; ++i) ok &= (v[i] - v[i]) == 0.0;
  return ok;
}

/// The smallest entry in the IEEE total order, for finite entries: -0.0
/// below +0.0, equal nonzero entries being the same bits.
template <std::size_t N>
inline Lanes total_order_min_lanes(const Lanes* v, std::size_t n_runtime) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = v[0];
  for (std::size_t i = 1; i < n; ++i) {
    LaneMask bits;
    std::memcpy(&bits, &v[i], sizeof bits);
    const LaneMask take = (v[i] < m) | ((v[i] == m) & (bits < 0));
    m = take ? v[i] : m;
  }
  return m;
}

/// The lone run's shifted weight, lane by lane with the C library's exp:
/// 1.0 for a zero exponent, 0.0 below kExpGivesZero, else exp. Lanes no
/// longer running get 1.0 without a call.
inline Lanes shifted_weights(Lanes d, const bool* live) noexcept {
  Lanes w;
  for (std::size_t l = 0; l < kSampleLanes; ++l) {
    const double v = d[l];
    if (!live[l] || v == 0.0) {
      w[l] = 1.0;
    } else if (v < kExpGivesZero) {
      w[l] = 0.0;
    } else {
      w[l] = std::exp(v);
    }
  }
  return w;
}

inline Lanes lane_max(Lanes m, Lanes e) noexcept { return e > m ? e : m; }

/* The mirror-descent update of one player, as the lone passes compute it:
 * w := g * (-eta) and its maximum m; w := weight(w - m); h := hat * w + eps
 * with its sum from -0.0; h := h / sum; z := h * w with its sum from +0.0;
 * z := z / sum. Returns the lanes whose h and z pass the simplex check. */
template <std::size_t N>
[[gnu::always_inline]] inline LaneMask mirror_player(const Lanes* g, const Lanes* hat,
                                                     std::size_t n_runtime, double factor,
                                                     const bool* live, Lanes* w, Lanes* h,
                                                     Lanes* z) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = g[i] * factor;
    m = lane_max(m, w[i]);
  }
  Lanes hat_sum = broadcast(-0.0);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = shifted_weights(w[i] - m, live);
    h[i] = hat[i] * w[i] + kOmwuEpsilon;
    hat_sum += h[i];
  }
  Lanes z_sum = Lanes{};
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
  return hat_passes & tally_passes(z_tally, non_negative);
}

/* The leader update of one player: sum' := sum + g, e := (sum' + g) * (-eta)
 * and its maximum m; e := weight(e - m) with its sum from -0.0; e := e / sum.
 * Returns the lanes whose e passes the simplex check. */
template <std::size_t N>
[[gnu::always_inline]] inline LaneMask leader_player(const Lanes* g, const Lanes* old_sum,
                                                     std::size_t n_runtime, double factor,
                                                     const bool* live, Lanes* sum,
                                                     Lanes* e) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    sum[i] = old_sum[i] + g[i];
    e[i] = (sum[i] + g[i]) * factor;
    m = lane_max(m, e[i]);
  }
  Lanes e_sum = broadcast(-0.0);
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = shifted_weights(e[i] - m, live);
    e_sum += e[i];
  }
  Lanes tally = broadcast(-0.0);
  LaneMask non_negative = all_lanes();
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = e[i] / e_sum;
    tally += e[i];
    non_negative &= e[i] >= 0.0;
  }
  return tally_passes(tally, non_negative);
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
[[gnu::always_inline]] inline LaneMask project_lanes(const Lanes* from, const Lanes* step,
                                                     std::size_t n_runtime, Lanes* diff,
                                                     Lanes* sorted, Lanes* out) noexcept {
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

}  // namespace

struct SampleLanes::State {
  Dynamic dynamic;
  double eta;
  std::size_t rows;
  std::size_t cols;
  std::uint64_t num_steps;
  double x_internal_start;  // every entry of the reset internal vectors
  double y_internal_start;
  std::vector<Lanes> a;           // rows x cols, row-major
  std::vector<Lanes> x, y;        // strategies
  std::vector<Lanes> u, v;        // internal vectors (hats or gradient sums), full length
  std::vector<Lanes> gx, gy;      // gradients
  std::vector<Lanes> wx, wy;      // weights, scaled gradients
  std::vector<Lanes> next_u, next_v, next_x, next_y;
  std::vector<Lanes> diff, sorted;  // the projection's working vectors
  std::vector<double> gaps;       // kSampleLanes histories of num_steps
  bool given_up[kSampleLanes] = {};
};

namespace {

/// One lockstep step: gradients, the dynamic's update, and the gap of the
/// strategies the step began with. Returns the lanes that stayed on the
/// ordinary course (finite gradients, every check and projection passed).
template <Dynamic D, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline LaneMask lane_step(SampleLanes::State& s, const bool* live,
                                                 Lanes& gap) noexcept {
  const std::size_t r = R != 0 ? R : s.rows;
  const std::size_t c = C != 0 ? C : s.cols;
  lane_products<R, C>(s.a.data(), r, c, s.x.data(), s.y.data(), s.gx.data(), s.gy.data());
  LaneMask ok = finite_lanes<R>(s.gx.data(), r) & finite_lanes<C>(s.gy.data(), c);
  gap = (-total_order_min_lanes<C>(s.gy.data(), c)) - total_order_min_lanes<R>(s.gx.data(), r);
  if constexpr (D == Dynamic::mirror) {
    const double factor = -s.eta;
    ok &= mirror_player<R>(s.gx.data(), s.u.data(), r, factor, live, s.wx.data(),
                           s.next_u.data(), s.next_x.data());
    ok &= mirror_player<C>(s.gy.data(), s.v.data(), c, factor, live, s.wy.data(),
                           s.next_v.data(), s.next_y.data());
  } else if constexpr (D == Dynamic::leader) {
    const double factor = -s.eta;
    ok &= leader_player<R>(s.gx.data(), s.u.data(), r, factor, live, s.next_u.data(),
                           s.next_x.data());
    ok &= leader_player<C>(s.gy.data(), s.v.data(), c, factor, live, s.next_v.data(),
                           s.next_y.data());
  } else {
    for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.gx[i] * s.eta;
    for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.gy[j] * s.eta;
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

template <Dynamic D, std::size_t R, std::size_t C>
void run_lanes(SampleLanes::State& s, std::size_t count, StopCheck stop) {
  const std::uint64_t n = s.num_steps;
  bool live[kSampleLanes] = {};
  std::size_t live_count = count;
  for (std::size_t l = 0; l < count; ++l) {
    live[l] = true;
    s.given_up[l] = false;
  }
  // A lockstep step does the work of `count` lone steps.
  const std::uint64_t poll_interval = std::max<std::uint64_t>(
      1, stop_poll_interval(s.rows, s.cols) / std::max<std::size_t>(count, 1));
  std::uint64_t steps_to_poll = poll_interval;
  for (std::uint64_t k = 0; k < n && live_count != 0; ++k) {
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (stop()) throw Interrupted();
    }
    Lanes gap;
    const LaneMask ok = lane_step<D, R, C>(s, live, gap);
    for (std::size_t l = 0; l < count; ++l) {
      if (!live[l]) continue;
      if (ok[l] == 0) {
        s.given_up[l] = true;
        live[l] = false;
        --live_count;
        continue;
      }
      double* gaps = s.gaps.data() + l * n;
      gaps[k] = gap[l];
      if (gap[l] < kConvergenceThreshold) {  // never true for NaN
        std::fill(gaps + k + 1, gaps + n, gap[l]);
        live[l] = false;
        --live_count;
      }
    }
  }
}

template <Dynamic D>
void run_dynamic(SampleLanes::State& s, std::size_t count, StopCheck stop) {
  if (s.rows == 2 && s.cols == 2) {
    run_lanes<D, 2, 2>(s, count, stop);
  } else {
    run_lanes<D, 0, 0>(s, count, stop);
  }
}

}  // namespace

SampleLanes::SampleLanes(const Optimizer& optimizer, std::size_t rows, std::size_t cols,
                         std::uint64_t num_steps)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.rows = rows;
  s.cols = cols;
  s.num_steps = num_steps;
  std::visit(
      [&s](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        s.eta = kind.eta;
        if constexpr (std::is_same_v<Kind, OmwuOftrl>) {
          s.dynamic = Dynamic::leader;
          s.x_internal_start = 0.0;
          s.y_internal_start = 0.0;
        } else {
          s.dynamic = std::is_same_v<Kind, Ogda> ? Dynamic::ogda : Dynamic::mirror;
          // The reset's uniform entry of the vector's own length; a single
          // entry (1.0) is what a lone run repeats across the player.
          s.x_internal_start = 1.0 / static_cast<double>(kind.x_hat.size());
          s.y_internal_start = 1.0 / static_cast<double>(kind.y_hat.size());
        }
      },
      optimizer);
  for (std::vector<Lanes>* row_sized : {&s.x, &s.u, &s.gx, &s.wx, &s.next_u, &s.next_x}) {
    row_sized->assign(rows, Lanes{});
  }
  for (std::vector<Lanes>* col_sized : {&s.y, &s.v, &s.gy, &s.wy, &s.next_v, &s.next_y}) {
    col_sized->assign(cols, Lanes{});
  }
  s.diff.assign(std::max(rows, cols), Lanes{});
  s.sorted.assign(std::max(rows, cols), Lanes{});
  s.a.assign(rows * cols, Lanes{});
  s.gaps.assign(kSampleLanes * static_cast<std::size_t>(num_steps), 0.0);
}

SampleLanes::~SampleLanes() = default;

void SampleLanes::load(std::size_t lane, const double* a) noexcept {
  for (std::size_t e = 0; e < state_->a.size(); ++e) state_->a[e][lane] = a[e];
}

void SampleLanes::game(std::size_t lane, double* out) const noexcept {
  for (std::size_t e = 0; e < state_->a.size(); ++e) out[e] = state_->a[e][lane];
}

void SampleLanes::run(std::size_t count, StopCheck stop) {
  State& s = *state_;
  // Every game starts from uniform strategies and the reset optimizer.
  std::fill(s.x.begin(), s.x.end(), broadcast(1.0 / static_cast<double>(s.rows)));
  std::fill(s.y.begin(), s.y.end(), broadcast(1.0 / static_cast<double>(s.cols)));
  std::fill(s.u.begin(), s.u.end(), broadcast(s.x_internal_start));
  std::fill(s.v.begin(), s.v.end(), broadcast(s.y_internal_start));
  switch (s.dynamic) {
    case Dynamic::ogda:
      run_dynamic<Dynamic::ogda>(s, count, stop);
      break;
    case Dynamic::mirror:
      run_dynamic<Dynamic::mirror>(s, count, stop);
      break;
    case Dynamic::leader:
      run_dynamic<Dynamic::leader>(s, count, stop);
      break;
  }
}

bool SampleLanes::given_up(std::size_t lane) const noexcept { return state_->given_up[lane]; }

std::span<const double> SampleLanes::gaps(std::size_t lane) const noexcept {
  const auto n = static_cast<std::size_t>(state_->num_steps);
  return {state_->gaps.data() + lane * n, n};
}

bool lanes_fit(const Optimizer& optimizer, std::size_t rows, std::size_t cols,
               std::uint64_t num_steps) noexcept {
  if (rows == 0 || rows >= kReferenceLanes || cols == 0 || cols >= kReferenceLanes) return false;
  if (num_steps == 0 || num_steps > kMostLaneSteps) return false;
  const auto fits = [](std::size_t length, std::size_t player) {
    return length == player || length == 1;
  };
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, OmwuOftrl>) {
          return fits(kind.x_grad_sum.size(), rows) && fits(kind.y_grad_sum.size(), cols);
        } else {
          return fits(kind.x_hat.size(), rows) && fits(kind.y_hat.size(), cols);
        }
      },
      optimizer);
}

}  // namespace kestrane
