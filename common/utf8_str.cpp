// Python str objects built straight from UTF-8 that the parser has already validated.
#include "common/utf8_str.h"

#include <nanobind/nanobind.h>

#include <cassert>
#include <cstdint>
#include <cstring>

#include "common/simd.h"
#include "common/text_scan.h"

namespace dv {
namespace {

namespace nb = nanobind;

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

std::uint64_t load_word(const unsigned char *text) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    return word;
}

std::uint32_t load_half(const unsigned char *text) {
    std::uint32_t half;
    std::memcpy(&half, text, 4);
    return half;
}

#if DRAVIK_SSE2
constexpr std::size_t block = 16;

bool ascii_block(const unsigned char *text) {
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text))) == 0;
}

/// Copies sixteen ASCII bytes as sixteen characters of type Char.
template <typename Char>
void widen_block(const unsigned char *text, Char *out) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    if constexpr (sizeof(Char) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
    } else {
        __m128i zero = _mm_setzero_si128();
        __m128i low = _mm_unpacklo_epi8(bytes, zero);
        __m128i high = _mm_unpackhi_epi8(bytes, zero);
        if constexpr (sizeof(Char) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), low);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), high);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_unpackhi_epi16(high, zero));
        }
    }
}
#elif DRAVIK_NEON
constexpr std::size_t block = 16;

bool ascii_block(const unsigned char *text) { return vmaxvq_u8(vld1q_u8(text)) < 0x80; }

/// Copies sixteen ASCII bytes as sixteen characters of type Char.
template <typename Char>
void widen_block(const unsigned char *text, Char *out) {
    uint8x16_t bytes = vld1q_u8(text);
    if constexpr (sizeof(Char) == 1) {
        vst1q_u8(reinterpret_cast<std::uint8_t *>(out), bytes);
    } else {
        uint16x8_t low = vmovl_u8(vget_low_u8(bytes));
        uint16x8_t high = vmovl_high_u8(bytes);
        if constexpr (sizeof(Char) == 2) {
            vst1q_u16(reinterpret_cast<std::uint16_t *>(out), low);
            vst1q_u16(reinterpret_cast<std::uint16_t *>(out + 8), high);
        } else {
            auto *wide = reinterpret_cast<std::uint32_t *>(out);
            vst1q_u32(wide, vmovl_u16(vget_low_u16(low)));
            vst1q_u32(wide + 4, vmovl_high_u16(low));
            vst1q_u32(wide + 8, vmovl_u16(vget_low_u16(high)));
            vst1q_u32(wide + 12, vmovl_high_u16(high));
        }
    }
}
#else
constexpr std::size_t block = 8;

bool ascii_block(const unsigned char *text) { return !(load_word(text) & high_bits); }

template <typename Char>
void widen_block(const unsigned char *text, Char *out) {
    for (std::size_t i = 0; i < block; ++i)
        out[i] = static_cast<Char>(text[i]);
}
#endif

/// How many leading bytes are known to be ASCII: `length` when all are, otherwise a count (not
/// necessarily the longest) of ASCII bytes before the first wide one. Whole blocks are tested,
/// the last word overlapping its predecessor, so short keys need no byte loop.
std::size_t ascii_prefix(const unsigned char *text, std::size_t length) {
    std::size_t i = 0;
    for (; i + block <= length; i += block) {
        if (!ascii_block(text + i))
            return i;
    }
    if (length >= 8) {
        for (; i + 8 <= length; i += 8) {
            if (load_word(text + i) & high_bits)
                return i;
        }
        return i == length || !(load_word(text + length - 8) & high_bits) ? length : i;
    }
    if (length >= 4)
        return (load_half(text) | load_half(text + length - 4)) & 0x80808080u ? 0 : length;
    for (; i < length; ++i) {
        if (text[i] & 0x80)
            return 0;
    }
    return length;
}

