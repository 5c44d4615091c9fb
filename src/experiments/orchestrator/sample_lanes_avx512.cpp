// experiments/orchestrator/sample_lanes_avx512.cpp: the lanes' driver compiled for AVX-512.
#define KESTRANE_LANE_TARGET avx512
#include "experiments/orchestrator/lane_driver.hpp"
