// math/exact_exp.cpp: the start-up comparisons with the library, and the array form.
#include "math/exact_exp.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#if defined(__GLIBC__)
#include <dlfcn.h>
#endif

namespace kestrane {

namespace {

/// The next value of a 64-bit counter-based generator (splitmix64).
std::uint64_t mix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

/* The start-up comparison's fixed sample of 2^14 arguments, eight at a
 * time: half over the whole range, a quarter where the results are
 * subnormal, a quarter of small magnitude. */
struct SampleArguments {
  static constexpr std::size_t kSize = std::size_t{1} << 14;
  std::uint64_t state = 0x6b657374726e65;
  void next(std::size_t i, double (&in)[8]) noexcept {
    for (double& x : in) {
      const double unit = static_cast<double>(mix(state) >> 11) * 0x1p-53;
      x = (i & 8) != 0    ? -707.0 + 1414.0 * unit
          : (i & 16) != 0 ? -750.0 + 43.0 * unit
                          : std::ldexp(unit - 0.5, -static_cast<int>(i % 60));
    }
  }
};

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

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
[[gnu::target("avx512f")]] void lanes_exp_in_place(const ExpArray& a, const ExpArray& b) noexcept {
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

/// Whether every lane the vector form keeps (not in `marked`) holds the
/// library's bits.
bool kept_lanes_agree(const double (&in)[8], const double (&out)[8], unsigned marked) noexcept {
  for (unsigned l = 0; l < 8; ++l) {
    if ((marked >> l) & 1) continue;
    if (!same_bits(std::exp(in[l]), out[l])) return false;
  }
  return true;
}

/// The start-up comparison of one width, through its `marks`.
bool agrees_on_sample(unsigned (*marks)(const double*, double*)) noexcept {
  SampleArguments sample;
  for (std::size_t i = 0; i < SampleArguments::kSize; i += 8) {
    double in[8];
    sample.next(i, in);
    double out[8];
    if (!kept_lanes_agree(in, out, marks(in, out))) return false;
  }
  return true;
}

/* exp(x - shift) of the four entries at p through the four-lane form: the
 * lanes it keeps get their result, and the differences go to `difference`
 * for the lanes it marks, whose bits it returns, so that the library is
 * called for them after the stretch. AVX2 has no compressing store to
 * collect their addresses, but a bit set needs no branch either: which
 * lanes are marked changes from vector to vector, and a branch on it,
 * mispredicted, threw away the overlap of the vectors around it. */
[[gnu::target("avx2,fma"), gnu::always_inline]] inline std::uint64_t exp_four(
    double* p, __m256d shift, double* difference) noexcept {
  const __m256d x = _mm256_sub_pd(_mm256_loadu_pd(p), shift);
  __m256d result;
  const unsigned marked = exp_lanes_or_mark(x, &result);
  _mm256_storeu_pd(p, result);
  _mm256_storeu_pd(difference, x);
  return marked;
}

/// The last `left` (fewer than four) entries at p, the library called at
/// once for the lanes the four-lane form marks.
[[gnu::target("avx2,fma")]] void exp_last_few(double* p, std::size_t left,
                                              double shift) noexcept {
  alignas(32) double in[4] = {};
  for (std::size_t l = 0; l < left; ++l) in[l] = p[l] - shift;
  __m256d result;
  const unsigned marked = exp_lanes_or_mark(_mm256_load_pd(in), &result);
  alignas(32) double out[4];
  _mm256_store_pd(out, result);
  for (std::size_t l = 0; l < left; ++l) {
    p[l] = ((marked >> l) & 1u) != 0 ? library_exp(in[l]) : out[l];
  }
}

/* Both arrays in stretches of kStretch entries each, four at a time, a
 * vector of one beside a vector of the other, each stretch's marks one
 * word in a register; then the library for the marked entries of the
 * stretch, and the last few entries of each array. */
[[gnu::target("avx2,fma")]] void four_lanes_exp_in_place(const ExpArray& a,
                                                         const ExpArray& b) noexcept {
  constexpr std::size_t kStretch = 64;
  const __m256d shift_a = _mm256_set1_pd(a.shift);
  const __m256d shift_b = _mm256_set1_pd(b.shift);
  const std::size_t full_a = a.n - a.n % 4;
  const std::size_t full_b = b.n - b.n % 4;
  const std::size_t n = full_a > full_b ? full_a : full_b;
  for (std::size_t start = 0; start < n; start += kStretch) {
    const std::size_t end = n - start < kStretch ? n : start + kStretch;
    alignas(32) double difference_a[kStretch];
    alignas(32) double difference_b[kStretch];
    std::uint64_t marks_a = 0;
    std::uint64_t marks_b = 0;
    for (std::size_t i = start; i < end; i += 4) {
      const std::size_t at = i - start;
      if (i < full_a) marks_a |= exp_four(a.v + i, shift_a, difference_a + at) << at;
      if (i < full_b) marks_b |= exp_four(b.v + i, shift_b, difference_b + at) << at;
    }
    library_exp_for_marked(a.v + start, difference_a, marks_a);
    library_exp_for_marked(b.v + start, difference_b, marks_b);
  }
  if (full_a != a.n) exp_last_few(a.v + full_a, a.n - full_a, a.shift);
  if (full_b != b.n) exp_last_few(b.v + full_b, b.n - full_b, b.shift);
}

#endif

}  // namespace

#if defined(__x86_64__)
namespace {
/// The eight arguments at `in` by one call of one eight-lane form.
template <__mmask8 (*Form)(__m512d, __m512d*)>
[[gnu::target("avx512f")]] unsigned eight_lane_marks_by(const double* in, double* out) noexcept {
  __m512d result;
  const auto marked = static_cast<unsigned>(Form(_mm512_loadu_pd(in), &result));
  _mm512_storeu_pd(out, result);
  return marked;
}

[[gnu::target("avx512f")]] __mmask8 bounded_eight(__m512d x, __m512d* out) noexcept {
  return bounded_exp_or_mark(x, out);
}
[[gnu::target("avx512f")]] __mmask8 mirrored_eight(__m512d x, __m512d* out) noexcept {
  return mirrored_exp_or_mark(x, out);
}

/// The eight arguments at `in` by two calls of one four-lane form.
template <unsigned (*Form)(__m256d, __m256d*)>
[[gnu::target("avx2,fma")]] unsigned four_lane_marks_by(const double* in, double* out) noexcept {
  unsigned marked = 0;
  for (unsigned half = 0; half < 2; ++half) {
    __m256d result;
    marked |= Form(_mm256_loadu_pd(in + 4 * half), &result) << (4 * half);
    _mm256_storeu_pd(out + 4 * half, result);
  }
  return marked;
}

[[gnu::target("avx2,fma")]] unsigned bounded_four(__m256d x, __m256d* out) noexcept {
  return bounded_exp_or_mark(x, out);
}
[[gnu::target("avx2,fma")]] unsigned mirrored_four(__m256d x, __m256d* out) noexcept {
  return mirrored_exp_or_mark(x, out);
}
}  // namespace

[[gnu::target("avx512f")]] unsigned detail::eight_lane_marks(const double* in,
                                                             double* out) noexcept {
  return detail::eight_lanes_mirror_library.load(std::memory_order_relaxed)
             ? eight_lane_marks_by<mirrored_eight>(in, out)
             : eight_lane_marks_by<bounded_eight>(in, out);
}

[[gnu::target("avx2,fma")]] unsigned detail::four_lane_marks(const double* in,
                                                             double* out) noexcept {
  return detail::four_lanes_mirror_library.load(std::memory_order_relaxed)
             ? four_lane_marks_by<mirrored_four>(in, out)
             : four_lane_marks_by<bounded_four>(in, out);
}
#endif

namespace {
/// Whether the form `marks` of the width of `path` is on offer and gives
/// the library's bits.
bool vector_form_agrees(CpuPath path, unsigned (*marks)(const double*, double*)) noexcept {
  if (offered_cpu_path() < path) return false;
#if defined(__x86_64__)
  return agrees_on_sample(marks);
#else
  (void)marks;
  return false;
#endif
}

#if defined(__x86_64__)
constexpr auto kBoundedEight = eight_lane_marks_by<bounded_eight>;
constexpr auto kMirroredEight = eight_lane_marks_by<mirrored_eight>;
constexpr auto kBoundedFour = four_lane_marks_by<bounded_four>;
constexpr auto kMirroredFour = four_lane_marks_by<mirrored_four>;
#else
constexpr unsigned (*kBoundedEight)(const double*, double*) = nullptr;
constexpr auto kMirroredEight = kBoundedEight;
constexpr auto kBoundedFour = kBoundedEight;
constexpr auto kMirroredFour = kBoundedEight;
#endif

/// Which forms of one width matched the library at start-up.
struct WidthForms {
  bool bounded;
  bool mirrored;
  /// Whether the width takes the mirrored form when it is asked for (`on`)
  /// or not: only a form that matched the library may be chosen.
  bool mirror(bool on) const noexcept { return on ? mirrored : !bounded && mirrored; }
};

// Made at start-up, in this order; the table they read (math/exp_table.cpp)
// is constant.
const WidthForms eight_lane_forms{vector_form_agrees(CpuPath::avx512, kBoundedEight),
                                  vector_form_agrees(CpuPath::avx512, kMirroredEight)};
const WidthForms four_lane_forms{vector_form_agrees(CpuPath::avx2_fma, kBoundedFour),
                                 vector_form_agrees(CpuPath::avx2_fma, kMirroredFour)};
// The mirrored forms are asked for until set_mirrored_exp says otherwise.
std::atomic<bool> mirrored_asked{true};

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

/// Whether f gives std::exp's bits on the sample and on the edges of the
/// range: the points where results overflow or turn subnormal or zero,
/// infinities, NaN and zeros.
bool entry_agrees(ExpFunction f) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const double x : {0.0, -0.0, kInf, -kInf, std::nan(""), 709.782712893384, 709.7828, 710.0,
                         -708.3964, -708.4, -745.1332191, -745.14, -746.0, 0x1p-1074, 512.0,
                         -512.0}) {
    if (!same_bits(f(x), std::exp(x))) return false;
  }
  SampleArguments sample;
  for (std::size_t i = 0; i < SampleArguments::kSize; i += 8) {
    double in[8];
    sample.next(i, in);
    for (const double x : in) {
      if (!same_bits(f(x), std::exp(x))) return false;
    }
  }
  return true;
}

ExpFunction chosen_entry() noexcept {
  const ExpFunction unwrapped = unwrapped_exp();
  return unwrapped != nullptr && entry_agrees(unwrapped) ? unwrapped : detail::wrapped_library_exp;
}
}  // namespace

