// tests/cpp/bits/workload_hash.cpp: prints the hashes of the fixed workload and of the library's exp.
#include <cinttypes>
#include <cstdio>

#include <string>

#include "bits/workload.hpp"
#include "math/cpu_features.hpp"

/* Two lines, "workload <hex>" and "exp <hex>": builds, paths and machines
 * that give the same results print the same lines. The CPU path taken
 * (KESTRANE_CPU narrows it) goes to standard error. */
int main() {
  const std::string path(kestrane::cpu_path_name(kestrane::cpu_path()));
  std::fprintf(stderr, "cpu path %s\n", path.c_str());
  std::printf("workload %016" PRIx64 "\n", kestrane::workload_hash());
  std::printf("exp %016" PRIx64 "\n", kestrane::library_exp_hash());
  return 0;
}
