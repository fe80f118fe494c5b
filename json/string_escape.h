// JSON strings from UTF-8 text: the escape scan at each block width and the string writers.
#pragma once

#include <Python.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/output_buffer.h"
#include "common/simd.h"
#include "common/text_scan.h"
#include "json/escape_flags.h"

namespace dv {

// The word scan finds the first flagged byte by counting trailing zero bits, and the short-text
// path shifts the header bytes out at the low end: both read bytes in little-endian order.
static_assert(std::endian::native == std::endian::little, "the string escape scan assumes a little-endian machine");

#if DRAVIK_SSE2
// 16 bytes per step with SSE2 (part of the x86-64 baseline): one exact flag bit per byte.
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
[[gnu::always_inline]] inline char *put_short_ascii(const char *text, std::size_t length, char *out) {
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
#elif DRAVIK_NEON
// 16 bytes per step with NEON (part of the AArch64 baseline), four exact flag bits per byte.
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
[[gnu::always_inline]] inline char *put_short_ascii(const char *text, std::size_t length, char *out) {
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

// The text of a compact ASCII str follows its header inside the same allocation, so the word
// that ends where a short text ends can always be read.
static_assert(sizeof(PyASCIIObject) >= block_size);

/// `put_short_ascii` of the vector builds over one word, for texts of 1 to 8 bytes; null also
/// when a header byte before the text sets a false alarm above it.
[[gnu::always_inline]] inline char *put_short_ascii(const char *text, std::size_t length, char *out) {
    std::uint64_t word;
    std::memcpy(&word, text + length - block_size, sizeof word);
    if (escape_candidates(word) >> (8 * (block_size - length)))
        return nullptr;
    word >>= 8 * (block_size - length);
    out[0] = '"';
    std::memcpy(out + 1, &word, sizeof word);
    out[length + 1] = '"';
    return out + length + 2;
}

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

/// Whether the baseline block is a vector register (SSE2, NEON): only then does the encoder take
/// the short-text path, which saves nothing over the word scan of portable builds. The one place
/// that decides it.
inline constexpr bool vector_blocks = block_size == 16;

/// Room `put_short_text` stores into: the quotes and a whole block.
constexpr std::size_t short_text_room = block_size + 2;

/// Whether the short-text path takes a str of `length` characters (an exact str): compact ASCII,
/// 1 to `block_size` characters, and a build with `vector_blocks`.
[[gnu::always_inline]] inline bool is_short_ascii(PyObject *str, std::size_t length) {
    return vector_blocks && PyUnicode_IS_COMPACT_ASCII(str) && length - 1 < block_size;
}

/// The short-text path: any value that is an exact str `is_short_ascii` takes, written as a JSON
/// string at `out` (room for `short_text_room`) when none of its characters needs an escape;
/// returns the end. Null, having written nothing that counts, for any other value.
[[gnu::always_inline]] inline char *put_short_text(PyObject *value, char *out) {
    if (!Py_IS_TYPE(value, &PyUnicode_Type))
        return nullptr;
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    if (!is_short_ascii(value, length))
        return nullptr;
    return put_short_ascii(static_cast<const char *>(PyUnicode_DATA(value)), length, out);
}

/// Bytes per step of the AVX2 string writer.
constexpr std::size_t wide_block_size = 32;
/// Whether this processor runs the AVX2 string writer; decided once when the module loads (only
/// where `simd::avx2_beside`).
extern const bool has_wide_blocks;

/// Whether a text is long enough for the wide string writer, which runs out of line: below
/// that its call costs more than the wider blocks save.
[[gnu::always_inline]] inline bool long_text(std::size_t length) {
    if constexpr (simd::avx2_beside)
        return length >= 4 * wide_block_size && has_wide_blocks;
    (void)length;
    return false;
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
#ifdef Py_GIL_DISABLED
        // Published by another thread with its length stored before it.
        if (const char *utf8 = __atomic_load_n(&compact->utf8, __ATOMIC_ACQUIRE)) {
            length = compact->utf8_length;
            return utf8;
        }
#else
        if (compact->utf8) {
            length = compact->utf8_length;
            return compact->utf8;
        }
#endif
    }
    return PyUnicode_AsUTF8AndSize(str, &length);
}

#ifdef Py_GIL_DISABLED
/// Whether `utf8_of` reads the str's UTF-8 form without a call: making it takes the str's
/// critical section, which can suspend the one a walk holds on its container.
[[gnu::always_inline]] inline bool utf8_ready(PyObject *str) {
    return PyUnicode_IS_COMPACT_ASCII(str)
           || (PyUnicode_IS_COMPACT(str)
               && __atomic_load_n(&reinterpret_cast<PyCompactUnicodeObject *>(str)->utf8, __ATOMIC_ACQUIRE));
}
#endif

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
[[gnu::always_inline]] inline char *put_clean_string(const char *text, std::size_t length, char *out,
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

// ------------------------------------------------------------------------------------------------
// The string writer, in this header: every writer that takes the encoder's cursor is visible where
// the encoder is compiled, which keeps its cursor in registers (see `EncodePass`).

namespace detail {


enum EscapeClass : std::uint8_t { copy = 0, short_escape = 1, unicode_escape = 2 };

constexpr std::array<std::uint8_t, 256> make_escape_classes() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = unicode_escape;
    for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'})
        table[c] = short_escape;
    return table;
}

constexpr std::array<char, 256> make_escape_letters() {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}

inline constexpr std::array<std::uint8_t, 256> escape_classes = make_escape_classes();
inline constexpr std::array<char, 256> escape_letters = make_escape_letters();
inline constexpr char hex_digits[] = "0123456789abcdef";

/// First index at or after `from` whose byte needs an escape, deciding each byte by the table.
inline std::size_t first_escape_from(const char *text, std::size_t from, std::size_t length) {
    for (; from < length; ++from)
        if (escape_classes[static_cast<unsigned char>(text[from])] != copy)
            return from;
    return length;
}

/// Copies fewer than 16 bytes with overlapping word stores instead of a library call.
inline void copy_short(char *out, const char *text, std::size_t length) {
    copy_short_text(text, length, [](std::uint64_t, std::uint64_t) { return false; }, [out] { return out; });
}

/// Block operations of the string writer at the baseline width (16 bytes with SSE2 or NEON, else 8).
struct NarrowBlocks {
    static constexpr std::size_t size = block_size;
    using Mask = BlockMask;
    [[gnu::always_inline]] static Mask copy(const char *text, char *out) { return copy_block(text, out); }
    [[gnu::always_inline]] static Mask scan(const char *text) { return block_escapes(text); }
    [[gnu::always_inline]] static std::size_t first(Mask mask) { return first_flagged(mask); }
    [[gnu::always_inline]] static Mask drop(Mask mask, std::size_t bytes) { return drop_flags(mask, bytes); }
    /// Copies fewer than `size` bytes.
    [[gnu::always_inline]] static void copy_rest(char *out, const char *text, std::size_t length) {
        copy_short(out, text, length);
    }
};

#if DRAVIK_AVX2_BESIDE
/// 32 bytes per step with AVX2, for long texts on processors that have it. The functions carry
/// the target themselves; they are inlined only into `write_string_wide`, which carries it too.
struct WideBlocks {
    static constexpr std::size_t size = wide_block_size;
    using Mask = unsigned;

    [[gnu::target("avx2")]] static Mask copy(const char *text, char *out) {
        __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
        return escape_flags(block);
    }
    [[gnu::target("avx2")]] static Mask scan(const char *text) {
        return escape_flags(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(text)));
    }
    [[gnu::target("avx2")]] static std::size_t first(Mask mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }
    [[gnu::target("avx2")]] static Mask drop(Mask mask, std::size_t bytes) { return mask >> bytes; }
    [[gnu::target("avx2")]] static void copy_rest(char *out, const char *text, std::size_t length) {
        if (length >= 16) {
            __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
            __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), head);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + length - 16), tail);
        } else {
            copy_short(out, text, length);
        }
    }
};

