// The data engine's process-wide state: standard-library objects, and what the shortcuts learn
// from them, in one record filled once when the module executes.
#pragma once

#include <Python.h>

namespace dv {

/// Everything the data engine keeps for the process. Every object slot owns a strong reference
/// that is never released: the record outlives the interpreter's own module teardown. Filled
/// before any function of the module exists and only read afterwards, so no reader needs to ask
/// whether it is filled. What the shortcuts learn here is about objects that Python code cannot
/// change; whatever it can change, a shortcut checks again on every call.
struct ReferenceCache {
    // Standard-library objects, in the order of the fill.
    PyObject *date_fromisoformat = nullptr;
    PyObject *datetime_fromisoformat = nullptr;
    PyObject *time_fromisoformat = nullptr;
    PyObject *date_type = nullptr;
    PyObject *datetime_type = nullptr;
    PyObject *time_type = nullptr;
    PyObject *timedelta_type = nullptr;
    PyObject *decimal_type = nullptr;
    PyObject *json_loads = nullptr;
    PyObject *uuid_type = nullptr;
    PyObject *safe_uuid_unknown = nullptr;
    PyObject *name_int = nullptr;
    PyObject *name_is_safe = nullptr;
    PyObject *name_search = nullptr;
    PyObject *uuid_int_slot = nullptr;
    PyObject *uuid_is_safe_slot = nullptr;

    // Names the plans call and store by, interned.
    PyObject *name_is_finite = nullptr;
    PyObject *name_as_tuple = nullptr;
    PyObject *name_instancecheck = nullptr;
    PyObject *name_init = nullptr;
    PyObject *name_original_values = nullptr;
    /// ("seconds",): keyword names of the `timedelta(seconds=value)` call.
    PyObject *seconds_kwnames = nullptr;
    /// ("field_name", "owner_model_name"): keyword names of the row plan's wrapper call.
    PyObject *wrapper_kwnames = nullptr;
    /// `type.__instancecheck__` as `type`'s own dict holds it.
    PyObject *type_instancecheck = nullptr;
    /// `object.__new__`.
    PyObject *object_new = nullptr;

    // What the shortcuts learn (velarin/direct_calls, decimal_text, iso_datetime, uuid_fast_path).
    /// The creation slot that the interpreter gives every class with a Python `__init__`.
    initproc python_init = nullptr;
    /// `re.Pattern` when its `search` can be called directly, and that method's descriptor.
    PyTypeObject *pattern_type = nullptr;
    PyObject *pattern_search = nullptr;
    /// `create_decimal` of a context that reads any plain text exactly, or null when that
    /// context makes Decimals of another type than `decimal_type`.
    PyObject *exact_create_decimal = nullptr;
    /// The interpreter's datetime C API is loaded and builds the very types above.
    bool datetime_api_matches = false;
    /// Offsets of the values of `uuid_int_slot` and `uuid_is_safe_slot` in an instance, when
    /// storing through them is nothing but writing the reference; -1 otherwise.
    Py_ssize_t uuid_int_offset = -1;
    Py_ssize_t uuid_is_safe_offset = -1;
    /// Ints are stored as 30-bit digits in native 32-bit words, least significant first.
    bool ints_have_30_bit_digits = false;

    /// Every slot above is filled and checked.
    bool ready = false;
};

/// Fills the record (once per process: at once true when it is ready). Returns true when every
/// slot is filled, or false with a Python exception set; a later call starts the fill again from
/// the first slot, replacing what a failed one stored.
bool ensure_references();

/// The record; valid once `ensure_references()` has returned true, which the module's execution
/// makes sure of before it defines any function.
inline ReferenceCache &reference_cache() {
    static constinit ReferenceCache cache;
    return cache;
}

} // namespace dv
