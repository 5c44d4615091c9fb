// experiments/orchestrator/sample_lanes.cpp: every dynamic's steps over lanes of games, each lane the arithmetic of a lone run.
#include "experiments/orchestrator/sample_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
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
#include "math/simplex_check.hpp"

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

enum class Dynamic { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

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

/* The multiplicative step of one player, as the lone baselines compute it:
 * w := g * factor and its maximum m; w := weight(w - m); out := from * w
 * with its sum from +0.0; out := out / sum. Returns the lanes whose out
 * passes the simplex check. */
template <std::size_t N>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask weighted_lanes(const Lanes* g, const Lanes* from,
                                                      std::size_t n_runtime, double factor,
                                                      unsigned live, Lanes* w,
                                                      Lanes* out) noexcept {
  const std::size_t n = N != 0 ? N : n_runtime;
  Lanes m = broadcast(-std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = g[i] * factor;
    m = lane_max(m, w[i]);
  }
  Lanes sum = Lanes{};
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = exp_of_lanes(w[i] - m, live);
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
  std::vector<double> gaps;       // lane l's history in entries l * num_steps on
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
template <Dynamic D, std::size_t R, std::size_t C>
[[KESTRANE_LANES gnu::always_inline]] inline LaneMask lane_step(SampleLanes::State& s, unsigned live,
                                                 Lanes& gap) noexcept {
  const std::size_t r = R != 0 ? R : s.rows;
  const std::size_t c = C != 0 ? C : s.cols;
  lane_products<R, C>(s.a.data(), r, c, s.x.data(), s.y.data(), s.gx.data(), s.gy.data());
  LaneMask ok = finite_lanes<R>(s.gx.data(), r) & finite_lanes<C>(s.gy.data(), c);
  gap = (-total_order_min_lanes<C>(s.gy.data(), c)) - total_order_min_lanes<R>(s.gx.data(), r);
  if constexpr (D == Dynamic::mirror) {
    ok &= mirror_player<R>(s.gx.data(), s.u.data(), r, -s.eta_x, live, s.wx.data(),
                           s.next_u.data(), s.next_x.data());
    ok &= mirror_player<C>(s.gy.data(), s.v.data(), c, -s.eta_y, live, s.wy.data(),
                           s.next_v.data(), s.next_y.data());
  } else if constexpr (D == Dynamic::leader) {
    ok &= leader_player<R>(s.gx.data(), s.u.data(), r, -s.eta_x, live, s.next_u.data(),
                           s.next_x.data());
    ok &= leader_player<C>(s.gy.data(), s.v.data(), c, -s.eta_y, live, s.next_v.data(),
                           s.next_y.data());
  } else if constexpr (D == Dynamic::gda || D == Dynamic::extragradient) {
    /* Projected steps from the pair itself. The extra-gradient's half point
     * goes to next_u / next_v (the baselines keep no internal vectors), its
     * gradients to half_gx / half_gy, and the second stage starts from the
     * pair again with them. */
    Lanes* to_x = D == Dynamic::gda ? s.next_x.data() : s.next_u.data();
    Lanes* to_y = D == Dynamic::gda ? s.next_y.data() : s.next_v.data();
    for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.gx[i] * s.eta_x;
    for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.gy[j] * s.eta_y;
    ok &= project_lanes<R>(s.x.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(), to_x);
    ok &= project_lanes<C>(s.y.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(), to_y);
    if constexpr (D == Dynamic::extragradient) {
      lane_products<R, C>(s.a.data(), r, c, to_x, to_y, s.half_gx.data(), s.half_gy.data());
      ok &= finite_lanes<R>(s.half_gx.data(), r) & finite_lanes<C>(s.half_gy.data(), c);
      for (std::size_t i = 0; i < r; ++i) s.wx[i] = s.half_gx[i] * s.eta_x;
      for (std::size_t j = 0; j < c; ++j) s.wy[j] = s.half_gy[j] * s.eta_y;
      ok &= project_lanes<R>(s.x.data(), s.wx.data(), r, s.diff.data(), s.sorted.data(),
                             s.next_x.data());
      ok &= project_lanes<C>(s.y.data(), s.wy.data(), c, s.diff.data(), s.sorted.data(),
                             s.next_y.data());
    }
  } else if constexpr (D == Dynamic::mwu || D == Dynamic::mirror_prox) {
    // The multiplicative twins of the two above, with the same buffers.
    Lanes* to_x = D == Dynamic::mwu ? s.next_x.data() : s.next_u.data();
    Lanes* to_y = D == Dynamic::mwu ? s.next_y.data() : s.next_v.data();
    ok &= weighted_lanes<R>(s.gx.data(), s.x.data(), r, -s.eta_x, live, s.wx.data(), to_x);
    ok &= weighted_lanes<C>(s.gy.data(), s.y.data(), c, -s.eta_y, live, s.wy.data(), to_y);
    if constexpr (D == Dynamic::mirror_prox) {
      lane_products<R, C>(s.a.data(), r, c, to_x, to_y, s.half_gx.data(), s.half_gy.data());
      ok &= finite_lanes<R>(s.half_gx.data(), r) & finite_lanes<C>(s.half_gy.data(), c);
      ok &= weighted_lanes<R>(s.half_gx.data(), s.x.data(), r, -s.eta_x, live, s.wx.data(),
                              s.next_x.data());
      ok &= weighted_lanes<C>(s.half_gy.data(), s.y.data(), c, -s.eta_y, live, s.wy.data(),
                              s.next_y.data());
    }
  } else {
    static_assert(D == Dynamic::ogda);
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
  for (std::size_t i = 0; i < s.rows; ++i) {
    s.x[i] = broadcast(s.start_x[i]);
    s.u[i] = broadcast(s.start_u[i]);
  }
  for (std::size_t j = 0; j < s.cols; ++j) {
    s.y[j] = broadcast(s.start_y[j]);
    s.v[j] = broadcast(s.start_v[j]);
  }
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
    case Dynamic::gda:
      run_dynamic<Dynamic::gda>(s, count, stop);
      break;
    case Dynamic::mwu:
      run_dynamic<Dynamic::mwu>(s, count, stop);
      break;
    case Dynamic::extragradient:
      run_dynamic<Dynamic::extragradient>(s, count, stop);
      break;
    case Dynamic::mirror_prox:
      run_dynamic<Dynamic::mirror_prox>(s, count, stop);
      break;
  }
}

/// Each kind's lane rule; a kind without one does not compile.
constexpr Dynamic lane_kind(const Ogda&) noexcept { return Dynamic::ogda; }
constexpr Dynamic lane_kind(const OmwuOomd&) noexcept { return Dynamic::mirror; }
constexpr Dynamic lane_kind(const OmwuOftrl&) noexcept { return Dynamic::leader; }
constexpr Dynamic lane_kind(const Gda&) noexcept { return Dynamic::gda; }
constexpr Dynamic lane_kind(const Mwu&) noexcept { return Dynamic::mwu; }
constexpr Dynamic lane_kind(const ExtraGradient&) noexcept { return Dynamic::extragradient; }
constexpr Dynamic lane_kind(const MirrorProx&) noexcept { return Dynamic::mirror_prox; }

Dynamic dynamic_of(const AnyDynamic& dynamic) noexcept {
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
          return std::pair{std::vector<double>(rows), std::vector<double>(cols)};
        }
      },
      dynamic);
}

