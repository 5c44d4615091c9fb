// bench/products_bench.cpp: nanoseconds per call of each product kernel, at a few game sizes.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "math/cpu_features.hpp"
#include "math/matrix_products.hpp"

/* Times every kernel the machine offers on square games. Run it as well with
 * GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA, which makes glibc pick its
 * software fma (and its exp without FMA), to see the portable kernel on an
 * x86-64 CPU without fused multiply-add. */
namespace {

using Kernel = void (*)(const double*, std::size_t, std::size_t, const double*, const double*,
                        double*, double*);

double ns_per_call(Kernel kernel, std::size_t n) {
  std::vector<double> a(n * n), x(n, 1.0 / static_cast<double>(n)), y(x), gx(n), gy(n);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = std::sin(static_cast<double>(k));
  const std::size_t calls = 2 + 20'000'000 / (n * n);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < calls; ++k) {
    kernel(a.data(), n, n, x.data(), y.data(), gx.data(), gy.data());
    y[k % n] = gx[0] * 1e-3 + 0.5 / static_cast<double>(n);  // a dependence between calls
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(calls);
}

}  // namespace

int main() {
  struct Named {
    const char* name;
    Kernel kernel;
    kestrane::CpuPath needs;
  };
  const Named kernels[] = {
      {"reference (std::fma)", kestrane::reference_matrix_products, kestrane::CpuPath::baseline},
#if defined(__x86_64__)
      {"avx2_fma", kestrane::avx2_matrix_products, kestrane::CpuPath::avx2_fma},
      {"avx512", kestrane::avx512_matrix_products, kestrane::CpuPath::avx512},
#endif
  };
  for (const std::size_t n : {16u, 20u, 64u, 300u}) {
    for (const Named& k : kernels) {
      if (k.needs > kestrane::offered_cpu_path()) continue;
      std::printf("%4zu x %-4zu %-22s %12.1f ns\n", n, n, k.name, ns_per_call(k.kernel, n));
    }
  }
  return 0;
}
