// JSON strings from UTF-8 text: the escape scan at each block width and the string writers.
#include "json/string_escape.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dv {
namespace {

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

constexpr std::array<std::uint8_t, 256> escape_classes = make_escape_classes();
constexpr std::array<char, 256> escape_letters = make_escape_letters();
constexpr char hex_digits[] = "0123456789abcdef";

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

#if defined(DRAVIK_WIDE_BLOCKS)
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
inline bool write_string_blocks(const char *text, std::size_t length, std::size_t i, OutputBuffer &buffer) {
    if (!buffer.reserve(length - i + 1))
        return false;
    char *out = buffer.data + buffer.len;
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
        buffer.len = static_cast<std::size_t>(out - buffer.data);
        if (!buffer.reserve(escape_length + (length - stop - 1) + 1))
            return false;
        out = put_escape(byte, buffer.data + buffer.len);
        i = stop + 1;
    }
    *out++ = '"';
    buffer.len = static_cast<std::size_t>(out - buffer.data);
    return true;
}

#if defined(DRAVIK_WIDE_BLOCKS)
[[gnu::target("avx2"), gnu::flatten]] bool write_string_wide(const char *text, std::size_t length, std::size_t start,
                                                              OutputBuffer &buffer) {
    return write_string_blocks<WideBlocks>(text, length, start, buffer);
}
#endif

} // namespace

#if defined(DRAVIK_WIDE_BLOCKS)
const bool has_wide_blocks = __builtin_cpu_supports("avx2");
#endif

bool write_string_rest(const char *text, std::size_t length, std::size_t start, OutputBuffer &buffer) {
#if defined(DRAVIK_WIDE_BLOCKS)
    if (long_text(length))
        return write_string_wide(text, length, start, buffer);
#endif
    return write_string_blocks<NarrowBlocks>(text, length, start, buffer);
}

bool write_str_object(PyObject *str, OutputBuffer &buffer) {
    Py_ssize_t length;
    const char *text = utf8_of(str, length);
    return text && write_string(text, static_cast<std::size_t>(length), buffer);
}

} // namespace dv
