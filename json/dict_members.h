// The members of an exact dict, read straight from its entry table when that is safe.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dv {

/// Where CPython 3.14 keeps a dict's entries; dict_members.cpp checks every figure against the
/// interpreter's own definitions when it compiles.
namespace dict_layout {
constexpr std::size_t log2_index_bytes_offset = 9; ///< in the key table
constexpr std::size_t kind_offset = 10;            ///< in the key table
constexpr std::size_t entry_count_offset = 24;     ///< in the key table: entries used so far
constexpr std::size_t indices_offset = 32;         ///< in the key table: the hash index, then the entries
constexpr std::uint8_t general_kind = 0;           ///< keys of any type, entries with their hash
constexpr std::uint8_t unicode_kind = 1;           ///< every key an exact str, entries of key and value
constexpr std::size_t unicode_entry_size = 16;
constexpr std::size_t values_capacity_offset = 0;  ///< in a split dict's values: slots allocated
constexpr std::size_t values_offset = 8;           ///< in a split dict's values: the value array
} // namespace dict_layout

/// The interpreter release (as `PY_VERSION_HEX`) whose dict layout the figures above were checked
/// against; a build may name another one to take the public path everywhere.
#ifndef DRAVIK_DICT_LAYOUT_VERSION
#define DRAVIK_DICT_LAYOUT_VERSION PY_VERSION_HEX
#endif

/// True when the running interpreter (`Py_Version`) is exactly that release: another one may lay
/// its tables out differently, even within 3.14, so every dict then goes through `PyDict_Next`.
extern const bool dict_table_readable;

/// True when looking an exact str up in `dict` compares it with str keys only (a table of str keys
/// or a split table): no key's `__eq__` can run. False, to be safe, on an interpreter whose layout
/// was not checked.
inline bool str_lookup_runs_no_python(PyObject *dict) {
    if (!dict_table_readable)
        return false;
    const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    return static_cast<std::uint8_t>(keys[dict_layout::kind_offset]) != dict_layout::general_kind;
}

/// Finds the values of a str-keyed or split dict by the very str objects of their keys, without
/// hashing: the entry at a hint first, then every entry in order. Instances of one class store
/// their attributes in one order, so after the first instance the hint is where the key is. Only
/// valid while no Python code runs.
class IdentityLookup {
public:
    /// A lookup in `dict` (or in none: null); `usable()` is false for a table of keys of any type, and on an
    /// interpreter whose layout was not checked.
    explicit IdentityLookup(PyObject *dict) {
        if (!dict || !str_lookup_runs_no_python(dict))
            return;
        auto *object = reinterpret_cast<PyDictObject *>(dict);
        const char *keys = reinterpret_cast<const char *>(object->ma_keys);
        Py_ssize_t count;
        std::memcpy(&count, keys + dict_layout::entry_count_offset, sizeof count);
        auto log2_index_bytes = static_cast<std::uint8_t>(keys[dict_layout::log2_index_bytes_offset]);
        entries_ = keys + dict_layout::indices_offset + (std::size_t{1} << log2_index_bytes);
        limit_ = static_cast<std::size_t>(count);
        // A split table's values live apart, one slot per shared key up to their capacity (the
        // class's key table may have grown since they were allocated).
        if (const char *values = reinterpret_cast<const char *>(object->ma_values)) {
            std::size_t capacity = static_cast<std::uint8_t>(values[dict_layout::values_capacity_offset]);
            limit_ = capacity < limit_ ? capacity : limit_;
            values_ = values + dict_layout::values_offset;
        }
    }

    bool usable() const { return entries_ != nullptr; }

    /// The value (borrowed) held under the very object `key`, `hint` moving to where it was
    /// found; null when no entry holds that object with a value (the caller then asks
    /// `PyDict_GetItemRef`, which also finds an equal str that is another object).
    [[gnu::always_inline]] PyObject *find(PyObject *key, std::size_t &hint) const {
        assert(usable());
        if (hint < limit_ && key_at(hint) == key) [[likely]] {
            if (PyObject *value = value_at(hint))
                return value;
        }
        for (std::size_t i = 0; i < limit_; ++i) {
            if (key_at(i) != key)
                continue;
            if (PyObject *value = value_at(i)) {
                hint = i;
                return value;
            }
        }
        return nullptr;
    }

private:
    PyObject *key_at(std::size_t i) const {
        PyObject *key;
        std::memcpy(&key, entries_ + i * dict_layout::unicode_entry_size, sizeof key);
        return key;
    }
    PyObject *value_at(std::size_t i) const {
        PyObject *value;
        if (values_)
            std::memcpy(&value, values_ + i * sizeof(PyObject *), sizeof value);
        else
            std::memcpy(&value, entries_ + i * dict_layout::unicode_entry_size + sizeof(PyObject *), sizeof value);
        return value;
    }

    const char *entries_ = nullptr;
    const char *values_ = nullptr; ///< a split table's value array, or null
    std::size_t limit_ = 0;
};

/// Reads a dict's members in `PyDict_Next` order. For a combined table whose keys are all str
/// (the common case) it walks the entry array itself, as `PyDict_Next` does, without a call per
/// member; every other table goes through `PyDict_Next`. Only valid while no Python code runs:
/// the table may be replaced as soon as any does.
class DictMembers {
public:
    /// Members of `dict`, or, with `table_dict` null (or on an interpreter whose layout was not
    /// checked), of `dict` through `PyDict_Next` only.
    DictMembers(PyObject *dict, PyObject *table_dict) : dict_(dict) {
        if (!table_dict || !dict_table_readable)
            return;
        auto *object = reinterpret_cast<PyDictObject *>(table_dict);
        if (object->ma_values)
            return;
        const char *keys = reinterpret_cast<const char *>(object->ma_keys);
        if (static_cast<std::uint8_t>(keys[dict_layout::kind_offset]) != dict_layout::unicode_kind)
            return;
        std::memcpy(&count_, keys + dict_layout::entry_count_offset, sizeof count_);
        auto log2_index_bytes = static_cast<std::uint8_t>(keys[dict_layout::log2_index_bytes_offset]);
        entries_ = keys + dict_layout::indices_offset + (std::size_t{1} << log2_index_bytes);
    }

    /// The member at or after `position`, moving `position` past it; false at the end. Key and
    /// value are borrowed.
    [[gnu::always_inline]] bool next(Py_ssize_t &position, PyObject *&key, PyObject *&value) const {
        assert(position >= 0);
        if (!entries_)
            return PyDict_Next(dict_, &position, &key, &value);
        while (position < count_) {
            const char *entry = entries_ + static_cast<std::size_t>(position) * dict_layout::unicode_entry_size;
            ++position;
            PyObject *entry_value;
            std::memcpy(&entry_value, entry + sizeof(PyObject *), sizeof entry_value);
            // A deleted member leaves its entry without a value.
            if (entry_value) {
                std::memcpy(&key, entry, sizeof key);
                value = entry_value;
                return true;
            }
        }
        return false;
    }

private:
    PyObject *dict_;
    const char *entries_ = nullptr;
    Py_ssize_t count_ = 0;
};

} // namespace dv