/// Decodes valid UTF-8 into `out`, which has room for exactly `count` code points of type Char.
/// Runs of ASCII bytes are widened a block at a time. False if the text does not fill the
/// room exactly (only possible for invalid text).
template <typename Char>
bool decode_into(const unsigned char *text, const unsigned char *end, Char *out, std::size_t count) {
    Char *const out_end = out + count;
    while (text < end && out < out_end) {
        unsigned lead = *text;
        if (lead < 0x80) {
            if (end - text >= static_cast<std::ptrdiff_t>(block) && out_end - out >= static_cast<std::ptrdiff_t>(block) &&
                ascii_block(text)) {
                widen_block(text, out);
                out += block;
                text += block;
            } else {
                *out++ = static_cast<Char>(lead);
                text += 1;
            }
        } else if (lead < 0xE0) {
            if (end - text < 2)
                return false;
            *out++ = static_cast<Char>(((lead & 0x1Fu) << 6) | (text[1] & 0x3Fu));
            text += 2;
        } else if (lead < 0xF0) {
            if (end - text < 3)
                return false;
            *out++ = static_cast<Char>(((lead & 0x0Fu) << 12) | ((text[1] & 0x3Fu) << 6) | (text[2] & 0x3Fu));
            text += 3;
        } else {
            if (end - text < 4)
                return false;
            *out++ = static_cast<Char>(((lead & 0x07u) << 18) | ((text[1] & 0x3Fu) << 12) |
                                       ((text[2] & 0x3Fu) << 6) | (text[3] & 0x3Fu));
            text += 4;
        }
    }
    return text == end && out == out_end;
}

/// What the str for a run of UTF-8 needs: its continuation bytes (the code point count is the
/// byte count less these) and whether a lead byte is 0xC4 or above (a character beyond U+00FF)
/// or 0xF0 or above (beyond U+FFFF). Each test is on the byte's top bits, eight bytes at a time:
/// `word << k` brings bit 7-k of every byte to its bit 7.
struct Utf8Shape {
    std::size_t continuation = 0;
    std::uint64_t beyond_latin1 = 0;
    std::uint64_t beyond_bmp = 0;

    void add(std::uint64_t word) {
        std::uint64_t lead = word & (word << 1);
        // One bit per continuation byte, moved to bit 0 and summed across the bytes by a multiply.
        continuation += static_cast<std::size_t>((((word & ~(word << 1) & high_bits) >> 7) * 0x0101010101010101ULL) >> 56);
        beyond_latin1 |= lead & ((word << 2) | (word << 3) | (word << 4) | (word << 5)) & high_bits;
        beyond_bmp |= lead & (word << 2) & (word << 3) & high_bits;
    }
};

/// Text with at least one non-ASCII byte at or after `prefix`. yyjson refuses overlong forms and
/// encoded surrogates, so the widest lead byte gives exactly the kind of the largest character:
/// leads up to 0xC3 encode U+0080..U+00FF, up to 0xEF the rest of the BMP, above that the other
/// planes.
PyObject *wide_str(const unsigned char *text, std::size_t length, std::size_t prefix) {
    assert(prefix < length);
    Utf8Shape shape;
    std::size_t i = prefix;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = load_word(text + i);
        if (word & high_bits)
            shape.add(word);
    }
    if (i < length) {
        unsigned char tail[8] = {};
        std::memcpy(tail, text + i, length - i);
        shape.add(load_word(tail));
    }
    Py_UCS4 max_char = shape.beyond_bmp ? 0x10FFFF : shape.beyond_latin1 ? 0xFFFF : 0xFF;
    std::size_t count = length - shape.continuation;
    nb::object str = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(count), max_char));
    if (!str)
        return nullptr;
    const unsigned char *end = text + length;
    bool filled;
    switch (PyUnicode_KIND(str.ptr())) {
    case PyUnicode_1BYTE_KIND: {
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(str.ptr());
        std::memcpy(out, text, prefix);
        filled = decode_into(text + prefix, end, out + prefix, count - prefix);
        break;
    }
    case PyUnicode_2BYTE_KIND: {
        Py_UCS2 *out = PyUnicode_2BYTE_DATA(str.ptr());
        filled = decode_into(text, end, out, count);
        break;
    }
    default: {
        Py_UCS4 *out = PyUnicode_4BYTE_DATA(str.ptr());
        filled = decode_into(text, end, out, count);
        break;
    }
    }
    if (filled)
        return str.release().ptr();
    str.reset();
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(text), static_cast<Py_ssize_t>(length), "strict");
}

} // namespace

PyObject *str_from_utf8(const char *text, std::size_t length) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    // Most keys and many values are short: the overlapping words that test them for ASCII are
    // stored as they are, with no library copy.
    if (length >= 4 && length <= 16) {
        PyObject *str = nullptr;
        const bool ascii = copy_short_text(
            text, length, [](std::uint64_t first, std::uint64_t second) { return ((first | second) & high_bits) != 0; },
            [&] {
                str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
                return str ? reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(str)) : nullptr;
            });
        return ascii ? str : wide_str(bytes, length, 0);
    }
    std::size_t prefix = ascii_prefix(bytes, length);
    if (prefix < length)
        return wide_str(bytes, length, prefix);
    // ASCII: the bytes are the compact str's storage as they stand.
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (str && length)
        std::memcpy(PyUnicode_1BYTE_DATA(str), text, length);
    return str;
}

} // namespace dv
