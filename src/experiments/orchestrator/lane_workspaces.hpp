// experiments/orchestrator/lane_workspaces.hpp: the lanes of one call, built once per stretch in flight and lent to stretch after stretch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "experiments/orchestrator/sample_lanes.hpp"

namespace kestrane {

/* The pool hands each worker many stretches of a call, and building lanes
 * for each costs a dozen allocations and, with gap histories, two buffers
 * of num_steps x kSampleLanes doubles. So a call keeps the lanes it has
 * built: a stretch borrows lanes, restarted for its dynamic, and hands them
 * back when it ends, and the next stretch (on whichever thread) takes them
 * again. A call builds no more lanes than it runs stretches at once (one
 * per worker, or the calling thread alone), and they go, their large
 * buffers to the block cache, when the call returns. Nothing outlives the
 * call: no thread keeps lanes between calls, and a forked child, whose
 * pool starts afresh, inherits none in use. */
class LaneWorkspaces {
 public:
  /// Lanes for r x c games, num_steps steps, run with `options`.
  LaneWorkspaces(std::size_t rows, std::size_t cols, std::uint64_t num_steps,
                 LaneRunOptions options) noexcept;
  LaneWorkspaces(const LaneWorkspaces&) = delete;
  LaneWorkspaces& operator=(const LaneWorkspaces&) = delete;

  /// Lanes lent to one stretch; they go back to the shelf with the loan.
  class Loan {
   public:
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { shelf_.give_back(lanes_); }
    SampleLanes& operator*() const noexcept { return *lanes_; }
    SampleLanes* operator->() const noexcept { return lanes_; }

   private:
    friend class LaneWorkspaces;
    Loan(LaneWorkspaces& shelf, SampleLanes& lanes) noexcept : shelf_(shelf), lanes_(&lanes) {}
    LaneWorkspaces& shelf_;
    SampleLanes* lanes_;
  };

  /// Lanes as new ones made for `dynamic` (which lanes_fit accepts at this
  /// shape and budget): idle ones restarted, or else new ones.
  Loan borrow(const AnyDynamic& dynamic);

  /// Lanes built so far, for tests.
  std::size_t built() const;

 private:
  void give_back(SampleLanes* lanes) noexcept;

  std::size_t rows_;
  std::size_t cols_;
  std::uint64_t num_steps_;
  LaneRunOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SampleLanes>> owned_;  // every lanes built, lent or idle
  std::vector<SampleLanes*> idle_;                   // room for all of owned_ is reserved
};

}  // namespace kestrane
