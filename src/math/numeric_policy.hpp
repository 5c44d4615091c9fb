// math/numeric_policy.hpp: the floating-point rules every computing file is built under.
#pragma once

/* Every product and sum is rounded as written: the build compiles each
 * target with -ffp-contract=off -fno-fast-math, placed after any flags a
 * user adds, so no flag can fuse a multiply and an add or reorder a sum;
 * fused multiply-adds appear only where the source asks for std::fma or an
 * fma intrinsic. */
#if defined(__FAST_MATH__)
#error "kestrane's results are exact only without -ffast-math"
#endif
