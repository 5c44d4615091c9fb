// experiments/lab/allocation.hpp: memory refused for a buffer whose size the caller chose, with the bytes it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace kestrane::lab {

/// std::bad_alloc that says how much was asked for and for what, so that
/// the caller learns which of its numbers was too large.
class AllocationRefused : public std::bad_alloc {
 public:
  AllocationRefused(unsigned __int128 bytes, const char* what_for);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// `count` doubles in a std::vector-like container `buffer`, resized (or
/// reserved when `reserve_only`); AllocationRefused when that is impossible.
template <class Buffer>
void size_buffer(Buffer& buffer, std::uint64_t count, const char* what_for,
                 bool reserve_only = false) {
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * sizeof(double);
  if (count > buffer.max_size()) throw AllocationRefused(bytes, what_for);
  try {
    if (reserve_only) {
      buffer.reserve(static_cast<std::size_t>(count));
    } else {
      buffer.resize(static_cast<std::size_t>(count));
    }
  } catch (const std::bad_alloc&) {
    throw AllocationRefused(bytes, what_for);
  }
}

}  // namespace kestrane::lab
