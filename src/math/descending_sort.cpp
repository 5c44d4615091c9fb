// math/descending_sort.cpp: the projection's descending sort, an insertion sort for short vectors and a coarse radix pre-sort for long ones.
#include "math/descending_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace kestrane {

namespace {

/// Up to this length an insertion sort beats the radix sort's counting; the
/// step loop projects vectors of a game's size, often two or three entries.
constexpr std::size_t kInsertionSortLimit = 24;

/// Radix sort digits: eight bits, three passes over the 24 bits of the key
/// that lead among the sorted values.
constexpr unsigned kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kPasses = 3;
constexpr unsigned kCoarseBits = kDigitBits * kPasses;

/// A key whose unsigned ascending order is the descending order of the
/// doubles (NaN aside): positive values have their magnitude bits flipped so
/// that a larger value gets a smaller key, and negative values, whose sign
/// bit puts them after every positive one, keep their bits so that a larger
/// magnitude sorts later. +0.0 sorts just before -0.0.
inline std::uint64_t descending_key(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto negative = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
  return bits ^ (~negative >> 1);
}

void insertion_sort_descending(double* first, double* last) noexcept {
  for (double* i = first + 1; i < last; ++i) {
    const double value = *i;
    double* j = i;
    while (j > first && *(j - 1) < value) {
      *j = *(j - 1);
      --j;
    }
    *j = value;
  }
}

/* The projection's bits must not depend on how the sort orders equal values,
 * or two sorts (or two machines) would give different strategies. A stable
 * sort would guarantee that; these sorts need not be stable, for this reason:
 * without NaN, elements that compare equal are equal values or a +0.0/-0.0
 * pair. The radix sort orders such a pair +0.0 first, the insertion sort
 * keeps their input order; neither matters: the running sum starts at +0.0
 * and so is never -0.0 (a sum is -0.0 only when both terms are), and adding
 * +0.0 or -0.0 to anything else gives the same bits, while the comparisons
 * cannot tell the two apart. Any descending order therefore gives the same
 * theta and the same result. */

/// Descending sort of the n NaN-free values at data, allocating nothing.
/* A full radix sort of 64-bit keys costs more passes than a comparison sort
 * of a few hundred values. Instead an LSD radix sort orders the values by a
 * coarse key, the 24 key bits from the highest bit in which any two values
 * differ, moving them between data and data + n (the caller's buffer holds
 * 2n). Values sharing a coarse key are then contiguous and each such run is
 * sorted by comparison; for spread values most runs hold one value. Returns
 * where the sorted values are. */
double* coarse_radix_sort_descending(double* data, std::size_t n) {
  const std::uint64_t first_key = descending_key(data[0]);
  std::uint64_t differing = 0;
  for (std::size_t i = 1; i < n; ++i) differing |= descending_key(data[i]) ^ first_key;
  if (differing == 0) return data;  // all equal bit patterns
  const auto top = static_cast<unsigned>(63 - std::countl_zero(differing));
  const unsigned shift = top + 1 > kCoarseBits ? top + 1 - kCoarseBits : 0;
  const auto coarse = [shift](double value) noexcept {
    return static_cast<std::uint32_t>((descending_key(value) >> shift) &
                                      ((std::uint64_t{1} << kCoarseBits) - 1));
  };
  const auto digit = [](std::uint32_t key, std::size_t pass) noexcept {
    return static_cast<std::size_t>((key >> (pass * kDigitBits)) & (kBuckets - 1));
  };

  std::uint32_t counts[kPasses][kBuckets] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = coarse(data[i]);
    for (std::size_t p = 0; p < kPasses; ++p) ++counts[p][digit(key, p)];
  }
  const std::uint32_t first_coarse = coarse(data[0]);
  double* from = data;
  double* to = data + n;
  for (std::size_t p = 0; p < kPasses; ++p) {
    std::uint32_t* count = counts[p];
    if (count[digit(first_coarse, p)] == n) continue;  // one digit for all
    std::uint32_t offset = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t here = count[b];
      count[b] = offset;
      offset += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double value = from[i];
      to[count[digit(coarse(value), p)]++] = value;
    }
    std::swap(from, to);
  }

  std::size_t run_start = 0;
  std::uint32_t run_key = coarse(from[0]);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint32_t key = i < n ? coarse(from[i]) : ~run_key;
    if (key == run_key) continue;
    const std::size_t length = i - run_start;
    if (length > kInsertionSortLimit) {
      std::sort(from + run_start, from + i, std::greater<double>());
    } else if (length > 1) {
      insertion_sort_descending(from + run_start, from + i);
    }
    run_start = i;
    run_key = key;
  }
  return from;
}

}  // namespace

std::size_t sort_room(std::size_t n) noexcept {
  return n <= kInsertionSortLimit ? n : 2 * n;
}

double* sort_descending(double* data, std::size_t n) {
  if (n <= kInsertionSortLimit) {
    insertion_sort_descending(data, data + n);
    return data;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(data, data + n, std::greater<double>());
    return data;
  }
  return coarse_radix_sort_descending(data, n);
}


}  // namespace kestrane
