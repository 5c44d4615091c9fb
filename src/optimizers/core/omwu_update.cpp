// optimizers/core/omwu_update.cpp: optimistic multiplicative weights, mirror-descent and leader forms.
#include "optimizers/core/omwu_update.hpp"

#include <limits>
#include <utility>

#include "math/cpu_features.hpp"
#include "math/elementwise.hpp"
#include "math/exact_exp.hpp"
#include "math/failure.hpp"
#include "math/quotients.hpp"
#include "math/simplex_check.hpp"
#include "math/tiny_products.hpp"
#include "optimizers/core/vector_fit.hpp"

namespace kestrane {

namespace {

/// Step between the entries of an operand that the length rule pairs with a
/// result of n entries: 0 when its single entry is repeated.
inline std::size_t operand_step(std::size_t size, std::size_t n) noexcept {
  return size == n ? 1 : 0;
}

/// Largest entry, skipping NaN (-inf for an empty or all-NaN vector), as a
/// running fold: a NaN entry compares false and leaves the running value.
inline double running_max(double m, double e) noexcept { return e > m ? e : m; }

/* out[i] := value(i) for the n entries, returning their largest (NaN
 * skipped) from four running maxima over interleaved entries: a single
 * fold would chain n dependent comparisons. The fold's order is free, and
 * all it can change is which of +0.0 and -0.0 wins a tie; no result depends
 * on that, since v - m is then v for every nonzero v, and a zero difference
 * weighs exactly 1.0 whatever its sign. N as for `interleaved`. */
template <std::size_t N, class Value>
inline double fill_with_max(double* out, std::size_t n_runtime, Value value) {
  const std::size_t n = N != 0 ? N : n_runtime;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  if constexpr (N != 0 && N < 8) {
    // A handful of entries: one fold is the shorter chain.
    double single = kNone;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = value(i);
      single = running_max(single, out[i]);
    }
    return single;
  }
  double m[4] = {kNone, kNone, kNone, kNone};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      out[i + l] = value(i + l);
      m[l] = running_max(m[l], out[i + l]);
    }
  }
  for (; i < n; ++i) {
    out[i] = value(i);
    m[0] = running_max(m[0], out[i]);
  }
  return running_max(running_max(m[0], m[1]), running_max(m[2], m[3]));
}

/* Both players' updates are independent until the next step's products, so
 * every pass below runs for the row and the column player in one loop,
 * entry i of one beside entry i of the other. Their chains of exponentials
 * and divisions then overlap in the processor instead of running one after
 * the other. Each player's own arithmetic, and every sum's order (index
 * order), stays that of the passes written out one by one.
 *
 * N is the players' common length when it is known at compile time (two
 * actions, the commonest game), so that the loops unroll; 0 means any. */
template <std::size_t N, class Player, class Pass>
inline void interleaved(Player& p, Player& q, Pass pass) {
  const std::size_t np = N != 0 ? N : p.n;
  const std::size_t nq = N != 0 ? N : q.n;
  const std::size_t both = np < nq ? np : nq;
  for (std::size_t i = 0; i < both; ++i) {
    pass(p, i);
    pass(q, i);
  }
  for (std::size_t i = both; i < np; ++i) pass(p, i);
  for (std::size_t i = both; i < nq; ++i) pass(q, i);
}

/// f(p), then f(q): the passes that need no interleaving, the players named
/// directly so that their running values can stay in registers.
template <class Player, class F>
inline void for_each_player(Player& p, Player& q, F f) {
  f(p);
  f(q);
}

/// Stores the checked candidates into their targets in the given order. When
/// all passed (the tallies made on the way), they are stored at once;
/// otherwise each is checked again before it is stored, so a refusal throws
/// Failure with its context message and leaves exactly the earlier stores.
struct Store {
  Vector& candidate;
  Vector& target;
  const char* context;
  bool passed;
};

template <std::size_t K>
void store_in_order(Store (&&stores)[K]) {
  bool all = true;
  for (const Store& s : stores) all &= s.passed;
  for (Store& s : stores) {
    if (!all) [[unlikely]] value_or_fail(check_on_simplex(s.candidate.span()), s.context);
    swap_values(s.target, s.candidate);
  }
}

/// One player's operands and running values in the mirror-descent passes.
struct MirrorPlayer {
  const double* grad;
  const double* old_hat;  // the hat's entry i at old_hat[i * hat_step]
  std::size_t hat_step;
  std::size_t n;
  double* w;  // weights exp(u - max u), kept for both uses
  double* h;  // new hat
  double* z;  // new strategy
  double m = 0.0;  // the weights' largest exponent, from fill_with_max
  double hat_sum = kDivisorSumStart;  // the sums from +0.0, one addition shorter
  double z_sum = kDivisorSumStart;
  SimplexTally hat_tally{};
  SimplexTally z_tally{};
};

