// domain/structure/game_state.cpp: building game states, the players' gradients and the duality gap.
#include "domain/structure/game_state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "math/failure.hpp"
#include "math/simplex_projection.hpp"
#include "optimizers/core/simplex_check.hpp"

namespace kestrane {

namespace {

Vector projected_or_throw(const Vector& v) {
  return value_or_fail(project_onto_simplex(v, 1.0));
}

Vector uniform_checked(std::size_t n, const char* context) {
  const double entry = 1.0 / static_cast<double>(n);
  return value_or_fail(check_simplex(Vector(n, entry)), context);
}

[[noreturn]] void throw_matmul_mismatch(std::size_t rows, std::size_t cols, bool transposed,
                                        std::size_t length) {
  const std::string matrix = transposed ? shape_text(cols, rows) : shape_text(rows, cols);
  throw Failure("operand shapes " + matrix + " and [" + std::to_string(length) +
                "] are not compatible for matrix multiplication");
}

/// Lanes of running sums in a dot product: enough independent additions to
/// fill the vector units, whose width the compiler picks per clone below.
constexpr std::size_t kLanes = 16;

/* Both products in one pass over the matrix, row by row in storage order:
 * grad_x[i] = row_i . y as kLanes strided running sums plus a sequential
 * tail, and grad_y accumulated as an axpy, grad_y += x_i * row_i, starting
 * from +0.0, then negated. Reading each row once halves the memory traffic
 * of two separate products.
 *
 * This is the portable kernel, for machines without AVX-512. The clones let
 * the compiler use the widest vectors the machine offers. Every lane's
 * arithmetic is fixed by the source, so all clones give the same bits;
 * fused multiply-adds are kept out for the same reason. */
[[gnu::target_clones("avx2", "default"), gnu::optimize("fp-contract=off")]]
void wide_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                          const double* __restrict x, const double* __restrict y,
                          double* __restrict gx, double* __restrict gy) {
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const double* __restrict row = a + i * c;
    const double xi = x[i];
    double acc[kLanes] = {};
    std::size_t j = 0;
    if (i != 0) {
      for (; j + kLanes <= c; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * y[j + l];
        for (std::size_t l = 0; l < kLanes; ++l) gy[j + l] += xi * row[j + l];
      }
    } else {
      for (; j + kLanes <= c; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += row[j + l] * y[j + l];
      }
    }
    double tail = 0.0;
    for (std::size_t t = j; t < c; ++t) tail += row[t] * y[t];
    if (i != 0) {
      for (std::size_t t = j; t < c; ++t) gy[t] += xi * row[t];
    }
    for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
      for (std::size_t l = 0; l < width; ++l) acc[l] += acc[l + width];
    }
    gx[i] = acc[0] + tail;
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

#if defined(__x86_64__)
/* The AVX-512 kernel: blocks of eight rows (then four, then single rows) per
 * pass over the columns, eight columns per vector, a last partial vector
 * masked.
 *
 * Both products use fused multiply-adds: grad_y forms each column sum row
 * after row from +0.0, one multiply-add per row, and grad_x sums each row in
 * eight lanes. The order and contraction of the sums inside the products are
 * free, so their last bits may differ from the portable kernel's. A block of
 * rows saves the loads and stores of grad_y between its rows. */
constexpr std::size_t kVectorWidth = 8;
/// All eight lanes. The zero-masking forms with this mask are the plain
/// instructions; they are used where the unmasked intrinsics trip a false
/// uninitialised-value warning in GCC 12's headers.
constexpr auto kAll = static_cast<__mmask8>(0xff);

/// gy[j .. j + 8) += x_q * row_q[j .. j + 8) for the B rows in turn, and each
/// row's lane sums d_q += row_q * y over the same columns; lanes outside m
/// are neither read nor written.
template <std::size_t B>
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_block_columns(
    const double* rows, std::size_t c, std::size_t j, __mmask8 m, const __m512d (&xs)[B],
    __m512d (&d)[B], const double* y, double* gy) {
  const __m512d yv = _mm512_maskz_loadu_pd(m, y + j);
  __m512d g = _mm512_maskz_loadu_pd(m, gy + j);
#pragma GCC unroll 16
  for (std::size_t q = 0; q < B; ++q) {
    __m512d v = _mm512_maskz_loadu_pd(m, rows + q * c + j);
    // Keeps v in a register: otherwise GCC reloads it for the second use,
    // and the doubled loads, not the arithmetic, bound the loop.
    asm("" : "+v"(v));
    d[q] = _mm512_fmadd_pd(v, yv, d[q]);
    g = _mm512_fmadd_pd(xs[q], v, g);
  }
  _mm512_mask_storeu_pd(gy + j, m, g);
}

/// Sum of the eight lanes (in any order: grad_x's order is free).
[[gnu::target("avx512f"), gnu::always_inline]] inline double avx512_lane_sum(__m512d v) {
  const __m256d half = _mm256_add_pd(_mm512_maskz_extractf64x4_pd(kAll, v, 0),
                                    _mm512_maskz_extractf64x4_pd(kAll, v, 1));
  const __m128d quarter =
      _mm_add_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
  return _mm_cvtsd_f64(_mm_add_sd(quarter, _mm_unpackhi_pd(quarter, quarter)));
}

/// Rows [i, i + B) of both products: full vectors unmasked (a masked store
/// on every vector costs far more), then the partial one masked.
template <std::size_t B>
[[gnu::target("avx512f"), gnu::always_inline]] inline void avx512_row_block(
    const double* a, std::size_t c, std::size_t i, const double* x, const double* y, double* gx,
    double* gy) {
  const double* rows = a + i * c;
  __m512d xs[B];
  __m512d d[B];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) {
    xs[q] = _mm512_set1_pd(x[i + q]);
    d[q] = _mm512_setzero_pd();
  }
  const std::size_t full = c - c % kVectorWidth;
  for (std::size_t j = 0; j < full; j += kVectorWidth) {
    avx512_block_columns<B>(rows, c, j, kAll, xs, d, y, gy);
  }
  if (full != c) {
    const auto tail = static_cast<__mmask8>((1u << (c - full)) - 1u);
    avx512_block_columns<B>(rows, c, full, tail, xs, d, y, gy);
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < B; ++q) gx[i + q] = avx512_lane_sum(d[q]);
}

