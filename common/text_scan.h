// The tests and copies that JSON text is read with a word or a block at a time: the escape flags
// of a word and of a vector block, and the overlapping word copy of short texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__SSE2__)
/// Bit i set exactly when byte i of the block is below 0x20, a quotation mark or a backslash.
[[gnu::always_inline]] inline unsigned escape_flags(__m128i block) {
    __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash))));
}
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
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

#if defined(__x86_64__)
/// The same flags for a 32-byte block; only for code that runs where AVX2 does.
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned escape_flags(__m256i block) {
    __m256i below_space = _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
    __m256i quote = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('"'));
    __m256i backslash = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(below_space, _mm256_or_si256(quote, backslash))));
}
#endif

/// Copies a text of up to 16 bytes with two overlapping loads and two overlapping stores that stay
/// inside the text and its copy (for 1 to 3 bytes: the first, middle and last byte), instead of a
/// library call or a byte loop; unless `refuse(first, second)` holds for the two words read, each
/// of whose bytes is a byte of the text or the letter 'a'. `destination()` is asked where to write
/// only once the words pass; when it answers null, nothing is written. False when refused. An
/// empty text passes and asks for nothing.
template <typename Refuse, typename Destination>
[[gnu::always_inline]] inline bool copy_short_text(const char *text, std::size_t length, Refuse refuse,
                                                   Destination destination) {
    if (length >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + length - 8, 8);
        if (refuse(head, tail))
            return false;
        if (char *out = destination()) {
            std::memcpy(out, &head, 8);
            std::memcpy(out + length - 8, &tail, 8);
        }
    } else if (length >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + length - 4, 4);
        const std::uint64_t both = head | (static_cast<std::uint64_t>(tail) << 32);
        if (refuse(both, both))
            return false;
        if (char *out = destination()) {
            std::memcpy(out, &head, 4);
            std::memcpy(out + length - 4, &tail, 4);
        }
    } else if (length > 0) {
        // Up to three bytes, the rest of the word filled with a letter that every test passes.
        const std::uint64_t word = static_cast<unsigned char>(text[0]) | (static_cast<unsigned char>(text[length / 2]) << 8)
                                   | (static_cast<std::uint64_t>(static_cast<unsigned char>(text[length - 1])) << 16)
                                   | 0x6161616161000000ULL;
        if (refuse(word, word))
            return false;
        if (char *out = destination()) {
            out[0] = text[0];
            out[length / 2] = text[length / 2];
            out[length - 1] = text[length - 1];
        }
    }
    return true;
}

} // namespace dv
