// experiments/lab/allocation.hpp: memory refused for a buffer whose size the caller chose, with the bytes it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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

/// Whether size_buffer makes the entries or only room for them.
enum class Sizing { resize, reserve };

/// `count` doubles in a container of doubles `buffer` (std::vector or
/// Vector), resized, or reserved with the values kept; AllocationRefused
/// when that is impossible, for a count beyond any address range too.
template <Sizing How = Sizing::resize, class Buffer>
void size_buffer(Buffer& buffer, std::uint64_t count, const char* what_for) {
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * sizeof(double);
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw AllocationRefused(bytes, what_for);
  }
  try {
    if constexpr (How == Sizing::reserve) {
      buffer.reserve(static_cast<std::size_t>(count));
    } else {
      buffer.resize(static_cast<std::size_t>(count));
    }
  } catch (const std::bad_alloc&) {
    throw AllocationRefused(bytes, what_for);
  }
}

}  // namespace kestrane::lab
