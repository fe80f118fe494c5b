// JSON number text: 64-bit integers, Python ints of any size, and shortest round-trip floats.
#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace dv {
namespace {

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// Writes the digits of `value` ending just before `end` and returns their start.
inline char *digits_backward(std::uint64_t value, char *end) {
    while (value >= 100) {
        std::uint64_t pair = value % 100;
        value /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + pair * 2, 2);
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + value * 2, 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

constexpr std::uint64_t powers_of_ten[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
    1000000000000000000ULL, 10000000000000000000ULL};

/// Number of decimal digits of `value` (1 for 0).
inline unsigned decimal_length(std::uint64_t value) {
    unsigned approx = static_cast<unsigned>((64 - __builtin_clzll(value | 1)) * 1233) >> 12;
    return approx + 1 - ((value | 1) < powers_of_ten[approx]);
}

/// Appends the digits of `magnitude`, preceded by `-` when `negative`; room is reserved already.
/// The digits are produced least significant first, straight into their final place.
inline void put_integer(std::uint64_t magnitude, bool negative, OutputBuffer &buffer) {
    char *out = buffer.data + buffer.len;
    if (negative)
        *out++ = '-';
    char *end = out + decimal_length(magnitude);
    digits_backward(magnitude, end);
    buffer.len = static_cast<std::size_t>(end - buffer.data);
}

constexpr double two_pow_53 = 9007199254740992.0;

} // namespace

bool write_int64(std::int64_t value, OutputBuffer &buffer) {
    if (!buffer.reserve(21))
        return false;
    // The magnitude is taken as unsigned so that the most negative value is written correctly.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    put_integer(magnitude, value < 0, buffer);
    return true;
}

bool write_uint64(std::uint64_t value, OutputBuffer &buffer) {
    if (!buffer.reserve(21))
        return false;
    put_integer(value, false, buffer);
    return true;
}

bool write_pylong(PyObject *obj, OutputBuffer &buffer) {
    int overflow;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred())
            return false;
        return write_int64(value, buffer);
    }
    if (overflow > 0) {
        unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(obj);
        if (!PyErr_Occurred())
            return write_uint64(unsigned_value, buffer);
        PyErr_Clear();
    }
    // Beyond 64 bits: the value's own decimal text through int's repr slot, so that a subclass's
    // __str__ or __repr__ cannot put arbitrary text into the output.
    PyObject *text = PyLong_Type.tp_repr(obj);
    if (!text)
        return false;
    Py_ssize_t length;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &length);
    bool ok = utf8 && buffer.append(utf8, static_cast<std::size_t>(length));
    Py_DECREF(text);
    return ok;
}

bool write_pyfloat(PyObject *obj, OutputBuffer &buffer) {
    double x = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(x)) {
        PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
        return false;
    }
    if (x >= -two_pow_53 && x <= two_pow_53) {
        auto integral = static_cast<std::int64_t>(x);
        if (static_cast<double>(integral) == x && !(x == 0.0 && std::signbit(x))) {
            // Same text as the general path, without the digit search.
            if (!write_int64(integral, buffer) || !buffer.reserve(2))
                return false;
            std::memcpy(buffer.data + buffer.len, ".0", 2);
            buffer.len += 2;
            return true;
        }
    }
    char scratch[32];
    char *end = format_double(x, scratch);
    return buffer.append(scratch, static_cast<std::size_t>(end - scratch));
}

char *format_double(double x, char *out) {
    if (std::signbit(x)) {
        *out++ = '-';
        x = -x;
    }
    if (x == 0.0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    // The shortest scientific form gives D (nearest, ties to even) and its exponent: "d[.ddd]e±x".
    char sci[32];
    char *sci_end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
    char digits[17];
    int count = 0;
    const char *p = sci;
    digits[count++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p)
            digits[count++] = *p;
    ++p; // 'e'
    bool negative_exponent = *p++ == '-';
    int exponent = 0;
    std::from_chars(p, sci_end, exponent);
    if (negative_exponent)
        exponent = -exponent;
    int point = exponent + 1; // D times 10^point, as 0.D

    if (point >= -5 && point <= 21) {
        if (point <= 0) {
            std::memcpy(out, "0.", 2);
            out += 2;
            std::memset(out, '0', static_cast<std::size_t>(-point));
            out += -point;
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            return out + count;
        }
        if (point >= count) {
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            out += count;
            std::memset(out, '0', static_cast<std::size_t>(point - count));
            out += point - count;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        std::memcpy(out, digits, static_cast<std::size_t>(point));
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
        return out + (count - point);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    if (exponent < 0) {
        *out++ = '-';
        exponent = -exponent;
    }
    char scratch[4];
    char *end = scratch + sizeof scratch;
    char *start = digits_backward(static_cast<std::uint64_t>(exponent), end);
    std::memcpy(out, start, static_cast<std::size_t>(end - start));
    return out + (end - start);
}

} // namespace dv
