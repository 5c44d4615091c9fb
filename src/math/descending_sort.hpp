// math/descending_sort.hpp: the descending sort behind the simplex projection, allocating nothing.
#pragma once

#include <cstddef>

namespace kestrane {

/// Room sort_descending needs in its buffer for n values.
std::size_t sort_room(std::size_t n) noexcept;

/// Descending sort of the n NaN-free values at data, whose buffer holds
/// sort_room(n) values; returns where the sorted values are (data, or the
/// second half of the buffer). Up to 24 values an insertion sort; beyond, a
/// radix pre-sort by 24 leading key bits, runs of equal coarse keys finished
/// by comparison; lengths beyond the radix sort's 32-bit counts fall back to
/// std::sort. Equal values may come out in any order (+0.0 and -0.0 too).
double* sort_descending(double* data, std::size_t n);

}  // namespace kestrane