SampleLanes::State make_state(const AnyDynamic& optimizer, std::size_t rows, std::size_t cols,
                              std::uint64_t num_steps, const LaneRunOptions& options) {
  // By default every game starts from uniform strategies and the reset optimizer.
  AnyDynamic reset_copy = optimizer;
  reset(reset_copy);
  const auto [start_u, start_v] = internal_vectors(reset_copy, rows, cols);
  const StepSizes eta = step_sizes(optimizer);
  const std::size_t longer = std::max(rows, cols);
  const auto history = static_cast<std::size_t>(options.keep_gaps ? num_steps : 0);
  return SampleLanes::State{
      dynamic_of(optimizer), eta.x, eta.y, rows, cols, num_steps, options.threshold,
      options.keep_gaps,
      std::vector<double>(rows, 1.0 / static_cast<double>(rows)),
      std::vector<double>(cols, 1.0 / static_cast<double>(cols)), start_u, start_v,
      LaneArray(rows * cols), LaneArray(rows), LaneArray(cols), LaneArray(rows), LaneArray(cols),
      LaneArray(rows), LaneArray(cols), LaneArray(rows), LaneArray(cols), LaneArray(rows),
      LaneArray(cols), LaneArray(rows), LaneArray(cols), LaneArray(longer), LaneArray(longer),
      LaneArray(history), std::vector<double>(kSampleLanes * history), {}, {}, {},
      std::vector<double>(kSampleLanes * rows), std::vector<double>(kSampleLanes * cols),
      LaneArray(rows), LaneArray(cols)};
}

}  // namespace

SampleLanes::SampleLanes(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
                         std::uint64_t num_steps, LaneRunOptions options)
    : state_(std::make_unique<State>(make_state(dynamic, rows, cols, num_steps, options))) {}

void SampleLanes::start_strategies(std::span<const double> x, std::span<const double> y) {
  state_->start_x.assign(x.begin(), x.end());
  state_->start_y.assign(y.begin(), y.end());
}

void SampleLanes::start_internal(const AnyDynamic& dynamic) {
  std::tie(state_->start_u, state_->start_v) =
      internal_vectors(dynamic, state_->rows, state_->cols);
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
  run_any(s, count, stop);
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

bool SampleLanes::given_up(std::size_t lane) const noexcept { return state_->given_up[lane]; }

std::uint64_t SampleLanes::steps(std::size_t lane) const noexcept { return state_->last[lane] + 1; }

double SampleLanes::last_gap(std::size_t lane) const noexcept { return state_->last_gap[lane]; }

std::span<const double> SampleLanes::last_x(std::size_t lane) const noexcept {
  return {state_->last_x.data() + lane * state_->rows, state_->rows};
}

std::span<const double> SampleLanes::last_y(std::size_t lane) const noexcept {
  return {state_->last_y.data() + lane * state_->cols, state_->cols};
}

std::span<const double> SampleLanes::gaps(std::size_t lane) const noexcept {
  const auto n = static_cast<std::size_t>(state_->num_steps);
  return {state_->gaps.data() + lane * n, n};
}

bool lanes_fit(const AnyDynamic& optimizer, std::size_t rows, std::size_t cols,
               std::uint64_t num_steps, bool keep_gaps) noexcept {
  // Emulated, the lanes would be slower than lone runs.
  if (cpu_path() != CpuPath::avx512) return false;
  if (rows == 0 || rows >= kReferenceLanes || cols == 0 || cols >= kReferenceLanes) return false;
  if (num_steps == 0 || (keep_gaps && num_steps > kMostLaneSteps)) return false;
  const auto fits = [](std::size_t length, std::size_t player) {
    return length == player || length == 1;
  };
  return std::visit(
      [&](const auto& kind) {
        if constexpr (OptimizerRecord<std::decay_t<decltype(kind)>>) {
          return fits(x_side(kind).size(), rows) && fits(y_side(kind).size(), cols);
        } else {
          return true;  // nothing kept between steps
        }
      },
      optimizer);
}

}  // namespace kestrane
