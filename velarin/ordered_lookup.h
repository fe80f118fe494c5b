// Key lookup in a dict whose keys usually come in the order in which they are asked for.
#pragma once

#include <Python.h>
#include <cstdint>
#include <cstring>
#include <nanobind/nanobind.h>

#include "common/lookup.h"

namespace dv {

inline std::uint64_t load8(const char *p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline std::uint32_t load4(const char *p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

/// Whether `n` bytes at `a` and `b` are equal. Keys are short: up to 16 bytes are compared as
/// two words that overlap, inside both texts, without a library call (measured: the nested order
/// of the benchmarks spent 700 of its 31,000 instructions in memcmp calls, one per key found).
inline bool same_bytes(const char *a, const char *b, std::size_t n) {
    if (n >= 8) {
        if (n > 16)
            return std::memcmp(a, b, n) == 0;
        return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    }
    if (n >= 4)
        return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

/// True when `a` and `b` are the same object, or both exact str with the same text. Calls no
/// Python code.
inline bool same_exact_str(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b))
        return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    // Compared inline as words: a library call per key cost a dict payload of 80 fields 1,700
    // of its 24,000 instructions.
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b)
           && same_bytes(static_cast<const char *>(PyUnicode_DATA(a)), static_cast<const char *>(PyUnicode_DATA(b)),
                         static_cast<std::size_t>(length) * kind);
}

/// Walks the keys of one dict in the order of the lookups. Payloads and rows usually list their
/// keys in the order of the plan, so the entry after the previous hit is tried first, with no
/// hashing; any other key goes through the dict's own lookup. A dict holds no two equal keys,
/// so both ways find the same entry. Without the GIL the caller holds the dict's critical
/// section (`nb::ft_object_guard`) while it looks keys up: the entry read, and its key and value
/// until the value is held, stay only while the dict is locked. Python code that the caller runs
/// between lookups may suspend that section; the lookup after it then reads the dict as it is.
class OrderedLookup {
public:
    explicit OrderedLookup(PyObject *dict) : dict_(dict) {}

    /// `value` receives a new reference when found.
    Lookup get(PyObject *key, nanobind::object &value) {
        Py_ssize_t next = position_;
        PyObject *found_key, *found_value;
        if (PyDict_Next(dict_, &next, &found_key, &found_value) && same_exact_str(found_key, key)) {
            position_ = next;
            value = nanobind::borrow(found_value);
            return Lookup::Found;
        }
        PyObject *found = nullptr;
        const int status = PyDict_GetItemRef(dict_, key, &found);
        value = nanobind::steal(found);
        return status > 0 ? Lookup::Found : status == 0 ? Lookup::Missing : Lookup::Error;
    }

private:
    PyObject *dict_;
    Py_ssize_t position_ = 0;
};

} // namespace dv
