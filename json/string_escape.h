// JSON strings from UTF-8 text: the escape scan at each block width and the string writers.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/output_buffer.h"
#include "common/text_scan.h"

namespace dv {

// The word scan finds the first flagged byte by counting trailing zero bits, and the short-text
// path shifts the header bytes out at the low end: both read bytes in little-endian order.
static_assert(std::endian::native == std::endian::little, "the string escape scan assumes a little-endian machine");

#if defined(__SSE2__)
// 16 bytes per step with SSE2 (part of the x86-64 baseline): one exact flag bit per byte.
#define DRAVIK_VECTOR_BLOCKS 1
constexpr std::size_t block_size = 16;
using BlockMask = unsigned;

/// Bit i set when byte i of the block at `text` needs an escape; the block is copied to `out`
/// (which must have room for it) on the way.
[[gnu::always_inline]] inline BlockMask copy_block(const char *text, char *out) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
    return escape_flags(block);
}
inline BlockMask block_escapes(const char *text) {
    char ignored[block_size];
    return copy_block(text, ignored);
}
[[gnu::always_inline]] inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }
inline BlockMask drop_flags(BlockMask mask, std::size_t bytes) { return mask >> bytes; }

// The text of a compact ASCII str follows its header inside the same allocation, so the 16 bytes
// that end where a short text ends can always be read.
static_assert(sizeof(PyASCIIObject) >= block_size);

/// Writes the text of a compact ASCII str of 1 to 16 bytes as a JSON string at `out` (room for
/// 18 bytes) when none of its bytes needs an escape, and returns the end; null, with the room
/// holding scratch, when one does. One block load and no branch on the length: the block ends
/// where the text ends, and the header bytes before the text are shifted out.
[[gnu::always_inline]] inline char *put_short_ascii(char *out, const char *text, std::size_t length) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - block_size));
    if (escape_flags(block) >> (block_size - length))
        return nullptr;
    unsigned __int128 bytes;
    std::memcpy(&bytes, &block, sizeof bytes);
    bytes >>= 8 * (block_size - length);
    out[0] = '"';
    std::memcpy(out + 1, &bytes, sizeof bytes);
    out[length + 1] = '"';
    return out + length + 2;
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
// 16 bytes per step with NEON (part of the AArch64 baseline), four exact flag bits per byte.
#define DRAVIK_VECTOR_BLOCKS 1
constexpr std::size_t block_size = 16;
using BlockMask = std::uint64_t;

/// Flags of the block at `text`, four bits per byte; the block is copied to `out` (which must
/// have room for it) on the way.
[[gnu::always_inline]] inline BlockMask copy_block(const char *text, char *out) {
    uint8x16_t block = vld1q_u8(reinterpret_cast<const std::uint8_t *>(text));
    vst1q_u8(reinterpret_cast<std::uint8_t *>(out), block);
    return escape_flags(block);
}
inline BlockMask block_escapes(const char *text) {
    return escape_flags(vld1q_u8(reinterpret_cast<const std::uint8_t *>(text)));
}
[[gnu::always_inline]] inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(__builtin_ctzll(mask)) / 4; }
inline BlockMask drop_flags(BlockMask mask, std::size_t bytes) { return mask >> (4 * bytes); }

// The text of a compact ASCII str follows its header inside the same allocation, so the 16 bytes
// that end where a short text ends can always be read.
static_assert(sizeof(PyASCIIObject) >= block_size);

/// Writes the text of a compact ASCII str of 1 to 16 bytes as a JSON string at `out` (room for
/// 18 bytes) when none of its bytes needs an escape, and returns the end; null, with the room
/// holding scratch, when one does. One block load and no branch on the length: the block ends
/// where the text ends, and a table lookup moves the text to the front, dropping the header
/// bytes before it.
[[gnu::always_inline]] inline char *put_short_ascii(char *out, const char *text, std::size_t length) {
    static constexpr std::uint8_t positions[block_size] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8x16_t block = vld1q_u8(reinterpret_cast<const std::uint8_t *>(text + length - block_size));
    if (escape_flags(block) >> (4 * (block_size - length)))
        return nullptr;
    // Indices past the block read as zero: scratch after the text.
    uint8x16_t from = vaddq_u8(vld1q_u8(positions), vdupq_n_u8(static_cast<std::uint8_t>(block_size - length)));
    out[0] = '"';
    vst1q_u8(reinterpret_cast<std::uint8_t *>(out + 1), vqtbl1q_u8(block, from));
    out[length + 1] = '"';
    return out + length + 2;
}
#else
// Portable: one 64-bit word per step; only the lowest flag of a word is certain.
constexpr std::size_t block_size = 8;
using BlockMask = std::uint64_t;