MirrorPlayer mirror_player(std::span<const double> grad, std::span<const double> hat,
                           Vector& weight, Vector& hat_next, Vector& z) {
  const std::size_t n = grad.size();
  if (weight.size() != n) weight.resize_discarding(n);
  if (hat_next.size() != n) hat_next.resize_discarding(n);
  if (z.size() != n) z.resize_discarding(n);
  return MirrorPlayer{grad.data(), hat.data(), operand_step(hat.size(), n), n,
                      weight.data(), hat_next.data(), z.data()};
}

/* The mirror-descent passes, each finishing what the next one needs:
 *   w := g * (-eta), and its NaN-skipping maximum m (see fill_with_max);
 *   w := exp(w - m); hat' := hat * w + eps (the product rounded before
 *     epsilon is added: a fused multiply-add rounds once and would change
 *     the bits of every later step), with its sum;
 *   hat' := hat' / sum; z := hat' * w (the same weights), with its sum;
 *   z := z / sum.
 * The divisions and products run two entries at a time, the sums and the
 * simplex tallies of hat' and z in passes of their own after them. */
template <std::size_t N>
void mirror_passes(MirrorPlayer& px, MirrorPlayer& py, double factor_x, double factor_y) {
  const auto exponents = [](MirrorPlayer& p, double factor) {
    p.m = fill_with_max<N>(p.w, p.n, [&p, factor](std::size_t i) { return p.grad[i] * factor; });
  };
  exponents(px, factor_x);
  exponents(py, factor_y);
  // The weights, each player's from its own largest exponent (whose entry
  // weighs exactly 1.0).
  exp_in_place({px.w, N != 0 ? N : px.n, px.m}, {py.w, N != 0 ? N : py.n, py.m});
  interleaved<N>(px, py, [](MirrorPlayer& p, std::size_t i) {
    p.h[i] = p.old_hat[i * p.hat_step] * p.w[i] + kOmwuEpsilon;
    p.hat_sum += p.h[i];
  });
  for_each_player(px, py, [](MirrorPlayer& p) {
    divide_then_multiply<N>(p.h, p.n, p.hat_sum, p.w, p.z);
  });
  interleaved<N>(px, py, [](MirrorPlayer& p, std::size_t i) {
    p.hat_tally.add(p.h[i]);
    p.z_sum += p.z[i];
  });
  for_each_player(px, py,
                  [](MirrorPlayer& p) { divide_then_multiply<N>(p.z, p.n, p.z_sum); });
  interleaved<N>(px, py, [](MirrorPlayer& p, std::size_t i) { p.z_tally.add(p.z[i]); });
}

/// One player's operands and running values in the leader passes.
struct LeaderPlayer {
  const double* old_sum;  // the sum's entry i at old_sum[i * sum_step]
  std::size_t sum_step;
  const double* grad;  // the gradient's entry i at grad[i * grad_step]
  std::size_t grad_step;
  std::size_t n;
  double* sum;  // the advanced sum
  double* e;    // exponent, then weight, then strategy
  double m = 0.0;  // the largest exponent, from fill_with_max
  double e_sum = kDivisorSumStart;
  bool has_tiny = false;  // a weight is tiny (see is_tiny), where the careful forms are in use
  SimplexTally tally{};
};

LeaderPlayer leader_player(std::span<const double> old_sum, std::span<const double> grad,
                           Vector& sum, Vector& e) {
  const std::size_t n = broadcast_length(old_sum.size(), grad.size());
  if (sum.size() != n) sum.resize_discarding(n);
  if (e.size() != n) e.resize_discarding(n);
  return LeaderPlayer{old_sum.data(), operand_step(old_sum.size(), n), grad.data(),
                      operand_step(grad.size(), n), n, sum.data(), e.data()};
}

/* The leader passes: sum' := sum + g and v := (sum' + g) * (-eta), with v's
 * NaN-skipping maximum; e := exp(v - m) with its sum; e := e / sum, tallied
 * for the check. */