[[gnu::target("avx512f")]]
void avx512_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                            const double* __restrict x, const double* __restrict y,
                            double* __restrict gx, double* __restrict gy) {
  std::fill(gy, gy + c, 0.0);
  std::size_t i = 0;
  for (; i + 8 <= r; i += 8) avx512_row_block<8>(a, c, i, x, y, gx, gy);
  if (i + 4 <= r) {
    avx512_row_block<4>(a, c, i, x, y, gx, gy);
    i += 4;
  }
  for (; i < r; ++i) avx512_row_block<1>(a, c, i, x, y, gx, gy);
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

bool has_avx512() noexcept {
  static const bool supported = __builtin_cpu_supports("avx512f") != 0;
  return supported;
}
#endif

/// The same products for rows shorter than kLanes, where every lane sum is
/// +0.0 and only the tail counts: the same bits without the dispatch and the
/// lane bookkeeping, which would dominate a small game's step.
inline void narrow_matrix_products(const double* __restrict a, std::size_t r, std::size_t c,
                                   const double* __restrict x, const double* __restrict y,
                                   double* __restrict gx, double* __restrict gy) noexcept {
  for (std::size_t j = 0; j < c; ++j) gy[j] = 0.0 + x[0] * a[j];
  for (std::size_t i = 0; i < r; ++i) {
    const double* row = a + i * c;
    double tail = 0.0;
    for (std::size_t j = 0; j < c; ++j) tail += row[j] * y[j];
    gx[i] = 0.0 + tail;
  }
  for (std::size_t i = 1; i < r; ++i) {
    const double* row = a + i * c;
    const double xi = x[i];
    for (std::size_t j = 0; j < c; ++j) gy[j] += xi * row[j];
  }
  for (std::size_t j = 0; j < c; ++j) gy[j] = -gy[j];
}

/// A key whose signed order is the IEEE 754 total order of the doubles:
/// negative values (sign bit set, NaNs included) have their magnitude bits
/// flipped so that a larger magnitude sorts lower.
inline std::int64_t total_order_key(double value) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double total_order_min(std::span<const double> v, const char* which) {
  if (v.empty()) throw Failure(std::string("duality gap of an empty gradient ") + which);
  // The smallest key, without a branch per entry; the key is its own
  // inverse, so it gives back the entry's exact bits (equal keys are equal
  // bit patterns, so which of several equal entries won does not matter).
  std::int64_t best_key = total_order_key(v[0]);
  for (std::size_t i = 1; i < v.size(); ++i) best_key = std::min(best_key, total_order_key(v[i]));
  return std::bit_cast<double>(
      best_key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(best_key >> 63) >> 1));
}

}  // namespace

GameState make_game_state(const Vector& x, const Vector& y, Matrix a) {
  Vector px = projected_or_throw(x);
  Vector py = projected_or_throw(y);
  return GameState{std::move(px), std::move(py), std::move(a)};
}

GameState game_state_from_matrix(Matrix a) {
  Vector x = uniform_checked(a.rows(), "unable to build x");
  Vector y = uniform_checked(a.cols(), "unable to build y");
  return GameState{std::move(x), std::move(y), std::move(a)};
}

void gradients(const GameState& state, Vector& grad_x, Vector& grad_y) {
  const std::size_t r = state.a.rows();
  const std::size_t c = state.a.cols();
  if (state.y.size() != c) throw_matmul_mismatch(r, c, false, state.y.size());
  if (state.x.size() != r) throw_matmul_mismatch(r, c, true, state.x.size());

  if (grad_x.size() != r) grad_x.resize_discarding(r);
  if (grad_y.size() != c) grad_y.resize_discarding(c);
  if (r == 0) {
    // No row to sum: every column of a^T . x is +0.0, negated to -0.0.
    std::fill(grad_y.begin(), grad_y.end(), -0.0);
    return;
  }
  if (c < kLanes) {
    narrow_matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                           grad_y.data());
    return;
  }
#if defined(__x86_64__)
  if (has_avx512()) {
    avx512_matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                           grad_y.data());
    return;
  }
#endif
  wide_matrix_products(state.a.data(), r, c, state.x.data(), state.y.data(), grad_x.data(),
                       grad_y.data());
}

double duality_gap(std::span<const double> grad_x, std::span<const double> grad_y) {
  const double min_y = total_order_min(grad_y, "grad_y");
  const double min_x = total_order_min(grad_x, "grad_x");
  return (-min_y) - min_x;
}

}  // namespace kestrane
