// experiments/orchestrator/sample_lanes_avx2.cpp: the lanes' driver compiled for AVX2 with FMA.
#define KESTRANE_LANE_TARGET avx2
#include "experiments/orchestrator/lane_driver.hpp"
