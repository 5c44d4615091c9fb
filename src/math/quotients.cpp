// math/quotients.cpp: the vector quotients by path.
#include "math/quotients.hpp"

#include "math/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrane {

namespace {

#if defined(__x86_64__)
/// Four entries at a time, the last two or three through the pairs.
[[gnu::target("avx2")]] void divide_then_multiply_quads(double* v, std::size_t n, double s,
                                                        const double* times,
                                                        double* out) noexcept {
  const __m256d divisor = _mm256_set1_pd(s);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // The unaligned loads and stores matter: a double pointer promises only 8-byte alignment, not
    // the 32 an aligned load needs.
    const __m256d quotient = _mm256_div_pd(_mm256_loadu_pd(v + i), divisor);
    _mm256_storeu_pd(v + i, quotient);
    if (times != nullptr) {
      _mm256_storeu_pd(out + i, _mm256_mul_pd(quotient, _mm256_loadu_pd(times + i)));
    }
  }
  // With n = 7 the loop stops at i = 4 and passes on 3 entries, one pair and one single. A null
  // `times` is passed on as null, not offset, since the pairs test it to skip the products.
  divide_then_multiply_pairs<0>(v + i, n - i, s, times != nullptr ? times + i : nullptr,
                                times != nullptr ? out + i : nullptr);
}
#endif

}  // namespace

void divide_then_multiply_widest(double* v, std::size_t n, double s, const double* times,
                                 double* out) noexcept {
#if defined(__x86_64__)
  // The path test keeps AVX2 instructions from a processor on the baseline path, where they could
  // fault; below four entries the quad loop would not run once.
  if (n >= 4 && cpu_path() != CpuPath::baseline) {
    divide_then_multiply_quads(v, n, s, times, out);
    return;
  }
#endif
  divide_then_multiply_pairs<0>(v, n, s, times, out);
}

}  // namespace kestrane
