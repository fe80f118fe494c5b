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
constexpr std::size_t log2_size_offset = 8;        ///< in the key table: of the hash index's slot count
constexpr std::size_t log2_index_bytes_offset = 9; ///< in the key table
constexpr std::size_t kind_offset = 10;            ///< in the key table
constexpr std::size_t entry_count_offset = 24;     ///< in the key table: entries used so far
constexpr std::size_t indices_offset = 32;         ///< in the key table: the hash index, then the entries
constexpr std::uint8_t general_kind = 0;           ///< keys of any type, entries with their hash
constexpr std::uint8_t unicode_kind = 1;           ///< every key an exact str, entries of key and value
constexpr std::size_t unicode_entry_size = 16;
constexpr std::size_t values_capacity_offset = 0;  ///< in a split dict's values: slots allocated
constexpr std::size_t values_valid_offset = 3;     ///< in a split dict's values: not moved into a dict
constexpr std::size_t values_offset = 8;           ///< in a split dict's values: the value array
constexpr std::int64_t empty_index = -1;           ///< a hash index slot never used
/// The probe sequence's shift, which only dictobject.c defines (no header to check it against):
/// the tests look up every key of tables large enough for a wrong one to miss keys.
constexpr unsigned perturb_shift = 5;
/// Where an instance whose class manages its dict keeps the pointer to it, from the object's start
/// (a free-threaded build keeps no collector links in front of the object, only the dict and the
/// weak references).
#ifdef Py_GIL_DISABLED
constexpr std::ptrdiff_t managed_dict_offset = -1 * static_cast<std::ptrdiff_t>(sizeof(PyObject *));
#else
constexpr std::ptrdiff_t managed_dict_offset = -3 * static_cast<std::ptrdiff_t>(sizeof(PyObject *));
#endif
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

/// The hash that the exact str `text` keeps; every str that keys a dict has had it computed.
inline Py_hash_t cached_str_hash(PyObject *text) { return reinterpret_cast<PyASCIIObject *>(text)->hash; }

/// True when the `length` bytes at `a` and `b` are the same: whole words, overlapping at the end,
/// without a call for the short texts that names are.
inline bool same_bytes(const char *a, const char *b, std::size_t length) {
    if (length >= 8) {
        std::uint64_t x, y;
        for (std::size_t i = 0; i + 8 < length; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y)
                return false;
        }
        std::memcpy(&x, a + length - 8, 8);
        std::memcpy(&y, b + length - 8, 8);
        return x == y;
    }
    if (length >= 4) {
        std::uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + length - 4, 4);
        std::memcpy(&v, b + length - 4, 4);
        return x == y && u == v;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

/// True when the exact strs `a` and `b` hold the same text. Exact strs are stored in the
/// narrowest kind their text fits, so equal texts have equal kinds.
inline bool same_str_text(PyObject *a, PyObject *b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    if (length != PyUnicode_GET_LENGTH(b) || kind != static_cast<int>(PyUnicode_KIND(b)))
        return false;
    return same_bytes(static_cast<const char *>(PyUnicode_DATA(a)), static_cast<const char *>(PyUnicode_DATA(b)),
                      static_cast<std::size_t>(length) * static_cast<std::size_t>(kind));
}

/// Finds values in a table whose keys are all exact strs (a dict's str-keyed or split table, or
/// the key table a class shares with the attribute values its instances keep inline) by a key's
/// text: the entry at a hint first, then one probe of the hash index, as the dict's own lookup of
/// a str does. Instances of one class store their attributes in one order, so after the first
/// instance the hint is where the key is, whether the instance's keys are the very str objects
/// looked up or equal ones. Only valid while no Python code runs.
class StrKeyTable {
public:
    /// No table: `usable()` is false.
    StrKeyTable() = default;

