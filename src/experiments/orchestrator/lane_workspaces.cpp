// experiments/orchestrator/lane_workspaces.cpp: lending a call's lanes to its stretches.
#include "experiments/orchestrator/lane_workspaces.hpp"

#include <utility>

namespace kestrane {

LaneWorkspaces::LaneWorkspaces(std::size_t rows, std::size_t cols, std::uint64_t num_steps,
                               LaneRunOptions options) noexcept
    : rows_(rows), cols_(cols), num_steps_(num_steps), options_(options) {}

LaneWorkspaces::Loan LaneWorkspaces::borrow(const AnyDynamic& dynamic) {
  SampleLanes* idle = nullptr;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    }
  }
  if (idle != nullptr) {
    try {
      idle->restart(dynamic);
    } catch (...) {
      give_back(idle);  // restarted again when next borrowed
      throw;
    }
    return Loan(*this, *idle);
  }
  // Built outside the lock: a gap history is megabytes.
  auto made = std::make_unique<SampleLanes>(dynamic, rows_, cols_, num_steps_, options_);
  SampleLanes& lanes = *made;
  const std::lock_guard<std::mutex> guard(mutex_);
  // Room for every lanes built to be idle at once, so that giving back never allocates.
  idle_.reserve(owned_.size() + 1);
  owned_.push_back(std::move(made));
  return Loan(*this, lanes);
}

std::size_t LaneWorkspaces::built() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return owned_.size();
}

void LaneWorkspaces::give_back(SampleLanes* lanes) noexcept {
  const std::lock_guard<std::mutex> guard(mutex_);
  idle_.push_back(lanes);
}

}  // namespace kestrane