#endif

/// Appends the escape of `byte` at `out` (room reserved) and returns its end.
inline char *put_escape(unsigned char byte, char *out) {
    out[0] = '\\';
    if (escape_classes[byte] == short_escape) {
        out[1] = escape_letters[byte];
        return out + 2;
    }
    std::memcpy(out + 1, "u00", 3);
    out[4] = hex_digits[byte >> 4];
    out[5] = hex_digits[byte & 0xF];
    return out + 6;
}

/// The string writer over one block width.
template <typename Blocks>
inline bool write_string_blocks(const char *text, std::size_t length, std::size_t i, Cursor &c) {
    if (!c.reserve(length - i + 1))
        return false;
    char *out = c.pos;
    if constexpr (Blocks::size <= 16) {
        if (i == 0 && length < Blocks::size && copy_short_clean(out, text, length)) {
            out += length;
            i = length;
        }
    }
    while (i < length) {
        // Whole blocks are copied while they are scanned: the room reserved always covers every
        // byte still to come unescaped, so a block never writes past it.
        typename Blocks::Mask mask = 0;
        for (; i + Blocks::size <= length; i += Blocks::size, out += Blocks::size)
            if ((mask = Blocks::copy(text + i, out)))
                break;
        std::size_t stop;
        if (mask) {
            // The block up to the escape is in place already.
            stop = i + Blocks::first(mask);
        } else {
            // Fewer than a block left: tested as the text's last block when there is one, whose
            // lower bytes were examined already.
            std::size_t rest = length - i;
            bool may_escape = rest != 0 && (length < Blocks::size ||
                                            Blocks::drop(Blocks::scan(text + length - Blocks::size), Blocks::size - rest) != 0);
            stop = may_escape ? first_escape_from(text, i, length) : length;
            Blocks::copy_rest(out, text + i, stop - i);
        }
        out += stop - i;
        if (stop == length)
            break;
        // Room for the escape, the rest of the text and the closing quote.
        auto byte = static_cast<unsigned char>(text[stop]);
        std::size_t escape_length = escape_classes[byte] == short_escape ? 2 : 6;
        c.pos = out;
        if (!c.reserve(escape_length + (length - stop - 1) + 1))
            return false;
        out = put_escape(byte, c.pos);
        i = stop + 1;
    }
    *out++ = '"';
    c.pos = out;
    return true;
}

