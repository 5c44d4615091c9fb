// experiments/orchestrator/sample_lanes.cpp: the three dynamics' steps over lanes of games, each lane the arithmetic of a lone run.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "math/cpu_features.hpp"
#include "math/exact_exp.hpp"
#include "math/failure.hpp"
#include "math/matrix_products.hpp"
#include "optimizers/core/omwu_update.hpp"
#include "optimizers/core/simplex_check.hpp"

namespace kestrane {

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

namespace {

/* One value per game. Written with GCC's vector extensions: every operator
 * acts lane by lane with the rounding of the scalar operator, and nothing
 * here is contracted into a fused multiply-add, so a lane's results are
 * those of the scalar code bit for bit. */
using Lanes = double __attribute__((vector_size(kSampleLanes * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kSampleLanes * sizeof(double))));

enum class Dynamic { ogda, mirror, leader };

/// Alignment of a whole lane vector, which the AVX-512 loads and stores assume.
inline constexpr std::align_val_t kLaneAlignment{sizeof(Lanes)};

/* n lane vectors, zeroed, in storage aligned for the whole vector. Not a
 * std::vector: the alignment GCC gives this vector type depends on the
 * target it is compiled for (16 bytes without AVX-512), so the storage asks
 * for the whole vector's alignment itself. */
class LaneArray {
 public:
  [[KESTRANE_LANES]] explicit LaneArray(std::size_t n)
      : data_(static_cast<Lanes*>(::operator new(n * sizeof(Lanes), kLaneAlignment))), size_(n) {
    for (std::size_t i = 0; i < n; ++i) data_[i] = Lanes{};
  }
  ~LaneArray() { ::operator delete(data_, kLaneAlignment); }
  LaneArray(LaneArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LaneArray(const LaneArray&) = delete;
  LaneArray& operator=(const LaneArray&) = delete;
  LaneArray& operator=(LaneArray&&) = delete;

  Lanes* data() noexcept { return data_; }
  const Lanes* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  Lanes& operator[](std::size_t i) noexcept { return data_[i]; }
  const Lanes& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[KESTRANE_LANES]] void fill(const Lanes& value) noexcept {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = value;
  }
  /// Exchanges the storage of two arrays of the same length.
  void swap(LaneArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

 private:
  Lanes* data_;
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

/* grad_x := a . y, grad_y := -(a^T . x), summed exactly as the small
 * kernel sums a lone game's products: each row's dot product from +0.0 in
 * column order, plus +0.0; each column from x_0 * a_0j + 0.0, then row
 * after row; then the sign flipped. */
template <std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline void lane_products(const Lanes* a, std::size_t r_runtime,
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
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask finite_lanes(const Lanes* v, std::size_t n_runtime) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  LaneMask ok = all_lanes();
  for (std::size_t i = 0; i < n; ++i) ok &= (v[i] - v[i]) == 0.0;
  return ok;
}

/// The smallest entry in the IEEE total order, for finite entries: -0.0
/// below +0.0, equal nonzero entries being the same bits.
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline Lanes total_order_min_lanes(const Lanes* v, std::size_t n_runtime) noexcept {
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

/// Bit l set for every lane l whose mask is set.
[[KESTRANE_LANES gnu::always_inline]] inline unsigned lane_bits(LaneMask m) noexcept {
  unsigned bits = 0;
  for (std::size_t l = 0; l < kSampleLanes; ++l) bits |= static_cast<unsigned>(m[l] != 0) << l;
  return bits;
}

[[KESTRANE_LANES gnu::always_inline]] inline Lanes lane_max(Lanes m, Lanes e) noexcept { return e > m ? e : m; }

/// The C library's exp of the lanes in `wanted` (bit l for lane l); the
/// others are meaningless. On x86-64 through the vector exp.
[[KESTRANE_LANES gnu::always_inline]] inline Lanes lane_exp(Lanes x, unsigned wanted) noexcept {
#if defined(__x86_64__)
  return exp_of_lanes(x, wanted);
#else
  Lanes out{};
  for (std::size_t l = 0; l < kSampleLanes; ++l) {
    if (((wanted >> l) & 1u) != 0) out[l] = library_exp(x[l]);
  }
  return out;
#endif
}

/* The mirror-descent update of one player, as the lone passes compute it:
 * w := g * (-eta) and its maximum m; w := weight(w - m); h := hat * w + eps
 * with its sum from -0.0; h := h / sum; z := h * w with its sum from +0.0;
 * z := z / sum. Returns the lanes whose h and z pass the simplex check. */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask mirror_player(const Lanes* g, const Lanes* hat,
                                                     std::size_t n_runtime, double factor,
                                                     unsigned live, Lanes* w, Lanes* h,
                                                     Lanes* z) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = g[i] * factor;
    m = lane_max(m, w[i]);
  }
  Lanes hat_sum = broadcast(-0.0);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = lane_exp(w[i] - m, live);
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
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask leader_player(const Lanes* g, const Lanes* old_sum,
                                                     std::size_t n_runtime, double factor,
                                                     unsigned live, Lanes* sum,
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
    e[i] = lane_exp(e[i] - m, live);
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
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask project_lanes(const Lanes* from, const Lanes* step,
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
  LaneArray a;           // rows x cols, row-major
  LaneArray x, y;        // strategies
  LaneArray u, v;        // internal vectors (hats or gradient sums), full length
  LaneArray gx, gy;      // gradients
  LaneArray wx, wy;      // weights, scaled gradients
  LaneArray next_u, next_v, next_x, next_y;
  LaneArray diff, sorted;  // the projection's working vectors
  LaneArray step_gaps;            // num_steps x kSampleLanes: step k's gaps in vector k
  std::vector<double> gaps;       // lane l's history in entries l * num_steps on
  bool given_up[kSampleLanes] = {};
  std::uint64_t last[kSampleLanes] = {};  // a lane's last recorded step
};

namespace {

/// One lockstep step: gradients, the dynamic's update, and the gap of the
/// strategies the step began with. Returns the lanes that stayed on the
/// ordinary course (finite gradients, every check and projection passed).
template <Dynamic D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask lane_step(SampleLanes::State& s, unsigned live,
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

/* The lockstep loop. Each step's gaps go to the step-major history, one
 * vector per step; a lane's last recorded step is kept in `last`. Only a
 * step where some lane converges or is given up looks at lanes one by one. */
template <Dynamic D, std::size_t R, std::size_t C>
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
  for (std::uint64_t k = 0; k < n && live != 0; ++k) {
    if (--steps_to_poll == 0) {
      steps_to_poll = poll_interval;
      if (stop()) throw Interrupted();
    }
    Lanes gap;
    const LaneMask ok = lane_step<D, R, C>(s, live, gap);
    history[k] = gap;
    // Never true for a NaN gap.
    unsigned ended = live & lane_bits(~ok | (gap < kConvergenceThreshold));
    while (ended != 0) [[unlikely]] {
      const auto l = static_cast<unsigned>(__builtin_ctz(ended));
      ended &= ended - 1;
      live &= ~(1u << l);
      if (ok[l] == 0) {
        s.given_up[l] = true;
      } else {
        s.last[l] = k;
      }
    }
  }
}

template <Dynamic D>
[[KESTRANE_LANES gnu::always_inline]] inline void run_dynamic(SampleLanes::State& s, std::size_t count,
                                               StopCheck stop) {
  if (s.rows == 2 && s.cols == 2) {
    run_lanes<D, 2, 2>(s, count, stop);
  } else {
    run_lanes<D, 0, 0>(s, count, stop);
  }
}

/// Every game from uniform strategies and the reset optimizer, then the lockstep loop.
[[KESTRANE_LANES]] void run_any(SampleLanes::State& s, std::size_t count, StopCheck stop) {
  s.x.fill(broadcast(1.0 / static_cast<double>(s.rows)));
  s.y.fill(broadcast(1.0 / static_cast<double>(s.cols)));
  s.u.fill(broadcast(s.x_internal_start));
  s.v.fill(broadcast(s.y_internal_start));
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

/// The dynamic, step size and reset entries of `optimizer`'s internal vectors.
struct Handed {
  Dynamic dynamic;
  double eta;
  double x_internal_start;
  double y_internal_start;
};

Handed handed_of(const Optimizer& optimizer) noexcept {
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, OmwuOftrl>) {
          return Handed{Dynamic::leader, kind.eta, 0.0, 0.0};
        } else {
          // The reset's uniform entry of the vector's own length; a single
          // entry (1.0) is what a lone run repeats across the player.
          return Handed{std::is_same_v<Kind, Ogda> ? Dynamic::ogda : Dynamic::mirror, kind.eta,
                        1.0 / static_cast<double>(kind.x_hat.size()),
                        1.0 / static_cast<double>(kind.y_hat.size())};
        }
      },
      optimizer);
}

SampleLanes::State make_state(const Optimizer& optimizer, std::size_t rows, std::size_t cols,
                              std::uint64_t num_steps) {
  const Handed h = handed_of(optimizer);
  const std::size_t longer = std::max(rows, cols);
  return SampleLanes::State{
      h.dynamic, h.eta, rows, cols, num_steps, h.x_internal_start, h.y_internal_start,
      LaneArray(rows * cols), LaneArray(rows), LaneArray(cols), LaneArray(rows), LaneArray(cols),
      LaneArray(rows), LaneArray(cols), LaneArray(rows), LaneArray(cols), LaneArray(rows),
      LaneArray(cols), LaneArray(rows), LaneArray(cols), LaneArray(longer), LaneArray(longer),
      LaneArray(static_cast<std::size_t>(num_steps)),
      std::vector<double>(kSampleLanes * static_cast<std::size_t>(num_steps))};
}

}  // namespace

SampleLanes::SampleLanes(const Optimizer& optimizer, std::size_t rows, std::size_t cols,
                         std::uint64_t num_steps)
    : state_(std::make_unique<State>(make_state(optimizer, rows, cols, num_steps))) {}

SampleLanes::~SampleLanes() = default;

void SampleLanes::load(std::size_t lane, const double* a) noexcept {
  for (std::size_t e = 0; e < state_->a.size(); ++e) state_->a[e][lane] = a[e];
}

void SampleLanes::game(std::size_t lane, double* out) const noexcept {
  for (std::size_t e = 0; e < state_->a.size(); ++e) out[e] = state_->a[e][lane];
}

void SampleLanes::run(std::size_t count, StopCheck stop) {
  State& s = *state_;
  run_any(s, count, stop);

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

bool SampleLanes::given_up(std::size_t lane) const noexcept { return state_->given_up[lane]; }

std::span<const double> SampleLanes::gaps(std::size_t lane) const noexcept {
  const auto n = static_cast<std::size_t>(state_->num_steps);
  return {state_->gaps.data() + lane * n, n};
}

bool lanes_fit(const Optimizer& optimizer, std::size_t rows, std::size_t cols,
               std::uint64_t num_steps) noexcept {
  // Emulated, the lanes would be slower than lone runs.
  if (cpu_path() != CpuPath::avx512) return false;
  if (rows == 0 || rows >= kReferenceLanes || cols == 0 || cols >= kReferenceLanes) return false;
  if (num_steps == 0 || num_steps > kMostLaneSteps) return false;
  const auto fits = [](std::size_t length, std::size_t player) {
    return length == player || length == 1;
  };
  return std::visit(
      [&](const auto& kind) {
        return fits(x_side(kind).size(), rows) && fits(y_side(kind).size(), cols);
      },
      optimizer);
}

}  // namespace kestrane
