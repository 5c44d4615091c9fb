// math/cpu_features.hpp: the instruction-set path every vectorised kernel takes, read from the CPU once.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

namespace kestrane {

/* The paths, each a superset of the one before. Every path gives the same
 * bits: the wider ones only compute the baseline's operations faster.
 * - baseline: plain C++ (on x86-64 without fused multiply-add, std::fma is
 *   the C library's software one);
 * - avx2_fma: AVX2 with FMA (x86-64);
 * - avx512: AVX-512 F, DQ, VL and BW, with AVX2 and FMA (x86-64). */
enum class CpuPath : unsigned char { baseline, avx2_fma, avx512 };

/// "baseline", "avx2", "avx512": the names KESTRANE_CPU takes.
std::string_view cpu_path_name(CpuPath path) noexcept;
std::optional<CpuPath> parse_cpu_path(std::string_view name) noexcept;

/// The widest path on offer: the CPU's own (read once, always baseline off
/// x86-64), lowered to KESTRANE_CPU where that environment variable, read
/// once, names a narrower one. Another value is ignored.
CpuPath offered_cpu_path() noexcept;

namespace detail {
/// The active path, or kUnset before the first question.
inline constexpr unsigned char kUnset = 0xff;
extern std::atomic<unsigned char> active;
CpuPath first_active() noexcept;
}  // namespace detail

/// The path the kernels take now: offered_cpu_path unless capped. Cheap
/// enough to ask on every call of a kernel.
inline CpuPath cpu_path() noexcept {
  const unsigned char path = detail::active.load(std::memory_order_relaxed);
  return path != detail::kUnset ? static_cast<CpuPath>(path) : detail::first_active();
}

namespace detail {
extern std::atomic<unsigned char> careful;
bool first_careful() noexcept;
}  // namespace detail

/* Whether the careful forms of products and quotients with subnormal or
 * tiny operands (math/tiny_products.hpp and the kernels that use them) are
 * in use. They give the plain operations' bits from normal numbers, for
 * processors that take a microcode assist of tens of nanoseconds for each
 * multiplication, fused multiply-add or division with a subnormal operand
 * or result, as Intel's cores do. AMD's cores take none (a fused
 * multiply-add with a subnormal operand costs what any other does), and
 * there the plain operations, and no search for subnormal entries, are
 * faster. Read from the CPU's vendor once: off on AMD, on elsewhere.
 * Either way the results are the same bits. */
inline bool careful_subnormals() noexcept {
  const unsigned char on = detail::careful.load(std::memory_order_relaxed);
  return on != detail::kUnset ? on != 0 : detail::first_careful();
}

/// Turns the careful forms on or off, for tests and benchmarks that run
/// both on one machine; returns the setting before.
bool set_careful_subnormals(bool on) noexcept;

/// Makes `wanted` the active path, lowered to offered_cpu_path when it is
/// wider, and returns the path now active. For tests and benchmarks that run
/// a narrower path than the machine's; a computation in progress may see
/// the change between two calls of its kernels, which changes no bits.
CpuPath cap_cpu_path(CpuPath wanted) noexcept;

}  // namespace kestrane