#if DRAVIK_AVX2_BESIDE
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] inline bool write_string_wide(const char *text, std::size_t length, std::size_t start,
                                                              Cursor &c) {
    return write_string_blocks<WideBlocks>(text, length, start, c);
}
#endif

} // namespace detail

/// Writes the rest of a JSON string whose opening quote and first `start` bytes of text stand
/// before the cursor: the remaining bytes, escaped, and the closing quote. False, with
/// MemoryError set, only when the buffer cannot grow.
[[gnu::noinline]] inline bool write_string_rest(const char *text, std::size_t length, std::size_t start, Cursor &c) {
#if DRAVIK_AVX2_BESIDE
    if (long_text(length))
        return detail::write_string_wide(text, length, start, c);
#endif
    return detail::write_string_blocks<detail::NarrowBlocks>(text, length, start, c);
}

/// Writes `length` bytes of UTF-8 text as a JSON string, quotes included; false, with
/// MemoryError set, only when the buffer cannot grow.
inline bool write_string(const char *text, std::size_t length, Cursor &c) {
    if (!c.reserve(1))
        return false;
    c.put('"');
    return write_string_rest(text, length, 0, c);
}

/// Writes a str's UTF-8 form as a JSON string. False with a Python exception set (a str without
/// a UTF-8 form, or a buffer that cannot grow).
inline bool write_str_object(PyObject *str, Cursor &c) {
    Py_ssize_t length;
    const char *text = utf8_of(str, length);
    return text && write_string(text, static_cast<std::size_t>(length), c);
}

} // namespace dv
