// experiments/orchestrator/lane_state.hpp: the lane vector type, its storage, and the state and job every lane target's driver shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "experiments/orchestrator/sample_lanes.hpp"
#include "math/array.hpp"
#include "math/block_cache.hpp"

/* Nothing here is compiled for a vector target: the state is built, loaded
 * and read by plain code, and only the drivers (lane_driver.hpp, one per
 * target) compute on it. */

namespace kestrane::detail {

/// Alignment of lane storage: a cache line, a whole vector of either
/// target, which their aligned loads and stores assume.
inline constexpr std::size_t kLaneAlignmentBytes = 64;
inline constexpr std::align_val_t kLaneAlignment{kLaneAlignmentBytes};

/// How a LaneArray's entries start: all +0.0, or unspecified, for working
/// buffers that every use writes before it reads.
enum class LaneStart { zeroed, unset };

/// Gives a LaneArray's storage back where it came from.
struct LaneStorageRelease {
  bool cached = false;  // a block of the block cache, else aligned operator new
  void operator()(double* p) const noexcept {
    if (cached) {
      release_block(p);
    } else {
      ::operator delete(p, kLaneAlignment);
    }
  }
};

using LaneStorage = std::unique_ptr<double[], LaneStorageRelease>;

/// Storage for n doubles aligned for a whole vector, its entries
/// unspecified. Arrays of kCachedBlockBytes and more (the gap histories)
/// come from the block cache, where a freed history waits for the next
/// one instead of going back to the system; such blocks are mappings of
/// their own whose storage starts a cache line in, so a vector's alignment
/// holds, and is checked: a block without it (where the cache takes large
/// blocks from malloc) goes back, and operator new serves.
inline LaneStorage lane_storage(std::size_t n) {
  const std::size_t bytes = n * sizeof(double);
  if (bytes >= kCachedBlockBytes) {
    double* block = acquire_block(n, false);
    if (block == nullptr) throw std::bad_alloc();
    if (reinterpret_cast<std::uintptr_t>(block) % kLaneAlignmentBytes == 0) {
      return LaneStorage(block, LaneStorageRelease{true});
    }
    release_block(block);
  }
  return LaneStorage(static_cast<double*>(::operator new(bytes, kLaneAlignment)),
                     LaneStorageRelease{false});
}

/* n entries of `width` lanes each (entry i's lane l at i * width + l), in
 * storage aligned for a whole vector, so that a target whose vector holds
 * `width` doubles reads entry i as vector i. Not a std::vector: the
 * storage asks for the vector's alignment itself. Nothing is written at
 * construction unless zeros are asked for: a gap history of 2^17 steps is
 * 8 MiB, every entry of which a run writes before it reads it. */
class LaneArray {
 public:
  LaneArray(std::size_t n, std::size_t width, LaneStart start = LaneStart::zeroed)
      : data_(lane_storage(n * width)), size_(n), width_(width) {
    if (start == LaneStart::zeroed) fill_zero();
  }

  double* data() noexcept { return data_.get(); }
  const double* data() const noexcept { return data_.get(); }
  /// Entries (vectors), not doubles.
  std::size_t size() const noexcept { return size_; }
  double& at(std::size_t i, std::size_t lane) noexcept { return data_[i * width_ + lane]; }
  double at(std::size_t i, std::size_t lane) const noexcept { return data_[i * width_ + lane]; }
  void fill_zero() noexcept { std::fill_n(data_.get(), size_ * width_, 0.0); }
  /// Exchanges the storage of two arrays of the same length and width,
  /// which then stay as they are.
  void swap(LaneArray& other) noexcept { data_.swap(other.data_); }

 private:
  LaneStorage data_;
  std::size_t size_;
  std::size_t width_;
};

/* The buffers of one part of a group's lanes: a group's kSampleLanes games
 * sit in parts of as many lanes as the target's vector holds (one part of
 * eight with AVX-512, two of four with AVX2), each part a lockstep chain of
 * its own. Game l of the group is lane l % width of part l / width. */
struct LanePart {
  LaneArray a;           // rows x cols, row-major
  LaneArray x, y;        // strategies
  LaneArray u, v;        // internal vectors (hats or gradient sums), full length
  LaneArray gx, gy;      // gradients
  LaneArray wx, wy;      // weights, scaled gradients
  LaneArray next_u, next_v, next_x, next_y;
  LaneArray diff, sorted;  // the projection's working vectors
  LaneArray step_gaps;     // num_steps entries: step k's gaps in entry k
  LaneArray half_gx, half_gy;  // the gradients at an extra-gradient step's half point
  LaneArray eta;               // each lane's step sizes: the row player's, then the column's
};

enum class LaneKind { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

/// Whether a kind carries internal vectors (u, v) from step to step: the
/// optimistic ones do; the baselines (BaselineRecord, in
/// optimizers/core/baseline_update.hpp) do not, their steps depending on
/// the pair alone.
constexpr bool keeps_internal_vectors(LaneKind kind) noexcept {
  return kind == LaneKind::ogda || kind == LaneKind::mirror || kind == LaneKind::leader;
}

}  // namespace kestrane::detail

namespace kestrane {

struct SampleLanes::State {
  detail::LaneKind kind;
  std::size_t rows;
  std::size_t cols;
  std::uint64_t num_steps;
  double threshold;  // a lane converges at its first gap below this
  bool keep_gaps;    // whether the gap histories are recorded
  // Where every lane starts: the strategies, and the step sizes and
  // internal vectors of a game that brings none of its own.
  std::vector<double> start_x, start_y;
  SampleLanes::GameStart start;
  std::size_t width;                     // lanes per part: the target's vector
  std::vector<detail::LanePart> parts;   // kSampleLanes / width of them
  Vector gaps;                           // lane l's history in entries l * num_steps on
  bool given_up[kSampleLanes] = {};
  std::uint64_t last[kSampleLanes] = {};  // a lane's last recorded step
  double last_gap[kSampleLanes] = {};     // its gap
  std::vector<double> last_x, last_y;     // lane l's pair at that step's start, l * rows on

  /// The part that holds game `lane`, and the game's lane in it.
  detail::LanePart& part_of(std::size_t lane) noexcept { return parts[lane / width]; }
  const detail::LanePart& part_of(std::size_t lane) const noexcept { return parts[lane / width]; }
  std::size_t slot_of(std::size_t lane) const noexcept { return lane % width; }
};

namespace detail {

/// What a call to the lanes runs: `count` games, either loaded beforehand
/// (no source: one lockstep group) or drawn from `source` as lanes free up.
struct LaneJob {
  std::size_t count;
  StopCheck stop;
  const SampleLanes::GameSource* source = nullptr;
  const SampleLanes::GameEnd* ended = nullptr;
  SampleLanes::State* twin = nullptr;  // a second group for the refilled loop, if any
};

/* The lanes' loop for the state's kind, one per lane target (the same
 * source, lane_driver.hpp, compiled for each): a state of width 8 (one
 * AVX-512 part) or of width 4 (two AVX2 parts). Each lane's arithmetic is
 * the same on both. */
namespace avx512 {
void run_any(SampleLanes::State& s, const LaneJob& job);
}
namespace avx2 {
void run_any(SampleLanes::State& s, const LaneJob& job);
}

}  // namespace detail

}  // namespace kestrane