    /// The table of `dict` when all its keys are exact strs (a str-keyed or split table) and the
    /// interpreter's layout was checked; no table otherwise.
    static StrKeyTable of_dict(PyObject *dict) {
        if (!str_lookup_runs_no_python(dict))
            return {};
        auto *object = reinterpret_cast<PyDictObject *>(dict);
        return StrKeyTable(reinterpret_cast<const char *>(object->ma_keys),
                           reinterpret_cast<const char *>(object->ma_values));
    }

    /// The attribute values that `instance` keeps inline, under its class's shared keys, when it
    /// has no dict of its own (none was asked for) and the interpreter's layout was checked; no
    /// table otherwise. Sets `dict` to the instance's own dict when it has one that can be read
    /// where the class keeps it.
    static StrKeyTable of_instance(PyObject *instance, PyObject *&dict) {
        dict = nullptr;
        PyTypeObject *type = Py_TYPE(instance);
        if (!dict_table_readable || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
            return {};
        std::memcpy(&dict, reinterpret_cast<const char *>(instance) + dict_layout::managed_dict_offset, sizeof dict);
        if (dict)
            return of_dict(dict);
        if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES))
            return {};
        const char *values = reinterpret_cast<const char *>(instance) + type->tp_basicsize;
        // Invalid once the values moved into a dict (which the instance then holds) or were
        // dropped with `__dict__`.
        const auto *keys = reinterpret_cast<const char *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
        if (!values[dict_layout::values_valid_offset] || !keys)
            return {};
        return StrKeyTable(keys, values);
    }

#ifdef Py_GIL_DISABLED
    /// True when `of_instance` reads the values of `instance`, an instance without a dict, from
    /// where it keeps them inline; false when its attributes are read from a dict that `open`
    /// asks for (`instance_dict`).
    static bool reads_inline_values(PyObject *instance) {
        PyTypeObject *type = Py_TYPE(instance);
        if (!dict_table_readable || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)
            || !PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES))
            return false;
        const char *values = reinterpret_cast<const char *>(instance) + type->tp_basicsize;
        return values[dict_layout::values_valid_offset] && reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys;
    }
#endif

    bool usable() const { return entries_ != nullptr; }

    /// The value (borrowed) whose key has the text of `key`, an exact str whose hash is `hash`;
    /// `alias` is another str object of that text that keyed such a table before (or `key`
    /// itself), taken as `key` at the hint. When the entry is not the hint's by identity, `hint`
    /// moves to it and `found_key` is set to its key object. Null when the table holds no such
    /// key or no value for it: every key of the table is an exact str, so no other entry has that
    /// text.
    [[gnu::always_inline]] PyObject *find(PyObject *key, PyObject *alias, Py_hash_t hash, std::size_t &hint,
                                          PyObject *&found_key) const {
        assert(usable() && alias);
        if (hint < limit_) [[likely]] {
            PyObject *found = key_at(hint); // a deleted entry keeps none
            if (found == key || found == alias) [[likely]]
                return value_at(hint);
            // Another str object of that text: a dict made by `loads`, or from names of its own.
            if (found && cached_str_hash(found) == hash && same_str_text(found, key)) {
                found_key = found;
                return value_at(hint);
            }
        }
        return find_by_hash(key, hash, hint, found_key);
    }

