// experiments/orchestrator/lane_state.hpp: the lane vector type, its storage, and the state and job every lane target's driver shares.
#pragma once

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

/* One value per game. Written with GCC's vector extensions: every operator
 * acts lane by lane with the rounding of the scalar operator, and nothing
 * here is contracted into a fused multiply-add, so a lane's results are
 * those of the scalar code bit for bit. */
using Lanes = double __attribute__((vector_size(kSampleLanes * sizeof(double))));
using LaneMask = std::int64_t __attribute__((vector_size(kSampleLanes * sizeof(double))));

/// Alignment of a whole lane vector, which the AVX-512 loads and stores assume.
inline constexpr std::align_val_t kLaneAlignment{sizeof(Lanes)};

/// How a LaneArray's entries start: all +0.0, or unspecified, for working
/// buffers that every use writes before it reads.
enum class LaneStart { zeroed, unset };

/// Gives a LaneArray's storage back where it came from.
struct LaneStorageRelease {
  bool cached = false;  // a block of the block cache, else aligned operator new
  void operator()(Lanes* p) const noexcept {
    if (cached) {
      release_block(reinterpret_cast<double*>(p));
    } else {
      ::operator delete(p, kLaneAlignment);
    }
  }
};

using LaneStorage = std::unique_ptr<Lanes[], LaneStorageRelease>;

/// Storage for n lane vectors aligned for the whole vector, its entries
/// unspecified. Arrays of kCachedBlockBytes and more (the gap histories)
/// come from the block cache, where a freed history waits for the next
/// one instead of going back to the system; such blocks are mappings of
/// their own whose storage starts a cache line in, so a lane vector's
/// alignment holds, and is checked: a block without it (where the cache
/// takes large blocks from malloc) goes back, and operator new serves.
inline LaneStorage lane_storage(std::size_t n) {
  const std::size_t bytes = n * sizeof(Lanes);
  if (bytes >= kCachedBlockBytes) {
    double* block = acquire_block(n * kSampleLanes, false);
    if (block == nullptr) throw std::bad_alloc();
    if (reinterpret_cast<std::uintptr_t>(block) % sizeof(Lanes) == 0) {
      return LaneStorage(reinterpret_cast<Lanes*>(block), LaneStorageRelease{true});
    }
    release_block(block);
  }
  return LaneStorage(static_cast<Lanes*>(::operator new(bytes, kLaneAlignment)),
                     LaneStorageRelease{false});
}

/* n lane vectors in storage aligned for the whole vector. Not a
 * std::vector: the alignment GCC gives this vector type depends on the
 * target it is compiled for (16 bytes without AVX-512), so the storage asks
 * for the whole vector's alignment itself. Nothing is written at
 * construction unless zeros are asked for: a gap history of 2^17 steps is
 * 8 MiB, every entry of which a run writes before it reads it. */
class LaneArray {
 public:
  explicit LaneArray(std::size_t n, LaneStart start = LaneStart::zeroed)
      : data_(lane_storage(n)), size_(n) {
    if (start == LaneStart::zeroed) fill(Lanes{});
  }

  Lanes* data() noexcept { return data_.get(); }
  const Lanes* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  Lanes& operator[](std::size_t i) noexcept { return data_[i]; }
  const Lanes& operator[](std::size_t i) const noexcept { return data_[i]; }
  void fill(const Lanes& value) noexcept {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = value;
  }
  /// Exchanges the storage of two arrays of the same length.
  void swap(LaneArray& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }

 private:
  LaneStorage data_;
  std::size_t size_;
};

enum class LaneKind { ogda, mirror, leader, gda, mwu, extragradient, mirror_prox };

}  // namespace kestrane::detail

namespace kestrane {

struct SampleLanes::State {
  detail::LaneKind kind;
  double eta_x;  // the row player's step size
  double eta_y;  // the column player's
  std::size_t rows;
  std::size_t cols;
  std::uint64_t num_steps;
  double threshold;  // a lane converges at its first gap below this
  bool keep_gaps;    // whether the gap histories are recorded
  // Where every lane starts: the strategies and the internal vectors, full length.
  std::vector<double> start_x, start_y, start_u, start_v;
  detail::LaneArray a;           // rows x cols, row-major
  detail::LaneArray x, y;        // strategies
  detail::LaneArray u, v;        // internal vectors (hats or gradient sums), full length
  detail::LaneArray gx, gy;      // gradients
  detail::LaneArray wx, wy;      // weights, scaled gradients
  detail::LaneArray next_u, next_v, next_x, next_y;
  detail::LaneArray diff, sorted;  // the projection's working vectors
  detail::LaneArray step_gaps;            // num_steps x kSampleLanes: step k's gaps in vector k
  Vector gaps;                    // lane l's history in entries l * num_steps on
  bool given_up[kSampleLanes] = {};
  std::uint64_t last[kSampleLanes] = {};  // a lane's last recorded step
  double last_gap[kSampleLanes] = {};     // its gap
  std::vector<double> last_x, last_y;     // lane l's pair at that step's start, l * rows on
  detail::LaneArray half_gx, half_gy;  // the gradients at an extra-gradient step's half point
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
 * source, lane_driver.hpp, compiled for each): eight lanes in one AVX-512
 * register, or in two AVX2 registers. Each lane's arithmetic is the same
 * on both. */
namespace avx512 {
void run_any(SampleLanes::State& s, const LaneJob& job);
}
namespace avx2 {
void run_any(SampleLanes::State& s, const LaneJob& job);
}

}  // namespace detail

}  // namespace kestrane
