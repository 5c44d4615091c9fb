// tests/cpp/bits/workload.cpp: the fixed workload behind the hashes that must agree on every path and machine.
#include "bits/workload.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "domain/structure/convergence_run.hpp"
#include "domain/structure/game_state.hpp"
#include "experiments/orchestrator/perturbed_batch.hpp"
#include "fixed_stream.hpp"
#include "math/failure.hpp"

namespace kestrane {
namespace {

/// FNV-1a over 64-bit words and bytes.
struct Hash {
  std::uint64_t value = 0xcbf29ce484222325;
  void byte(unsigned char b) {
    value ^= b;
    value *= 0x100000001b3;
  }
  void word(std::uint64_t w) {
    for (int k = 0; k < 8; ++k) byte(static_cast<unsigned char>(w >> (8 * k)));
  }
  void number(double d) { word(std::bit_cast<std::uint64_t>(d)); }
  void numbers(std::span<const double> v) {
    word(v.size());
    for (const double d : v) number(d);
  }
  void text(std::string_view s) {
    word(s.size());
    for (const char c : s) byte(static_cast<unsigned char>(c));
  }
};

Matrix game(std::size_t r, std::size_t c, std::uint64_t seed) {
  FixedStream s{seed};
  Matrix a(r, c);
  for (double& e : a.flat()) e = s.symmetric();
  return a;
}

Optimizer optimizer(int kind, double eta, std::uint64_t dim) {
  switch (kind) {
    case 0:
      return make_ogda(eta, dim);
    case 1:
      return make_omwu_oomd(eta, dim);
    default:
      return make_omwu_oftrl(eta, dim);
  }
}

struct Shape {
  std::size_t rows, cols;
};

/// Shapes on both sides of every kernel's bounds: the small kernel below 16
/// columns, the exponential's vector form from 8 entries, the short-row and
/// blocked wide kernels, row counts around their blocks of 4 and 8.
constexpr Shape kRunShapes[] = {{1, 1}, {2, 2},  {3, 3},  {5, 7},   {8, 8},   {9, 15},   {15, 15},
                                {16, 16}, {17, 33}, {33, 17}, {12, 40}, {64, 64}, {300, 300}};

/// Steps so that each run does about the same work, at least 40.
std::uint64_t steps_for(Shape s) {
  const std::uint64_t budget = 400'000 / (s.rows * s.cols);
  return budget < 40 ? 40 : (budget > 1500 ? 1500 : budget);
}

void hash_runs(Hash& h) {
  std::uint64_t seed = 1;
  for (const Shape shape : kRunShapes) {
    const Matrix a = game(shape.rows, shape.cols, seed++);
    for (int kind = 0; kind < 3; ++kind) {
      for (const double eta : {0.05, 0.7}) {
        Optimizer o = optimizer(kind, eta, 1);
        GameState state = game_state_from_matrix(Matrix(a));
        try {
          const GameResult result = run_until_convergence(state, o, steps_for(shape));
          h.numbers(result.x_history.flat());
          h.numbers(result.y_history.flat());
          h.numbers(result.gaps_history.span());
        } catch (const Failure& failure) {
          h.text(failure.what());
        }
      }
    }
  }
}

/* Studies whose perturbations vanish beside the base (base + draw == base),
 * so that every sample plays the base game whatever the generator draws:
 * their metrics are fixed, and on a path with lanes they run there. */
void hash_studies(Hash& h) {
  constexpr Shape kStudyShapes[] = {{2, 2}, {3, 4}, {8, 8}, {15, 15}, {16, 16}};
  const MagnitudeRange vanishing = magnitude_range_or_fail(0.0, 5e-324);
  std::uint64_t seed = 100;
  for (const Shape shape : kStudyShapes) {
    const Matrix a = game(shape.rows, shape.cols, seed++);
    for (int kind = 0; kind < 3; ++kind) {
      try {
        const BatchOutcome out = run_perturbed_batch(a.view(), optimizer(kind, 0.3, 1), 400,
                                                     vanishing, &max_norm, VarLast{0.5}, 19);
        h.numbers(out.metrics.span());
      } catch (const Failure& failure) {
        h.text(failure.what());
      }
    }
  }
}

}  // namespace

std::uint64_t workload_hash() {
  Hash h;
  hash_runs(h);
  hash_studies(h);
  return h.value;
}

std::uint64_t library_exp_hash() {
  Hash h;
  FixedStream s{20261216};
  for (int i = 0; i < (1 << 20); ++i) {
    // Half over the range of normal results, half of small magnitude.
    const double unit = static_cast<double>(s.next() >> 11) * 0x1p-53;
    const double x = (i & 1) != 0 ? -708.0 + 1417.0 * unit : std::ldexp(unit - 0.5, -(i % 60));
    h.number(std::exp(x));
  }
  return h.value;
}

}  // namespace kestrane