template <std::size_t N>
void leader_passes(LeaderPlayer& px, LeaderPlayer& py, double factor_x, double factor_y) {
  const auto exponents = [](LeaderPlayer& p, double factor) {
    p.m = fill_with_max<N>(p.e, p.n, [&p, factor](std::size_t i) {
      const double g = p.grad[i * p.grad_step];
      p.sum[i] = p.old_sum[i * p.sum_step] + g;
      return (p.sum[i] + g) * factor;
    });
  };
  exponents(px, factor_x);
  exponents(py, factor_y);
  exp_in_place({px.e, N != 0 ? N : px.n, px.m}, {py.e, N != 0 ? N : py.n, py.m});
  // Collapsed strategies have tiny weights, whose quotients are subnormal;
  // they need looking for only where the careful forms are in use, and the
  // sums' chains are shorter without the test.
  if (careful_subnormals()) [[unlikely]] {
    interleaved<N>(px, py, [](LeaderPlayer& p, std::size_t i) {
      p.e_sum += p.e[i];
      p.has_tiny |= is_tiny(p.e[i]);
    });
  } else {
    interleaved<N>(px, py, [](LeaderPlayer& p, std::size_t i) { p.e_sum += p.e[i]; });
  }
  for_each_player(px, py, [](LeaderPlayer& p) {
    if (p.has_tiny) [[unlikely]] {
      divide_tiny_entries(p.e, p.n, p.e_sum);
    } else {
      divide_then_multiply<N>(p.e, p.n, p.e_sum);
    }
  });
  interleaved<N>(px, py, [](LeaderPlayer& p, std::size_t i) { p.tally.add(p.e[i]); });
}

}  // namespace

void omwu_oomd_update(OmwuOomd& optimizer, GameState& state, StepScratch& scratch) {
  const std::span<const double> gx = scratch.grad_x.span();
  const std::span<const double> gy = scratch.grad_y.span();
  // The hat has the gradient's length or length 1 (its entry repeated).
  require_fit("x_hat", optimizer.x_hat.size(), Player::row, scratch, Repeat::internal_only);
  require_fit("y_hat", optimizer.y_hat.size(), Player::column, scratch, Repeat::internal_only);
  Vector& x_hat_next = scratch.next_u;
  Vector& y_hat_next = scratch.next_v;
  MirrorPlayer px =
      mirror_player(gx, optimizer.x_hat.span(), scratch.scaled_x, x_hat_next, scratch.next_x);
  MirrorPlayer py =
      mirror_player(gy, optimizer.y_hat.span(), scratch.scaled_y, y_hat_next, scratch.next_y);
  const double factor_x = -optimizer.eta.x;
  const double factor_y = -optimizer.eta.y;
  if (px.n == 2 && py.n == 2) {
    mirror_passes<2>(px, py, factor_x, factor_y);
  } else {
    mirror_passes<0>(px, py, factor_x, factor_y);
  }
  store_in_order({Store{scratch.next_x, state.x, "x doesn't lie on the simplex", px.z_tally.passes()},
                  Store{scratch.next_y, state.y, "y doesn't lie on the simplex", py.z_tally.passes()},
                  Store{x_hat_next, optimizer.x_hat, "x_hat doesn't lie on the simplex",
                        px.hat_tally.passes()},
                  Store{y_hat_next, optimizer.y_hat, "y_hat doesn't lie on the simplex",
                        py.hat_tally.passes()}});
}

void omwu_oftrl_update(OmwuOftrl& optimizer, GameState& state, StepScratch& scratch) {
  Vector& x_sum_next = scratch.next_u;
  Vector& y_sum_next = scratch.next_v;
  require_fit("x_grad_sum", optimizer.x_grad_sum.size(), Player::row, scratch, Repeat::either);
  LeaderPlayer px = leader_player(optimizer.x_grad_sum.span(), scratch.grad_x.span(), x_sum_next,
                                  scratch.next_x);
  const std::size_t y_sum_size = optimizer.y_grad_sum.size();
  const std::size_t y_grad_size = scratch.grad_y.size();
  if (y_sum_size != y_grad_size && y_sum_size != 1 && y_grad_size != 1) [[unlikely]] {
    // The row player's sum is stored before the column player's lengths fail.
    combine_into(optimizer.x_grad_sum.span(), scratch.grad_x.span(), x_sum_next,
                 [](double a, double b) { return a + b; });
    swap_values(optimizer.x_grad_sum, x_sum_next);
    throw_misfit("y_grad_sum", y_sum_size, Player::column, scratch);
  }
  LeaderPlayer py = leader_player(optimizer.y_grad_sum.span(), scratch.grad_y.span(), y_sum_next,
                                  scratch.next_y);

  // Exponent -eta * (sum + g) with the advanced sum: the latest gradient
  // counts once more as the prediction of the next one.
  const double factor_x = -optimizer.eta.x;
  const double factor_y = -optimizer.eta.y;
  if (px.n == 2 && py.n == 2) {
    leader_passes<2>(px, py, factor_x, factor_y);
  } else {
    leader_passes<0>(px, py, factor_x, factor_y);
  }
  // Both sums are stored before any check.
  swap_values(optimizer.x_grad_sum, x_sum_next);
  swap_values(optimizer.y_grad_sum, y_sum_next);
  store_in_order({Store{scratch.next_x, state.x, "x doesn't lie on the simplex", px.tally.passes()},
                  Store{scratch.next_y, state.y, "y doesn't lie on the simplex", py.tally.passes()}});
}

}  // namespace kestrane
