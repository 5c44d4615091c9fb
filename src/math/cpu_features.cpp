// math/cpu_features.cpp: the one reading of the CPU's features and of KESTRANE_CPU.
#include "math/cpu_features.hpp"

#include <cstdlib>

namespace kestrane {

namespace {

// Finds the widest instruction-set path the processor supports, lowers it to the environment's
// setting, and keeps the outcome in an atomic byte that the header's inline getters read. That
// byte and the one for careful subnormals start at kUnset, and a getter that sees this value calls
// in here to fill it. The setters overwrite the same bytes, so later reads see the override.
CpuPath machine_path() noexcept {
#if defined(__x86_64__)
  // __builtin_cpu_supports also asks the OS whether it saves the wide registers.
  __builtin_cpu_init();
  const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2_fma && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512bw");
  if (avx512) return CpuPath::avx512;
  if (avx2_fma) return CpuPath::avx2_fma;
#endif
  return CpuPath::baseline;
}

// Relies on the enumerators running from narrowest to widest: for avx512 and avx2_fma, 1 < 2 gives
// avx2_fma.
CpuPath narrower(CpuPath a, CpuPath b) noexcept { return b < a ? b : a; }

/// Whether the careful forms pay here: not on AMD's cores, which handle
/// subnormal operands at full speed.
bool careful_on_this_cpu() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return !__builtin_cpu_is("amd");
#else
  return true;
#endif
}

}  // namespace

std::string_view cpu_path_name(CpuPath path) noexcept {
  switch (path) {
    case CpuPath::avx512:
      return "avx512";
    case CpuPath::avx2_fma:
      return "avx2";
    case CpuPath::baseline:
      break;
  }
  return "baseline";
}

std::optional<CpuPath> parse_cpu_path(std::string_view name) noexcept {
  // A new path must join this list to be parsed. Matching is exact, so "avx2" is found but "AVX2"
  // gives nullopt.
  for (const CpuPath path : {CpuPath::baseline, CpuPath::avx2_fma, CpuPath::avx512}) {
    if (name == cpu_path_name(path)) return path;
  }
  return std::nullopt;
}

CpuPath offered_cpu_path() noexcept {
  static const CpuPath offered = [] {
    const CpuPath machine = machine_path();
    const char* setting = std::getenv("KESTRANE_CPU");
    const std::optional<CpuPath> wanted =
        setting != nullptr ? parse_cpu_path(setting) : std::nullopt;
    return wanted ? narrower(machine, *wanted) : machine;
  }();
  return offered;
}

namespace detail {

std::atomic<unsigned char> active{kUnset};

CpuPath first_active() noexcept {
  unsigned char expected = kUnset;
  // An exchange, not a store: if cap_cpu_path wrote after the caller's load, the exchange fails
  // and the reload returns that cap.
  active.compare_exchange_strong(expected, static_cast<unsigned char>(offered_cpu_path()),
                                 std::memory_order_relaxed);
  return static_cast<CpuPath>(active.load(std::memory_order_relaxed));
}

std::atomic<unsigned char> careful{kUnset};

bool first_careful() noexcept {
  unsigned char expected = kUnset;
  careful.compare_exchange_strong(expected, careful_on_this_cpu() ? 1 : 0,
                                  std::memory_order_relaxed);
  return careful.load(std::memory_order_relaxed) != 0;
}

}  // namespace detail

bool set_careful_subnormals(bool on) noexcept {
  // The getter resolves kUnset first, so the value returned is a real setting that can be passed
  // back to restore it.
  const bool before = careful_subnormals();
  detail::careful.store(on ? 1 : 0, std::memory_order_relaxed);
  return before;
}

CpuPath cap_cpu_path(CpuPath wanted) noexcept {
  // Measured against the offered path, not the active one, so a later call can lift an earlier
  // cap.
  const CpuPath path = narrower(offered_cpu_path(), wanted);
  detail::active.store(static_cast<unsigned char>(path), std::memory_order_relaxed);
  return path;
}

}  // namespace kestrane
