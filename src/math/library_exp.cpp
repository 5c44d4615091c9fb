// math/library_exp.cpp: the function through which library_exp calls the C library's exp.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "math/exact_exp.hpp"

#if defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace kestrane {

double detail::wrapped_library_exp(double x) noexcept { return std::exp(x); }

namespace {

using ExpFunction = double (*)(double) noexcept;

/* glibc's exp is a wrapper around the function it also exports as
 * __exp_finite: it returns that function's result unchanged, and sets errno
 * where the result overflowed or underflowed. Nothing here reads errno, and
 * in a chain of dependent operations (a small game's step) each call costs
 * about 3 ns less without the wrapper, some 12 against 15.5 ns where it was
 * measured. Since glibc 2.31 the name is kept only as a compatibility
 * symbol, so it is looked up by its version: GLIBC_2.15 on x86-64, 2.17
 * where the architecture's first version is that. */
ExpFunction unwrapped_exp() noexcept {
#if defined(__GLIBC__)
  for (const char* version : {"GLIBC_2.15", "GLIBC_2.17"}) {
    if (void* found = dlvsym(RTLD_DEFAULT, "__exp_finite", version)) {
      return reinterpret_cast<ExpFunction>(found);
    }
  }
#endif
  return nullptr;
}

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

/* Whether f gives std::exp's bits on the edges of its range and on a fixed
 * sample of 2^14 arguments: a quarter over the whole finite range and past
 * it, a quarter where the results are subnormal, half of small magnitude. */
bool matches_library(ExpFunction f) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double edges[] = {0.0,      -0.0,     kInf,      -kInf,     std::nan(""), 709.782712893384,
                          709.7828, 710.0,    -708.3964, -708.4,    -745.1332191, -745.14,
                          -746.0,   0x1p-54,  -0x1p-54,  0x1p-1074, 512.0,        -512.0};
  for (const double x : edges) {
    if (!same_bits(f(x), std::exp(x))) return false;
  }
  for (std::size_t i = 0; i < (std::size_t{1} << 14); ++i) {
    // A Weyl sequence in [0, 1): i times the golden ratio, modulo 1.
    const double unit = std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0);
    const double x = i % 4 == 0   ? -760.0 + 1480.0 * unit
                     : i % 4 == 1 ? -750.0 + 43.0 * unit
                                  : std::ldexp(unit - 0.5, -static_cast<int>(i % 60));
    if (!same_bits(f(x), std::exp(x))) return false;
  }
  return true;
}

ExpFunction chosen_exp() noexcept {
  const ExpFunction unwrapped = unwrapped_exp();
  return unwrapped != nullptr && matches_library(unwrapped) ? unwrapped
                                                            : detail::wrapped_library_exp;
}

}  // namespace

// Constant until start-up makes the choice below: a call before it takes
// std::exp, which gives the same bits.
std::atomic<ExpFunction> detail::library_exp_entry{detail::wrapped_library_exp};

namespace {
[[maybe_unused]] const bool exp_entry_chosen =
    (detail::library_exp_entry.store(chosen_exp(), std::memory_order_relaxed), true);
}  // namespace

}  // namespace kestrane
