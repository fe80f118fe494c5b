// The result dict of a plan whose names are distinct exact str: a copy of the plan's template
// with the values written into its entries.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dv {

/// Where CPython keeps the entries of a dict of str keys; result_dict.cpp checks every figure
/// against the interpreter's own definitions when it compiles.
namespace result_layout {
constexpr std::size_t log2_index_bytes_offset = 9; ///< in the key table
constexpr std::size_t kind_offset = 10;            ///< in the key table
constexpr std::size_t entry_count_offset = 24;     ///< in the key table: entries used so far
constexpr std::size_t indices_offset = 32;         ///< in the key table: the hash index, then the entries
constexpr std::uint8_t unicode_kind = 1;           ///< every key an exact str, entries of key and value
constexpr std::size_t unicode_entry_size = 16;     ///< key, then value
} // namespace result_layout

/// The interpreter release (as `PY_VERSION_HEX`) whose dict layout the figures above were checked
/// against; a build may name another one to take the public path everywhere.
#ifndef DRAVIK_DICT_LAYOUT_VERSION
#define DRAVIK_DICT_LAYOUT_VERSION PY_VERSION_HEX
#endif

/// True when the running interpreter (`Py_Version`) is exactly that release: another one may lay
/// its tables out differently, even within 3.14, so every result dict is then built by insertion.
extern const bool result_table_writable;

#ifdef Py_GIL_DISABLED
/// The calling thread's own copy of `shared`, a plan's template, which never changes once runs can
/// read it: borrowed, valid until this thread's next call; or null with the exception set.
/// Copying a dict locks it, and threads that all copy one template made it their bottleneck
/// (measured: 10 plain fields, 8 threads 0.4 times one thread's calls); each copies its own
/// instead. Defined beside the templates, in field_plan.cpp.
PyObject *thread_result_template(PyObject *shared);
#endif

/// `{name_at(i): values[i]}` for `count` fields, made from `template_dict`, the plan's own dict of
/// the same names (in that order) to None, never handed to Python code. Inserting costs about 200
/// instructions a member (measured at 80 fields: PyDict_SetItem's lookup and insertion, a third
/// of a whole `execute`); a copy of the template is one allocation and a copy of its table, and
/// each value is then written where its name already sits. The copy is checked to be a table of
/// str keys holding exactly the names at their places, which `PyDict_Copy` makes of a dict that
/// has only ever grown: anything else, and an interpreter whose layout was not checked, answers
/// null with no exception and the caller inserts; null with the exception set is a failure. On
/// success the dict owns the values, and `values` is cleared.
template <typename NameAt>
PyObject *copy_result_template(PyObject *template_dict, PyObject **values, std::size_t count, NameAt name_at) {
    namespace layout = result_layout;
    if (!result_table_writable)
        return nullptr;
    PyObject *copy = PyDict_Copy(template_dict);
    if (!copy)
        return nullptr;
    auto *dict = reinterpret_cast<PyDictObject *>(copy);
    char *keys = reinterpret_cast<char *>(dict->ma_keys);
    Py_ssize_t entries_used;
    std::memcpy(&entries_used, keys + layout::entry_count_offset, sizeof entries_used);
    if (dict->ma_values || static_cast<std::uint8_t>(keys[layout::kind_offset]) != layout::unicode_kind
        || PyDict_GET_SIZE(copy) != static_cast<Py_ssize_t>(count)
        || entries_used != static_cast<Py_ssize_t>(count)) {
        Py_DECREF(copy);
        return nullptr;
    }
    auto log2_index_bytes = static_cast<std::uint8_t>(keys[layout::log2_index_bytes_offset]);
    char *entries = keys + layout::indices_offset + (std::size_t{1} << log2_index_bytes);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *key;
        std::memcpy(&key, entries + i * layout::unicode_entry_size, sizeof key);
        if (key != name_at(i)) {
            Py_DECREF(copy);
            return nullptr;
        }
    }
    // The copy is tracked by the collector as an insertion would have tracked it: once a value
    // may be part of a cycle.
    bool track = false;
    for (std::size_t i = 0; i < count; ++i) {
        char *slot = entries + i * layout::unicode_entry_size + sizeof(PyObject *);
        PyObject *old;
        std::memcpy(&old, slot, sizeof old);
        std::memcpy(slot, &values[i], sizeof values[i]);
        // The type's flag first: PyObject_IS_GC is a call, and most values are ints and strs.
        if (PyType_IS_GC(Py_TYPE(values[i])) && PyObject_IS_GC(values[i])
            && (!PyTuple_CheckExact(values[i]) || PyObject_GC_IsTracked(values[i])))
            track = true;
        values[i] = nullptr;
        Py_DECREF(old);
    }
    if (track && !PyObject_GC_IsTracked(copy))
        PyObject_GC_Track(copy);
    return copy;
}

} // namespace dv
