// The escape flags of the string writer: which bytes of a word or of a vector block a JSON
// string must escape.
#pragma once

#include <cstdint>

#include "common/simd.h"

namespace dv {

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

/// Non-zero when some byte of the word may be below 0x20, a quotation mark or a backslash. Every
/// such byte is flagged, and the lowest flagged byte is always a real one; bytes above it may be
/// false alarms. The three subtract-and-mask tests share their final mask: a byte at or above
/// 0x80 is never flagged.
[[gnu::always_inline]] inline std::uint64_t escape_candidates(std::uint64_t word) {
    std::uint64_t control = word - byte_ones * 0x20;
    std::uint64_t quote = (word ^ (byte_ones * 0x22)) - byte_ones;
    std::uint64_t backslash = (word ^ (byte_ones * 0x5C)) - byte_ones;
    return (control | quote | backslash) & ~word & byte_highs;
}

#if DRAVIK_SSE2
/// Bit i set exactly when byte i of the block is below 0x20, a quotation mark or a backslash.
[[gnu::always_inline]] inline unsigned escape_flags(__m128i block) {
    __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
}
#endif

#if DRAVIK_NEON
/// The same test with NEON, which has no byte mask move: one shift-narrow packs the compare result
/// into a 64-bit word, bits 4i to 4i+3 all set exactly when byte i is flagged.
[[gnu::always_inline]] inline std::uint64_t escape_flags(uint8x16_t block) {
    uint8x16_t below_space = vcltq_u8(block, vdupq_n_u8(0x20));
    uint8x16_t quote = vceqq_u8(block, vdupq_n_u8('"'));
    uint8x16_t backslash = vceqq_u8(block, vdupq_n_u8('\\'));
    uint8x16_t flags = vorrq_u8(below_space, vorrq_u8(quote, backslash));
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(flags), 4)), 0);
}
#endif

#if DRAVIK_AVX2_BESIDE
/// The same flags for a 32-byte block; only for code that runs where AVX2 does.
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned escape_flags(__m256i block) {
    __m256i below_space = _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
    __m256i quote = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('"'));
    __m256i backslash = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(below_space, _mm256_or_si256(quote, backslash))));
}
#endif

} // namespace dv