private:
    StrKeyTable(const char *keys, const char *values) {
        keys_ = keys;
        Py_ssize_t count;
#ifdef Py_GIL_DISABLED
        // A class's shared table gains keys under its own lock, not the instance's: its count,
        // index and keys are read as the interpreter's own lookups read them, atomically.
        count = __atomic_load_n(reinterpret_cast<const Py_ssize_t *>(keys + dict_layout::entry_count_offset),
                                __ATOMIC_ACQUIRE);
#else
        std::memcpy(&count, keys + dict_layout::entry_count_offset, sizeof count);
#endif
        auto log2_index_bytes = static_cast<std::uint8_t>(keys[dict_layout::log2_index_bytes_offset]);
        entries_ = keys + dict_layout::indices_offset + (std::size_t{1} << log2_index_bytes);
        limit_ = static_cast<std::size_t>(count);
        // A split table's values live apart, one slot per shared key up to their capacity (the
        // class's key table may have grown since they were allocated).
        if (values) {
            std::size_t capacity = static_cast<std::uint8_t>(values[dict_layout::values_capacity_offset]);
            limit_ = capacity < limit_ ? capacity : limit_;
            values_ = values + dict_layout::values_offset;
        }
    }

    /// `find` past the hint: the hash index's walk for `key`, as the interpreter's lookup of a
    /// str in such a table makes it.
    [[gnu::noinline]] PyObject *find_by_hash(PyObject *key, Py_hash_t hash, std::size_t &hint,
                                             PyObject *&found_key) const {
        auto log2_size = static_cast<std::uint8_t>(keys_[dict_layout::log2_size_offset]);
        std::size_t mask = (std::size_t{1} << log2_size) - 1;
        auto perturb = static_cast<std::size_t>(hash);
        std::size_t i = perturb & mask;
        for (;;) {
            std::int64_t index = index_at(log2_size, i);
            if (index >= 0) {
                auto entry = static_cast<std::size_t>(index);
                PyObject *found = key_at(entry);
#ifdef Py_GIL_DISABLED
                // A class's shared table grows under its own lock, not the instance's: a key that
                // another instance is adding may have its index before its entry.
                if (!found) {
                    perturb >>= dict_layout::perturb_shift;
                    i = (i * 5 + perturb + 1) & mask;
                    continue;
                }
#endif
                if (found == key || (cached_str_hash(found) == hash && same_str_text(found, key))) {
                    hint = entry;
                    found_key = found;
                    return entry < limit_ ? value_at(entry) : nullptr;
                }
            } else if (index == dict_layout::empty_index) {
                return nullptr;
            }
            perturb >>= dict_layout::perturb_shift;
            i = (i * 5 + perturb + 1) & mask;
        }
    }

    /// Slot `i` of the hash index, whose width follows the table's size.
    std::int64_t index_at(std::uint8_t log2_size, std::size_t i) const {
        const char *indices = keys_ + dict_layout::indices_offset;
#ifdef Py_GIL_DISABLED
        if (log2_size < 8)
            return __atomic_load_n(reinterpret_cast<const std::int8_t *>(indices) + i, __ATOMIC_RELAXED);
        if (log2_size < 16)
            return __atomic_load_n(reinterpret_cast<const std::int16_t *>(indices) + i, __ATOMIC_RELAXED);
        if (log2_size < 32)
            return __atomic_load_n(reinterpret_cast<const std::int32_t *>(indices) + i, __ATOMIC_RELAXED);
        return __atomic_load_n(reinterpret_cast<const std::int64_t *>(indices) + i, __ATOMIC_RELAXED);
#else
        if (log2_size < 8)
            return static_cast<std::int8_t>(indices[i]);
        if (log2_size < 16) {
            std::int16_t index;
            std::memcpy(&index, indices + i * sizeof index, sizeof index);
            return index;
        }
        if (log2_size < 32) {
            std::int32_t index;
            std::memcpy(&index, indices + i * sizeof index, sizeof index);
            return index;
        }
        std::int64_t index;
        std::memcpy(&index, indices + i * sizeof index, sizeof index);
        return index;
#endif
    }
    PyObject *key_at(std::size_t i) const {
#ifdef Py_GIL_DISABLED
        return __atomic_load_n(reinterpret_cast<PyObject *const *>(entries_ + i * dict_layout::unicode_entry_size),
                               __ATOMIC_ACQUIRE);
#else
        PyObject *key;
        std::memcpy(&key, entries_ + i * dict_layout::unicode_entry_size, sizeof key);
        return key;
#endif
    }
    PyObject *value_at(std::size_t i) const {
        PyObject *value;
        if (values_)
            std::memcpy(&value, values_ + i * sizeof(PyObject *), sizeof value);
        else
            std::memcpy(&value, entries_ + i * dict_layout::unicode_entry_size + sizeof(PyObject *), sizeof value);
        return value;
    }

    const char *keys_ = nullptr;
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
