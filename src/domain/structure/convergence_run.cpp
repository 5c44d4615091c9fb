// domain/structure/convergence_run.cpp: the step loop with its histories, full or gaps only.
#include "domain/structure/convergence_run.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "domain/structure/convergence_loop.hpp"
#include "math/failure.hpp"

namespace kestrane {

namespace {

/// Work, counted in matrix entries and vector entries touched, between two
/// questions to the StopCheck; see stop_poll_interval.
constexpr std::uint64_t kWorkPerPoll = std::uint64_t{1} << 21;

[[noreturn]] void throw_width_mismatch(const char* which, std::size_t length, std::size_t width) {
  throw Failure(std::string("cannot record ") + which + " of " + std::to_string(length) +
                " entries in a history row of " + std::to_string(width) + " entries");
}

template <class Recorder>
void fill_after(Recorder& recorder, std::size_t k, StopCheck stop);

/// The storage that `allocate` makes for the histories of a budget of `n`
/// rows of `row_entries` entries each; memory refused becomes OutOfMemory
/// naming the bytes and the budget.
template <class Allocate>
auto history_storage(std::uint64_t n, std::size_t row_entries, const char* histories,
                     Allocate allocate) {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const bool fits = row_entries == 0 || n <= limit / sizeof(double) / row_entries;
    const std::string bytes = fits ? std::to_string(n * row_entries * sizeof(double))
                                   : "more than " + std::to_string(limit);
    throw OutOfMemory("cannot allocate " + bytes + " bytes for the " + histories +
                      " of a budget of " + std::to_string(n) + " steps");
  }
}

/// Records every row of both strategies and every gap.
class FullRecorder {
 public:
  // Every row is written before the result is made (by a step or by the
  // fill after convergence), and a failed run's histories are never seen,
  // so the storage starts unset.
  FullRecorder(std::size_t r, std::size_t c, std::uint64_t n) {
    history_storage(n, r + c + 1, "histories", [&] {
      x_history_ = Matrix::unset(static_cast<std::size_t>(n), r);
      y_history_ = Matrix::unset(static_cast<std::size_t>(n), c);
      gaps_ = Vector::unset(static_cast<std::size_t>(n));
      return 0;
    });
  }

  void record_strategies(std::size_t k, const GameState& state) {
    copy_row(state.x, x_history_, k, "x");
    copy_row(state.y, y_history_, k, "y");
  }
  void record_gap(std::size_t k, double gap) noexcept { gaps_[k] = gap; }
  std::size_t rows() const noexcept { return gaps_.size(); }
  /// Entries written per filled row.
  std::size_t row_width() const noexcept { return x_history_.cols() + y_history_.cols() + 1; }
  /// Rows begin .. end - 1 repeat row k.
  void fill_rows(std::size_t k, std::size_t begin, std::size_t end) noexcept {
    for (std::size_t j = begin; j < end; ++j) {
      std::copy(x_history_.row(k).begin(), x_history_.row(k).end(), x_history_.row(j).begin());
      std::copy(y_history_.row(k).begin(), y_history_.row(k).end(), y_history_.row(j).begin());
    }
    std::fill(gaps_.begin() + static_cast<std::ptrdiff_t>(begin),
              gaps_.begin() + static_cast<std::ptrdiff_t>(end), gaps_[k]);
  }
  void converged_at(std::size_t k, StopCheck stop) { fill_after(*this, k, stop); }
  GameResult finish() && {
    return GameResult{std::move(x_history_), std::move(y_history_), std::move(gaps_)};
  }

 private:
  static void copy_row(const Vector& v, Matrix& history, std::size_t k, const char* which) {
    if (v.size() != history.cols()) throw_width_mismatch(which, v.size(), history.cols());
    if (v.size() == 2) {
      // The commonest row, as one fixed-size move rather than a library call.
      std::memcpy(history.row(k).data(), v.data(), 2 * sizeof(double));
      return;
    }
    std::copy(v.begin(), v.end(), history.row(k).begin());
  }

  Matrix x_history_;
  Matrix y_history_;
  Vector gaps_;
};

/// Records the gaps only, into storage the caller owns; checks the
/// strategies' widths like the full run, so both runs fail alike.
class GapRecorder {
 public:
  GapRecorder(std::size_t r, std::size_t c, std::span<double> gaps) : r_(r), c_(c), gaps_(gaps) {}

