// math/exact_exp.cpp: the start-up comparison with the library, and the array form.
#include "math/exact_exp.hpp"

#include <cmath>
#include <cstring>

namespace kestrane {

namespace {

#if defined(__x86_64__)

/* exp(x - shift) of the `left` entries x at p (eight at the most) through
 * the lanes. The lanes the vector form keeps get their result; the marked
 * ones get the difference, and their addresses are appended to `deferred`
 * by a compressing store, with no branch, so that the library is called for
 * them after the loop. Lanes past `left` read and write nothing. */
[[gnu::target("avx512f"), gnu::always_inline]] inline void exp_eight(double* p, std::size_t left,
                                                                      __m512d shift,
                                                                      std::intptr_t* deferred,
                                                                      std::size_t& count) noexcept {
  const auto active = static_cast<__mmask8>(left >= 8 ? 0xff : (1u << left) - 1u);
  const __m512d x = _mm512_sub_pd(_mm512_maskz_loadu_pd(active, p), shift);
  __m512d result;
  const __mmask8 marked = exp_lanes_or_mark(x, &result) & active;
  _mm512_mask_storeu_pd(p, active, _mm512_mask_blend_pd(marked, result, x));
  const __m512i addresses = _mm512_add_epi64(_mm512_set1_epi64(reinterpret_cast<std::intptr_t>(p)),
                                             _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0));
  _mm512_mask_compressstoreu_epi64(deferred + count, marked, addresses);
  count += static_cast<std::size_t>(__builtin_popcount(marked));
}

/* Both arrays in stretches of kStretch entries each, a vector of one beside
 * a vector of the other, so that their chains overlap; then the library for
 * the deferred entries of the stretch. */
[[gnu::target("avx512f")]] void lanes_exp_in_place(ExpArray a, ExpArray b) noexcept {
  constexpr std::size_t kStretch = 256;
  std::intptr_t deferred[2 * kStretch];
  const __m512d shift_a = _mm512_set1_pd(a.shift);
  const __m512d shift_b = _mm512_set1_pd(b.shift);
  const std::size_t n = a.n > b.n ? a.n : b.n;
  for (std::size_t start = 0; start < n; start += kStretch) {
    const std::size_t end = n - start < kStretch ? n : start + kStretch;
    std::size_t count = 0;
    for (std::size_t i = start; i < end; i += 8) {
      if (i < a.n) exp_eight(a.v + i, a.n - i, shift_a, deferred, count);
      if (i < b.n) exp_eight(b.v + i, b.n - i, shift_b, deferred, count);
    }
    for (std::size_t k = 0; k < count; ++k) {
      double& x = *reinterpret_cast<double*>(deferred[k]);
      x = library_exp(x);
    }
  }
}

/// The next value of a 64-bit counter-based generator (splitmix64).
std::uint64_t mix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

/* The start-up comparison: a fixed sample of 2^14 arguments spread over the
 * whole range, where the results are subnormal, and near zero, every lane
 * the vector form keeps compared with the library bit for bit. */
[[gnu::target("avx512f")]] bool lanes_agree_with_library() noexcept {
  std::uint64_t state = 0x6b657374726e65;
  constexpr std::size_t kSample = std::size_t{1} << 14;
  for (std::size_t i = 0; i < kSample; i += 8) {
    alignas(64) double in[8];
    for (double& x : in) {
      const double unit = static_cast<double>(mix(state) >> 11) * 0x1p-53;
      // Half over the whole range, a quarter where the results are
      // subnormal, a quarter of small magnitude.
      x = (i & 8) != 0    ? -707.0 + 1414.0 * unit
          : (i & 16) != 0 ? -750.0 + 43.0 * unit
                          : std::ldexp(unit - 0.5, -static_cast<int>(i % 60));
    }
    __m512d result;
    const auto marked = static_cast<unsigned>(exp_lanes_or_mark(_mm512_load_pd(in), &result));
    alignas(64) double out[8];
    _mm512_store_pd(out, result);
    for (unsigned l = 0; l < 8; ++l) {
      if ((marked >> l) & 1) continue;
      const double expected = std::exp(in[l]);
      if (std::memcmp(&expected, &out[l], sizeof expected) != 0) return false;
    }
  }
  return true;
}

#endif

}  // namespace

namespace {
bool vector_form_agrees() noexcept {
#if defined(__x86_64__)
  return offered_cpu_path() == CpuPath::avx512 && lanes_agree_with_library();
#else
  return false;
#endif
}
}  // namespace

// Made at start-up; the table it reads (math/exp_table.cpp) is constant.
const bool detail::agrees_with_library = vector_form_agrees();

void vector_exp_in_place(ExpArray a, ExpArray b) noexcept {
#if defined(__x86_64__)
  if (exact_exp_vectorised()) {
    lanes_exp_in_place(a, b);
    return;
  }
#endif
  library_exp_in_place(a);
  library_exp_in_place(b);
}

}  // namespace kestrane