double detail::wrapped_library_exp(double x) noexcept { return std::exp(x); }

// Constant until start-up makes the choice below: a call before it takes
// std::exp, which gives the same bits.
std::atomic<ExpFunction> detail::library_exp_entry{detail::wrapped_library_exp};

namespace {
[[maybe_unused]] const bool entry_chosen =
    (detail::library_exp_entry.store(chosen_entry(), std::memory_order_relaxed), true);
}  // namespace

const bool detail::eight_lanes_agree_with_library =
    eight_lane_forms.bounded || eight_lane_forms.mirrored;
const bool detail::four_lanes_agree_with_library =
    four_lane_forms.bounded || four_lane_forms.mirrored;
std::atomic<bool> detail::eight_lanes_mirror_library{eight_lane_forms.mirror(true)};
std::atomic<bool> detail::four_lanes_mirror_library{four_lane_forms.mirror(true)};

bool set_mirrored_exp(bool on) noexcept {
  detail::eight_lanes_mirror_library.store(eight_lane_forms.mirror(on), std::memory_order_relaxed);
  detail::four_lanes_mirror_library.store(four_lane_forms.mirror(on), std::memory_order_relaxed);
  return mirrored_asked.exchange(on, std::memory_order_relaxed);
}

void vector_exp_in_place(const ExpArray& a, const ExpArray& b) noexcept {
#if defined(__x86_64__)
  if (exact_exp_vectorised()) {
    if (cpu_path() == CpuPath::avx512) {
      lanes_exp_in_place(a, b);
    } else {
      four_lanes_exp_in_place(a, b);
    }
    return;
  }
#endif
  library_exp_in_place(a);
  library_exp_in_place(b);
}

}  // namespace kestrane
