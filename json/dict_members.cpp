// Build-time proof that the entry layout dict_members.h reads is the interpreter's own, and the
// run-time check that the interpreter loading the module is the one it was proven against.
#define Py_BUILD_CORE 1
#include <Python.h>
// The interpreter's internal headers are not written for -Wextra or -Wconversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wconversion"
#include <internal/pycore_dict.h>
#pragma GCC diagnostic pop

#include <cstddef>

#include "json/dict_members.h"

namespace dv {

const bool dict_table_readable = Py_Version == DRAVIK_DICT_LAYOUT_VERSION;

} // namespace dv

namespace dv::dict_layout {

static_assert(offsetof(PyDictKeysObject, dk_log2_size) == log2_size_offset);
static_assert(sizeof(PyDictKeysObject::dk_log2_size) == 1);
static_assert(offsetof(PyDictKeysObject, dk_log2_index_bytes) == log2_index_bytes_offset);
static_assert(sizeof(PyDictKeysObject::dk_log2_index_bytes) == 1);
static_assert(offsetof(PyDictKeysObject, dk_kind) == kind_offset);
static_assert(sizeof(PyDictKeysObject::dk_kind) == 1);
static_assert(offsetof(PyDictKeysObject, dk_nentries) == entry_count_offset);
static_assert(sizeof(PyDictKeysObject::dk_nentries) == sizeof(Py_ssize_t));
static_assert(offsetof(PyDictKeysObject, dk_indices) == indices_offset);
static_assert(DICT_KEYS_GENERAL == general_kind);
static_assert(DICT_KEYS_UNICODE == unicode_kind);
static_assert(sizeof(PyDictUnicodeEntry) == unicode_entry_size);
static_assert(offsetof(PyDictUnicodeEntry, me_key) == 0);
static_assert(offsetof(PyDictUnicodeEntry, me_value) == sizeof(PyObject *));
static_assert(offsetof(PyDictValues, capacity) == values_capacity_offset);
static_assert(sizeof(PyDictValues::capacity) == 1);
static_assert(offsetof(PyDictValues, valid) == values_valid_offset);
static_assert(sizeof(PyDictValues::valid) == 1);
static_assert(offsetof(PyDictValues, values) == values_offset);
static_assert(DKIX_EMPTY == empty_index);
static_assert(MANAGED_DICT_OFFSET == managed_dict_offset);
static_assert(sizeof(PyManagedDictPointer) == sizeof(PyObject *));

} // namespace dv::dict_layout
