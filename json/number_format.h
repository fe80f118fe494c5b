// JSON number text: 64-bit integers, Python ints of any size, and shortest round-trip floats.
#pragma once

#include <Python.h>

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>


#include <nanobind/nanobind.h>

#include "common/simd.h"
#include "json/output_buffer.h"

namespace dv {

// The digit words and pair tables below are built for stores in memory order from the lowest
// byte up, which is the order of a little-endian machine only.
static_assert(std::endian::native == std::endian::little, "the number writer assumes a little-endian machine");

/// The 8 digits of `value` (below 10^8) as ASCII, leading zeros included, the first digit in the
/// lowest byte so that the word can be stored as it is. The digits are split in parallel lanes
/// of one 64-bit word: two halves of 4 digits, then pairs, then single digits, each division
/// done by a multiply and shift that is exact over the lane's range.
inline std::uint64_t eight_digits(std::uint32_t value) {
    assert(value < 100000000);
    std::uint64_t halves = value / 10000 + (static_cast<std::uint64_t>(value % 10000) << 32);
    std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
    std::uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
    std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
    std::uint64_t digits = tens | ((pairs - tens * 10) << 8);
    return digits + 0x3030303030303030ULL;
}

namespace detail {

/// Per bit length n of a 32-bit value x (2^n <= x < 2^(n+1)): the digit count of 2^n in the high
/// word, plus 2^32 - 10^d when the next power of ten 10^d lies within that bit length, so that
/// (x + entry) >> 32 is the digit count of x.
constexpr std::array<std::uint64_t, 32> make_digit_count_table() {
    std::array<std::uint64_t, 32> table{};
    for (int n = 0; n < 32; ++n) {
        std::uint64_t low = std::uint64_t{1} << n;
        std::uint64_t high = (low << 1) - 1;
        std::uint64_t digits = 1;
        std::uint64_t power = 10;
        while (power <= low) {
            power *= 10;
            ++digits;
        }
        table[n] = (digits << 32) + (power <= high ? (std::uint64_t{1} << 32) - power : 0);
    }
    return table;
}

inline constexpr std::array<std::uint64_t, 32> digit_count_table = make_digit_count_table();

/// "00" to "99" as 16-bit words, the first digit in the low byte.
constexpr std::array<std::uint16_t, 100> make_digit_pairs() {
    std::array<std::uint16_t, 100> table{};
    for (int i = 0; i < 100; ++i)
        table[i] = static_cast<std::uint16_t>(('0' + i / 10) | (('0' + i % 10) << 8));
    return table;
}

inline constexpr std::array<std::uint16_t, 100> digit_pairs = make_digit_pairs();

} // namespace detail

/// Number of decimal digits of a 32-bit value (1 for 0). It depends on the value alone in a few
/// instructions, so the write position never waits for the digits themselves.
inline unsigned digit_count(std::uint32_t value) {
    return static_cast<unsigned>((value + detail::digit_count_table[31 - __builtin_clz(value | 1)]) >> 32);
}

/// Writes the digits of `value` (below 10^8) without leading zeros at `out`, storing a whole
/// word (8 bytes of room), and returns their end.
inline char *put_up_to_8_digits(std::uint32_t value, char *out) {
    unsigned count = digit_count(value);
    // Leading zeros sit in the low bytes. Values below 10^4, the common ones, take two pairs
    // from the table instead of the lane arithmetic.
    std::uint64_t digits;
    if (value < 10000) {
        std::uint32_t hundreds = (value * 5243) >> 19; // value / 100 below 10^4
        std::uint32_t rest = value - hundreds * 100;
        digits = (detail::digit_pairs[hundreds] | (std::uint64_t{detail::digit_pairs[rest]} << 16)) >> (8 * (4 - count));
    } else {
        digits = eight_digits(value) >> (8 * (8 - count));
    }
    std::memcpy(out, &digits, 8);
    return out + count;
}

/// Writes the decimal digits of `value` at `out` (room for 20 bytes) and returns their end.
inline char *put_decimal(std::uint64_t value, char *out) {
    if (value < 100000000)
        return put_up_to_8_digits(static_cast<std::uint32_t>(value), out);
    std::uint64_t high = value / 100000000;
    auto low = static_cast<std::uint32_t>(value - high * 100000000);
    if (high < 100000000) {
        out = put_up_to_8_digits(static_cast<std::uint32_t>(high), out);
    } else {
        std::uint64_t top = high / 100000000;
        out = put_up_to_8_digits(static_cast<std::uint32_t>(top), out);
        std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(high - top * 100000000));
        std::memcpy(out, &middle, 8);
        out += 8;
    }
    std::uint64_t tail = eight_digits(low);
    std::memcpy(out, &tail, 8);
    return out + 8;
}

/// Room `write_int64` and `write_uint64` reserve: a sign and 20 digits (the word stores stay
/// within it).
constexpr std::size_t integer_room = 21;

