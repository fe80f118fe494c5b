// The processor features the block code of both engines is built for, decided in this one place:
// the intrinsic headers, and each feature as a macro (for the code that names vector types, which
// exist only where the feature does) and as a constexpr flag (for every other choice).
#pragma once

#if defined(__SSE2__)
#define DRAVIK_SSE2 1
#include <emmintrin.h>
#else
#define DRAVIK_SSE2 0
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
#define DRAVIK_NEON 1
#include <arm_neon.h>
#else
#define DRAVIK_NEON 0
#endif

// On x86-64 the AVX2 code is compiled beside the baseline's, each function carrying its target,
// and runs only where the processor has it (told once when the module loads).
#if defined(__x86_64__)
#define DRAVIK_AVX2_BESIDE 1
#include <immintrin.h>
#else
#define DRAVIK_AVX2_BESIDE 0
#endif

namespace dv::simd {

/// 16-byte blocks with SSE2 (part of the x86-64 baseline).
constexpr bool sse2 = DRAVIK_SSE2;
/// 16-byte blocks with NEON (part of the arm64 baseline).
constexpr bool neon = DRAVIK_NEON;
/// 32-byte AVX2 code built beside the baseline, chosen at run time.
constexpr bool avx2_beside = DRAVIK_AVX2_BESIDE;
/// 16-byte blocks of either kind; the portable word-at-a-time code otherwise.
constexpr bool vector_blocks = sse2 || neon;

} // namespace dv::simd
