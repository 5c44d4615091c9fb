// experiments/orchestrator/sample_lanes.hpp: several perturbed games advanced in lockstep, one per lane of a vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "domain/structure/convergence_run.hpp"
#include "math/stop_check.hpp"
#include "optimizers/core/dynamic.hpp"
#include "optimizers/core/optimizer.hpp"

namespace kestrane {

/// Games advanced together: one per lane of a 512-bit vector, or of two
/// 256-bit ones (two parts of four) where the CPU has AVX2 but not AVX-512.
inline constexpr std::size_t kSampleLanes = 8;

/// Most rows a lane game may have. Each lane keeps a strategy, gradients and
/// working vectors per row, all of them short, and a lockstep step is cheap
/// only while they are.
inline constexpr std::size_t kMostLaneRows = 15;

/// Longest step budget the lanes take: each lane keeps its own gap history,
/// so a workspace holds kSampleLanes of them.
inline constexpr std::uint64_t kMostLaneSteps = std::uint64_t{1} << 17;

/// How lanes run: the convergence threshold (a lane stops at its first gap
/// below it) and whether each lane's gap history is kept (without it only
/// the last step of each lane is known, and the budget is unbounded).
struct LaneRunOptions {
  double threshold = kConvergenceThreshold;
  bool keep_gaps = true;
};

/* A study's games are independent, so a worker advances up to kSampleLanes
 * of them in lockstep, entry i of every game beside one another in a
 * vector: the arithmetic of all lanes issues together, the exponentials
 * included (the vector `exp` of math/exact_exp.hpp, which gives the C
 * library's bits and calls the library for the lanes it cannot vouch for).
 * Every lane computes what a
 * lone run of its game computes, operation for operation (the matrix
 * products as the small kernel sums them, the normalising sums in index
 * order, the exponents shifted by their maximum), so its gap history is
 * that of the lone run bit for bit.
 *
 * The lanes cover the ordinary course of a run only: finite gradients, every
 * simplex check passed, every projection found. At the first step where a
 * lane leaves it (a NaN or infinite gradient, a refused check or
 * projection), the lane is given up, and its game must be run again alone,
 * which then gives the lone run's own result or failure. A lane whose gap
 * falls below the convergence threshold freezes, its remaining gaps
 * repeating the converged one, as a lone run records them. */
class SampleLanes {
 public:
  /// Lanes for r x c games run with (a reset copy of) `dynamic` for
  /// num_steps steps. Only for games and optimizers that lanes_fit accepts.
  SampleLanes(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
              std::uint64_t num_steps, LaneRunOptions options = {});

  /// From the next run on, every lane starts from these strategies (r and c
  /// entries) instead of the uniform ones.
  void start_strategies(std::span<const double> x, std::span<const double> y);
  /// From the next run on, every lane starts from `optimizer`'s internal
  /// vectors as they are (not reset); same kind and step size as the one the
  /// lanes were made for, vectors that lanes_fit accepts. The baselines keep
  /// no internal vectors, and nothing changes for them.
  void start_internal(const AnyDynamic& dynamic);
  /// Makes the lanes as new ones made for `dynamic` at the same shape,
  /// budget and options (lanes_fit must accept it there): its kind and step
  /// sizes, uniform start strategies, its reset internal vectors, and every
  /// lane's game zero. The buffers are kept, so a worker can run unit after
  /// unit of a call without building lanes for each.
  void restart(const AnyDynamic& dynamic);
  ~SampleLanes();
  SampleLanes(const SampleLanes&) = delete;
  SampleLanes& operator=(const SampleLanes&) = delete;

  /// Puts the r x c row-major game `a` into `lane`, to start from the reset
  /// optimizer and uniform strategies at the next run.
  void load(std::size_t lane, const double* a) noexcept;

  /// Runs lanes 0 .. count - 1 until each has converged, been given up, or
  /// spent the budget. Throws Interrupted when `stop` answers true; it is
  /// asked after about as much work as a lone run does between questions.
  void run(std::size_t count, StopCheck stop);

  /// What a lane starts from besides the start strategies: a dynamic's
  /// step sizes and its internal vectors at the players' full lengths.
  struct GameStart {
    StepSizes eta;
    std::vector<double> u, v;
  };
  /// The start of `dynamic` as it stands (its internal vectors not reset),
  /// for r x c games; lanes_fit must accept the dynamic there.
  static GameStart start_of(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols);

  /// A game for run_refilled: its r x c entries, row-major, read at once
  /// when the game is loaded into a lane, and what the lane starts from
  /// (none: what the lanes were made or started for). The same kind as
  /// the lanes'. No entries: no game is left.
  struct RefillGame {
    RefillGame(const double* entries, const GameStart* game_start = nullptr) noexcept
        : a(entries), start(game_start) {}
    const double* a;
    const GameStart* start;
  };
  /// Where run_refilled finds game i.
  using GameSource = std::function<RefillGame(std::size_t game)>;
  /// Told that game i has ended in `lane` (below kRefilledLanes); until it returns, the lane's
  /// given_up, steps, last_gap, last_x, last_y and game describe that game.
  using GameEnd = std::function<void(std::size_t game, std::size_t lane)>;

  /// Runs games 0 .. count - 1, or up to the first that `source` has no
  /// entries for, with no gap history kept (keep_gaps off): a
  /// lane whose game ends (converged, given up, or budget spent) takes the
  /// next game at once, with its own step count, so that no lane idles
  /// while a slower one runs on. Games are loaded in index order and end in
  /// any order; each lane still computes its game's lone run. Throws
  /// Interrupted when `stop` answers true, and whatever `source` or `ended`
  /// throw.
  void run_refilled(std::size_t count, const GameSource& source, const GameEnd& ended,
                    StopCheck stop);

  /// After run: whether the lane was given up (its game must run alone).
  bool given_up(std::size_t lane) const noexcept;
  /// After run, for a lane not given up: its num_steps gaps (kept only with
  /// keep_gaps), valid until the next run.
  std::span<const double> gaps(std::size_t lane) const noexcept;
  /// After run, for a lane not given up: the steps it took (the converged
  /// one included), the last step's gap and the pair that step began with.
  std::uint64_t steps(std::size_t lane) const noexcept;
  double last_gap(std::size_t lane) const noexcept;
  std::span<const double> last_x(std::size_t lane) const noexcept;
  std::span<const double> last_y(std::size_t lane) const noexcept;
  /// The game loaded into `lane`, row-major, written into `out`.
  void game(std::size_t lane, double* out) const noexcept;

  struct State;

 private:
  /// The state that holds `lane`, and the lane's place in it.
  const State& holder(std::size_t lane) const noexcept;
  std::unique_ptr<State> state_;
  // A second group of lanes for run_refilled, stepped beside the first so
  // that the core has two independent chains of work in flight; absent
  // when gap histories are kept.
  std::unique_ptr<State> twin_;
};

/// Lanes run_refilled may report games in: two groups of kSampleLanes.
inline constexpr std::size_t kRefilledLanes = 2 * kSampleLanes;

/// Whether lanes can run these games: 1 to 15 columns (where a lone run uses
/// the small matrix-product kernel, whose sums the lanes reproduce), 1 to
/// kMostLaneRows rows, a budget of 1 to kMostLaneSteps steps (any
/// positive budget when no gap history is kept), and
/// optimizer vectors that fit their players (the player's length, or one
/// entry that a lone run repeats).
bool lanes_fit(const AnyDynamic& dynamic, std::size_t rows, std::size_t cols,
               std::uint64_t num_steps, bool keep_gaps = true) noexcept;

}  // namespace kestrane