/// Writes the decimal text of a signed 64-bit integer at `out` (room for `integer_room`) and
/// returns its end.
inline char *put_int64(std::int64_t value, char *out) {
    *out = '-';
    // The magnitude is taken as unsigned so that the most negative value is written correctly.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return put_decimal(magnitude, out + (value < 0));
}

/// Writes the decimal text of a compact int (one whose value fits in its single digit, as
/// `PyUnstable_Long_IsCompact` tells) at `out` (room for `integer_room`) and returns its end.
/// The sign and the magnitude are read from the int as they are stored, which spares the signed
/// value's round trip through a multiplication and a negation.
inline char *put_compact_long(const PyLongObject *obj, char *out) {
    constexpr std::uintptr_t negative = 2; // the sign field: 0 positive, 1 zero, 2 negative
    const bool is_negative = (obj->long_value.lv_tag & _PyLong_SIGN_MASK) == negative;
    *out = '-';
    out += is_negative;
    std::uint32_t magnitude = obj->long_value.ob_digit[0];
    if (magnitude < 100000000) [[likely]]
        return put_up_to_8_digits(magnitude, out);
    return put_decimal(magnitude, out);
}

/// Decimal text of a signed 64-bit integer; false, with MemoryError set, only if the buffer cannot grow.
inline bool write_int64(std::int64_t value, Cursor &c) {
    if (!c.reserve(integer_room))
        return false;
    c.pos = put_int64(value, c.pos);
    return true;
}

/// Decimal text of an unsigned 64-bit integer; false, with MemoryError set, only if the buffer cannot grow.
inline bool write_uint64(std::uint64_t value, Cursor &c) {
    if (!c.reserve(integer_room))
        return false;
    c.pos = put_decimal(value, c.pos);
    return true;
}

/// The decimal text of a Python int's value (exact int or subclass; no method of a subclass is
/// called). False with a Python exception set. Inline, like every writer that takes the cursor
/// (see json/string_escape.h).
[[gnu::noinline]] inline bool write_pylong(PyObject *obj, Cursor &c) {
    int overflow;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred())
            return false;
        return write_int64(value, c);
    }
    if (overflow > 0) {
        unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(obj);
        if (!PyErr_Occurred())
            return write_uint64(unsigned_value, c);
        PyErr_Clear();
    }
    // Beyond 64 bits: the value's own decimal text through int's repr slot, so that a subclass's
    // __str__ or __repr__ cannot put arbitrary text into the output.
    nanobind::object text = nanobind::steal(PyLong_Type.tp_repr(obj));
    if (!text)
        return false;
    Py_ssize_t length;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    return utf8 && c.write(utf8, static_cast<std::size_t>(length));
}


/// Bytes that `format_double` may touch at `out`: the text is at most 25 of them, but the digits
/// are composed with fixed-width stores.
constexpr std::size_t format_scratch = 32;

/// Writes the text of a double at `out` (at most 25 bytes; `out` must have room for
/// `format_scratch`) and returns its end: the shortest digits that read back as `x` (nearest,
/// ties to even, as `repr` shows them), in fixed notation for decimal exponents from -5 to 21
/// and in scientific notation otherwise. Null for NaN and the infinities, which JSON lacks.
char *format_double(double x, char *out);

/// Sets the ValueError for NaN and the infinities.
[[gnu::cold]] void raise_non_finite_float();

/// `x` truncated toward zero when that fits 64 bits, INT64_MIN otherwise.
inline std::int64_t truncate_to_int64(double x) {
#if DRAVIK_SSE2 && defined(__x86_64__)
    // The instruction's own answer out of range: one instruction, no range test.
    return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    return x >= -0x1p63 && x < 0x1p63 ? static_cast<std::int64_t>(x) : INT64_MIN;
#endif
}

/// Writes the JSON text of a double at `out` (room for `format_scratch`) and returns its end;
/// null for NaN and the infinities (found on the digit path, so that finite doubles pay no test).
inline char *put_double(double x, char *out) {
    constexpr std::int64_t two_pow_53 = std::int64_t{1} << 53;
    std::int64_t integral = truncate_to_int64(x);
    // Integers up to 2^53 in magnitude, but -0.0: same text as the general path, without the
    // digit search. A non-integral double costs the round trip and one comparison.
    // The range test in unsigned arithmetic, where the sum may wrap.
    if (static_cast<double>(integral) == x &&
        static_cast<std::uint64_t>(integral) + std::uint64_t{two_pow_53} <= std::uint64_t{2 * two_pow_53} &&
        (integral != 0 || !std::signbit(x))) {
        out = put_int64(integral, out);
        std::memcpy(out, ".0", 2);
        return out + 2;
    }
    return format_double(x, out);
}

/// The JSON text of a float's stored value (exact float or subclass). NaN and the infinities
/// fail with ValueError. False with a Python exception set.
inline bool write_pyfloat(PyObject *obj, Cursor &c) {
    double x = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(x)) [[unlikely]] {
        raise_non_finite_float();
        return false;
    }
    if (!c.reserve(format_scratch))
        return false;
    c.pos = put_double(x, c.pos);
    return true;
}

} // namespace dv