[[gnu::always_inline]] inline BlockMask copy_block(const char *text, char *out) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    std::memcpy(out, &word, 8);
    return escape_candidates(word);
}
inline BlockMask block_escapes(const char *text) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    return escape_candidates(word);
}
[[gnu::always_inline]] inline std::size_t first_flagged(BlockMask mask) { return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8; }
inline BlockMask drop_flags(BlockMask mask, std::size_t bytes) { return mask >> (8 * bytes); }
#endif

#if defined(__x86_64__)
#define DRAVIK_WIDE_BLOCKS 1
/// Bytes per step of the AVX2 string writer.
constexpr std::size_t wide_block_size = 32;
/// Whether this processor runs the AVX2 string writer; decided once when the module loads.
extern const bool has_wide_blocks;
#endif

/// Whether a text is long enough for the wide string writer, which runs out of line: below
/// that its call costs more than the wider blocks save.
[[gnu::always_inline]] inline bool long_text(std::size_t length) {
#if defined(DRAVIK_WIDE_BLOCKS)
    return length >= 4 * wide_block_size && has_wide_blocks;
#else
    (void)length;
    return false;
#endif
}

/// The UTF-8 form of a str: ASCII strings are read from their storage and other compact strings
/// from the UTF-8 copy the interpreter keeps once made, which is what `PyUnicode_AsUTF8AndSize`
/// hands out for them. Null with an exception pending for a str without a UTF-8 form.
[[gnu::always_inline]] inline const char *utf8_of(PyObject *str, Py_ssize_t &length) {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        length = PyUnicode_GET_LENGTH(str);
        return static_cast<const char *>(PyUnicode_DATA(str));
    }
    if (PyUnicode_IS_COMPACT(str)) {
        auto *compact = reinterpret_cast<PyCompactUnicodeObject *>(str);
        if (compact->utf8) {
            length = compact->utf8_length;
            return compact->utf8;
        }
    }
    return PyUnicode_AsUTF8AndSize(str, &length);
}

/// Copies a text shorter than a block to `out` when none of its bytes needs an escape; false,
/// with nothing written, when one may.
[[gnu::always_inline]] inline bool copy_short_clean(char *out, const char *text, std::size_t length) {
    return copy_short_text(
        text, length, [](std::uint64_t first, std::uint64_t second) { return (escape_candidates(first) | escape_candidates(second)) != 0; },
        [out] { return out; });
}

/// Writes `text` as a JSON string at `out` (room for length + 2) when none of its bytes needs an
/// escape, and returns the end. When one does it returns null, with the opening quote and the
/// first `clean` bytes of the text in place (the room after them holds scratch). A nonzero flag
/// mask always means a real escape, so a clean text is decided without a byte loop.
[[gnu::always_inline]] inline char *put_clean_string(char *out, const char *text, std::size_t length,
                                                     std::size_t &clean) {
    *out++ = '"';
    if (length < block_size) {
        if (!copy_short_clean(out, text, length)) {
            clean = 0;
            return nullptr;
        }
    } else {
        std::size_t i = 0;
        for (; i + block_size <= length; i += block_size) {
            if (BlockMask mask = copy_block(text + i, out + i)) {
                clean = i + first_flagged(mask);
                return nullptr;
            }
        }
        // The tail as the text's last block, overlapping bytes already copied.
        if (i != length) {
            if (BlockMask mask = copy_block(text + length - block_size, out + length - block_size)) {
                clean = length - block_size + first_flagged(mask);
                return nullptr;
            }
        }
    }
    out[length] = '"';
    return out + length + 1;
}

/// Appends the rest of a JSON string whose opening quote and first `start` bytes of text the
/// buffer already holds: the remaining bytes, escaped, and the closing quote. False, with
/// MemoryError set, only when the buffer cannot grow.
bool write_string_rest(const char *text, std::size_t length, std::size_t start, OutputBuffer &buffer);

/// Appends `length` bytes of UTF-8 text as a JSON string, quotes included; false, with
/// MemoryError set, only when the buffer cannot grow.
inline bool write_string(const char *text, std::size_t length, OutputBuffer &buffer) {
    return buffer.put('"') && write_string_rest(text, length, 0, buffer);
}

/// Writes a str's UTF-8 form as a JSON string. False with a Python exception set (a str without
/// a UTF-8 form, or a buffer that cannot grow).
bool write_str_object(PyObject *str, OutputBuffer &buffer);

} // namespace dv