  void record_strategies(std::size_t, const GameState& state) const {
    if (state.x.size() != r_) throw_width_mismatch("x", state.x.size(), r_);
    if (state.y.size() != c_) throw_width_mismatch("y", state.y.size(), c_);
  }
  void record_gap(std::size_t k, double gap) noexcept { gaps_[k] = gap; }
  std::size_t rows() const noexcept { return gaps_.size(); }
  std::size_t row_width() const noexcept { return 1; }
  void fill_rows(std::size_t k, std::size_t begin, std::size_t end) noexcept {
    std::fill(gaps_.begin() + static_cast<std::ptrdiff_t>(begin),
              gaps_.begin() + static_cast<std::ptrdiff_t>(end), gaps_[k]);
  }
  void converged_at(std::size_t k, StopCheck stop) { fill_after(*this, k, stop); }

 private:
  std::size_t r_;
  std::size_t c_;
  std::span<double> gaps_;
};

/// Rows after the converged row k repeat it. A budget of 10^8 rows takes
/// seconds to fill, so the stop check is asked between stretches of rows too,
/// each of about kWorkPerPoll entries.
template <class Recorder>
void fill_after(Recorder& recorder, std::size_t k, StopCheck stop) {
  constexpr std::size_t kMostRowsPerPoll = std::size_t{1} << 16;
  const std::size_t rows_per_poll =
      std::clamp<std::size_t>(kWorkPerPoll / recorder.row_width(), 1, kMostRowsPerPoll);
  const std::size_t rows = recorder.rows();
  for (std::size_t begin = k + 1; begin < rows; begin += rows_per_poll) {
    if (stop()) throw Interrupted();
    recorder.fill_rows(k, begin, rows - begin < rows_per_poll ? rows : begin + rows_per_poll);
  }
}

/// The fixed run: the shared loop at the fixed threshold, the rows after a
/// converged one repeating it.
template <class Recorder>
auto run_with(Recorder recorder, GameState& state, Optimizer& optimizer, std::uint64_t num_steps,
              StopCheck stop) {
  run_steps(recorder, state, optimizer, num_steps, kConvergenceThreshold, stop);
  return std::move(recorder).finish();
}

}  // namespace

std::uint64_t stop_poll_interval(std::size_t rows, std::size_t cols) noexcept {
  // Saturating: a game too large for this product is polled every step anyway.
  const std::uint64_t entries =
      rows != 0 && cols > (std::uint64_t{1} << 40) / rows ? (std::uint64_t{1} << 40)
                                                          : std::uint64_t{rows} * cols;
  const std::uint64_t work = entries + rows + cols + 1;
  return std::clamp<std::uint64_t>(kWorkPerPoll / work, 1, kStopPollInterval);
}

GameResult run_until_convergence(GameState& state, Optimizer& optimizer, std::uint64_t num_steps,
                                 StopCheck stop) {
  FullRecorder recorder(state.x.size(), state.y.size(), num_steps);
  return run_with(std::move(recorder), state, optimizer, num_steps, stop);
}

namespace {

template <class Dynamic>
std::uint64_t gaps_into(std::span<double> gaps, GameState& state, Dynamic& dynamic,
                        double threshold, StopCheck stop) {
  GapRecorder recorder(state.x.size(), state.y.size(), gaps);
  return run_steps(recorder, state, dynamic, gaps.size(), threshold, stop);
}

template <class Dynamic>
Vector gaps_of(GameState& state, Dynamic& dynamic, std::uint64_t num_steps, StopCheck stop) {
  if (num_steps > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
    throw Failure("a history of " + std::to_string(num_steps) +
                  " entries exceeds the largest possible array size");
  }
  Vector gaps = history_storage(num_steps, 1, "gap history",
                                [num_steps] { return Vector(static_cast<std::size_t>(num_steps)); });
  gaps_into(gaps.span(), state, dynamic, kConvergenceThreshold, stop);
  return gaps;
}

}  // namespace

Vector run_until_convergence_gaps(GameState& state, Optimizer& optimizer, std::uint64_t num_steps,
                                  StopCheck stop) {
  return gaps_of(state, optimizer, num_steps, stop);
}

Vector run_until_convergence_gaps(GameState& state, AnyDynamic& dynamic, std::uint64_t num_steps,
                                  StopCheck stop) {
  return gaps_of(state, dynamic, num_steps, stop);
}

std::uint64_t run_until_convergence_gaps_into(std::span<double> gaps, GameState& state,
                                              Optimizer& optimizer, double threshold,
                                              StopCheck stop) {
  return gaps_into(gaps, state, optimizer, threshold, stop);
}

std::uint64_t run_until_convergence_gaps_into(std::span<double> gaps, GameState& state,
                                              AnyDynamic& dynamic, double threshold,
                                              StopCheck stop) {
  return gaps_into(gaps, state, dynamic, threshold, stop);
}

}  // namespace kestrane
