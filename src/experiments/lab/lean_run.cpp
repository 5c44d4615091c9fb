// experiments/lab/lean_run.cpp: the lab's recorders over the shared convergence loop.
#include "experiments/lab/lean_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "domain/structure/convergence_loop.hpp"
#include "experiments/lab/allocation.hpp"
#include "math/failure.hpp"

namespace kestrane::lab {

namespace {

/// Rows a history starts with; it doubles whenever it is full.
constexpr std::uint64_t kFirstRows = 64;

[[noreturn]] void throw_length_mismatch(const char* which, std::size_t length,
                                        std::size_t expected) {
  throw Failure(std::string("the strategy ") + which + " has " + std::to_string(length) +
                " entries where the run began with " + std::to_string(expected));
}

/// Appends `row` to a flat history of rows, doubling its capacity when full
/// (never beyond the budget's rows). The storage comes from the block cache,
/// as the fixed module's histories do, so that a run after the first reuses
/// the blocks of the one before instead of writing into fresh pages.
void append_row(Vector& history, std::span<const double> row, std::uint64_t budget,
                const char* what_for) {
  if (history.size() + row.size() > history.capacity()) {
    const std::uint64_t width = std::max<std::size_t>(row.size(), 1);
    const std::uint64_t rows_now = history.capacity() / width;
    const std::uint64_t rows = std::min(budget, std::max(kFirstRows, 2 * rows_now));
    size_buffer<Sizing::reserve>(history, rows * width, what_for);
  }
  history.append_within_capacity(row);
}

/// Keeps the pair each step begins with and its gap: the last of them is
/// the run's outcome. Histories as asked, grown while the run goes.
class LeanRecorder {
 public:
  // The start pair is copied at once, so a run of zero steps still returns it. These copies also
  // fix the lengths that later steps are held to.
  LeanRecorder(LeanRun& out, const GameState& start, std::uint64_t budget, RecordMode record)
      : out_(out), budget_(budget), record_(record) {
    out_.x = start.x;
    out_.y = start.y;
  }

  // The lengths are compared before copying because the copies write into buffers sized at the
  // start; a longer strategy would run past their end. It also keeps each history's rows equally
  // wide.
  void record_strategies(std::size_t, const GameState& state) {
    if (state.x.size() != out_.x.size()) throw_length_mismatch("x", state.x.size(), out_.x.size());
    if (state.y.size() != out_.y.size()) throw_length_mismatch("y", state.y.size(), out_.y.size());
    std::copy(state.x.begin(), state.x.end(), out_.x.begin());
    std::copy(state.y.begin(), state.y.end(), out_.y.begin());
    if (record_ == RecordMode::all) {
      append_row(out_.x_history, state.x.span(), budget_, "the x history");
      append_row(out_.y_history, state.y.span(), budget_, "the y history");
    }
  }
  // The last gap is overwritten at every step in every mode, and is appended as a row of one entry
  // unless nothing is recorded.
  void record_gap(std::size_t, double gap) {
    out_.gap = gap;
    if (record_ != RecordMode::none) append_row(out_.gaps, {&gap, 1}, budget_, "the gap history");
  }
  void converged_at(std::size_t, StopCheck) noexcept { out_.converged = true; }

 private:
  LeanRun& out_;
  std::uint64_t budget_;
  RecordMode record_;
};

}  // namespace

// No double is less than minus infinity, so the loop's strict comparison then fails for every gap.
// A tol of -0.0 compares equal to 0.0 and is treated the same way.
double threshold_of(double tol) noexcept {
  return tol == 0.0 ? -std::numeric_limits<double>::infinity() : tol;
}

// The uniform pair is built even when both strategies are given, so a matrix without rows fails
// here first. A given strategy's length is not compared with the matrix.
GameState start_state(Matrix a, const std::optional<Vector>& x0, const std::optional<Vector>& y0) {
  GameState state = game_state_from_matrix(std::move(a));
  if (x0) state.x = project_strategy(*x0);
  if (y0) state.y = project_strategy(*y0);
  return state;
}

namespace {

template <class Dynamic>
LeanRun lean(GameState& state, Dynamic& dynamic, std::uint64_t max_steps, double threshold,
             RecordMode record, StopCheck stop) {
  LeanRun out;
  // This stays in place only when no step is taken, since record_gap overwrites it after each one.
  out.gap = std::numeric_limits<double>::quiet_NaN();
  // The recorder writes through a reference into `out`, so all but the step count is filled in
  // while the loop runs. If a step throws, `out` is lost, though state and dynamic keep their
  // changes.
  LeanRecorder recorder(out, state, max_steps, record);
  out.steps = run_steps(recorder, state, dynamic, max_steps, threshold, stop);
  return out;
}

}  // namespace

LeanRun run_lean(GameState& state, AnyDynamic& dynamic, std::uint64_t max_steps,
                 double threshold, RecordMode record, StopCheck stop) {
  return lean(state, dynamic, max_steps, threshold, record, stop);
}

LeanRun run_lean(GameState& state, Optimizer& optimizer, std::uint64_t max_steps,
                 double threshold, RecordMode record, StopCheck stop) {
  return lean(state, optimizer, max_steps, threshold, record, stop);
}

}  // namespace kestrane::lab
