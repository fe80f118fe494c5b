// Canonical UUID text to `uuid.UUID` without running the class's constructor.
#include "velarin/uuid_fast_path.h"

#include <array>
#include <cstring>

#include "velarin/reference_cache.h"

namespace dv {
namespace {

constexpr std::array<unsigned char, 256> make_hex_digit_table() {
    std::array<unsigned char, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = 1;
    for (int c = 'a'; c <= 'f'; ++c) table[c] = 1;
    for (int c = 'A'; c <= 'F'; ++c) table[c] = 1;
    return table;
}

constexpr std::array<unsigned char, 256> hex_digit_table = make_hex_digit_table();

bool is_hex(char c) { return hex_digit_table[static_cast<unsigned char>(c)] != 0; }

unsigned char hex_value(char c) {
    return static_cast<unsigned char>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

/// The 128-bit value of 32 hex digits as a Python int. Decoding the digits here and building the
/// int from its 16 big-endian bytes gives the same int as the interpreter's base-16 parser at a
/// fraction of its cost.
PyObject *int_from_hex_digits(const char *digits) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    return PyLong_FromUnsignedNativeBytes(bytes, sizeof bytes, Py_ASNATIVEBYTES_BIG_ENDIAN);
}

/// Copies `count` hex digits from `from` to `to`; false at the first byte that is not one.
bool copy_hex(const char *from, char *to, int count) {
    for (int i = 0; i < count; ++i) {
        if (!is_hex(from[i]))
            return false;
        to[i] = from[i];
    }
    return true;
}

} // namespace

bool parse_uuid_text(const char *text, Py_ssize_t length, char digits[33]) {
    if (length >= 9 && std::memcmp(text, "urn:uuid:", 9) == 0) {
        text += 9;
        length -= 9;
    }
    if (length >= 2 && text[0] == '{' && text[length - 1] == '}') {
        text += 1;
        length -= 2;
    }
    if (length == 32) {
        if (!copy_hex(text, digits, 32))
            return false;
    } else if (length == 36) {
        if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            return false;
        if (!copy_hex(text, digits, 8) || !copy_hex(text + 9, digits + 8, 4)
            || !copy_hex(text + 14, digits + 12, 4) || !copy_hex(text + 19, digits + 16, 4)
            || !copy_hex(text + 24, digits + 20, 12))
            return false;
    } else {
        return false;
    }
    digits[32] = '\0';
    return true;
}

nb::object fast_uuid_from_str(PyObject *obj) {
    Py_ssize_t length;
    const char *text = PyUnicode_AsUTF8AndSize(obj, &length);
    if (!text)
        return {};
    char digits[33];
    if (!parse_uuid_text(text, length, digits))
        return {};

    const ReferenceCache &cache = reference_cache();
    nb::object value = nb::steal(int_from_hex_digits(digits));
    if (!value)
        return {};
    auto *uuid_type = reinterpret_cast<PyTypeObject *>(cache.uuid_type);
    nb::object instance = nb::steal(uuid_type->tp_alloc(uuid_type, 0));
    if (!instance)
        return {};
    // The slot descriptors' own setters, so that no `__setattr__` of the class runs.
    if (Py_TYPE(cache.uuid_int_slot)->tp_descr_set(cache.uuid_int_slot, instance.ptr(), value.ptr()) < 0
        || Py_TYPE(cache.uuid_is_safe_slot)
                   ->tp_descr_set(cache.uuid_is_safe_slot, instance.ptr(), cache.safe_uuid_unknown) < 0)
        return {};
    return instance;
}

} // namespace dv
