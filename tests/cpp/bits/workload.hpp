// tests/cpp/bits/workload.hpp: a fixed set of runs and studies reduced to one hash of their bits.
#pragma once

#include <cstdint>

namespace kestrane {

/* Runs of the three dynamics on fixed games from 1 x 1 to 300 x 300 (every
 * product kernel, both forms of the exponential, the lanes where the
 * machine path takes them) and studies whose samples all play their base
 * game, every history entry and metric hashed by its bits, failures by
 * their message. Equal hashes mean equal results, bit for bit. */
std::uint64_t workload_hash();

/// A hash of std::exp over a fixed stream of arguments of every magnitude,
/// to tell a difference of the C library's exp from one of ours.
std::uint64_t library_exp_hash();

}  // namespace kestrane
