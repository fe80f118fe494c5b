// The process-wide record of standard-library objects that every conversion of the data engine reads.
#pragma once

#include <Python.h>

namespace dv {

/// Standard-library objects looked up once per process. Every slot owns a strong reference that
/// is never released: the record outlives the interpreter's own module teardown.
struct ReferenceCache {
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
    bool ready = false;
};

/// Fills every slot (once per process). Returns true when all are filled, or false with a
/// Python exception set; a later call starts the fill again from the first slot.
bool ensure_references();

/// The record; its slots are valid once `ensure_references()` has returned true.
inline ReferenceCache &reference_cache() {
    static ReferenceCache cache;
    return cache;
}

} // namespace dv
