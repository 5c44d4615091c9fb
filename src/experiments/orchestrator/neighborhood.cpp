// experiments/orchestrator/neighborhood.cpp: the neighborhood study, a full run on every matrix of a stack.
#include <limits>

#include "experiments/orchestrator/studies.hpp"
#include "parallel/thread_pool.hpp"
#include "math/failure.hpp"
#include "math/simplex_check.hpp"

namespace kestrane {

void normalize_min_max(Matrix& matrix) {
  double max = -std::numeric_limits<double>::infinity();
  double min = std::numeric_limits<double>::infinity();
  for (double v : matrix.flat()) {
    // Comparisons with NaN are false, so NaN entries leave both unchanged.
    if (v > max) max = v;
    if (v < min) min = v;
  }
  for (double& v : matrix.flat()) v -= min;
  // A division per entry, not a multiplication by the reciprocal, which
  // rounds twice and so changes the last bits of the normalised game.
  const double range = max - min;
  for (double& v : matrix.flat()) v /= range;
}

namespace {

Vector checked_half_half(const char* context) {
  return value_or_fail(check_simplex(Vector{0.5, 0.5}), context);
}

}  // namespace

GameResult run_neighborhood_matrix(const MatrixView& matrix, const Optimizer& optimizer,
                                   std::uint64_t num_steps, bool normalize_matrix,
                                   StopCheck stop) {
  Matrix a = Matrix::copy_of(matrix);
  if (normalize_matrix) normalize_min_max(a);
  GameState state{checked_half_half("unable to build x"), checked_half_half("unable to build y"),
                  std::move(a)};
  Optimizer private_copy = optimizer;  // as it stands: no reset
  return run_until_convergence(state, private_copy, num_steps, stop);
}

std::vector<GameResult> run_neighborhood(const MatrixStackView& matrices,
                                         const Optimizer& optimizer, std::uint64_t num_steps,
                                         bool normalize_matrix, StopCheck interrupt) {
  std::vector<GameResult> results(matrices.count);
  ThreadPool::instance().run_stretches(
      matrices.count,
      [&](const Stretch& stretch) {
        for (std::size_t i = stretch.begin; i < stretch.end; ++i) {
          if (stretch.is_cancelled()) return;
          results[i] = run_neighborhood_matrix(matrices.at(i), optimizer, num_steps,
                                               normalize_matrix, stretch.stop());
        }
      },
      interrupt);
  return results;
}

}  // namespace kestrane
