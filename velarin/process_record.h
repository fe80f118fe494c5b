// The data engine's process record: standard-library objects, and what the shortcuts learn from
// them, filled once when the module executes.
#pragma once

#include <Python.h>

#include "common/process_ref.h"
#include "common/standard_library.h"

namespace dv {

/// Everything the data engine keeps for the process: the standard library's facts both engines
/// read (common/standard_library.h), and its own. Every object slot owns a strong reference that
/// is never released: the record outlives the interpreter's own module teardown. Filled
/// before any function of the module exists and only read afterwards, so no reader needs to ask
/// whether it is filled. What the shortcuts learn here is about objects that Python code cannot
/// change; whatever it can change, a shortcut checks again on every call.
struct ProcessRecord : StandardLibrary {
    // Standard-library objects of the data engine alone, in the order of the fill.
    ProcessRef<> date_fromisoformat;
    ProcessRef<> datetime_fromisoformat;
    ProcessRef<> time_fromisoformat;
    ProcessRef<> json_loads;
    ProcessRef<> safe_uuid_unknown;
    ProcessRef<> name_search;

    // Names the plans call and store by, interned.
    ProcessRef<> name_is_finite;
    ProcessRef<> name_as_tuple;
    ProcessRef<> name_instancecheck;
    ProcessRef<> name_init;
    ProcessRef<> name_original_values;
    /// ("seconds",): keyword names of the `timedelta(seconds=value)` call.
    ProcessRef<> seconds_kwnames;
    /// ("field_name", "owner_model_name"): keyword names of the row plan's wrapper call.
    ProcessRef<> wrapper_kwnames;
    /// `type.__instancecheck__` as `type`'s own dict holds it.
    ProcessRef<> type_instancecheck;
    /// `object.__new__`.
    ProcessRef<> object_new;
#ifdef Py_GIL_DISABLED
    /// Names by which each thread makes its own copy of the exact decimal context.
    ProcessRef<> name_copy;
    ProcessRef<> name_create_decimal;
    /// The key of each thread's own objects in its thread state's dict (thread_objects.h).
    ProcessRef<> name_thread_objects;
#endif

    // What the shortcuts learn (velarin/direct_calls, decimal_text, iso_datetime, uuid_fast_path).
    /// The creation slot that the interpreter gives every class with a Python `__init__`.
    initproc python_init = nullptr;
    /// `re.Pattern` when its `search` can be called directly, and that method's descriptor.
    ProcessRef<PyTypeObject> pattern_type;
    ProcessRef<> pattern_search;
    /// `create_decimal` of a context that reads any plain text exactly, or null when that
    /// context makes Decimals of another type than `decimal_type`. Without the GIL each thread
    /// converts through a copy of its own (decimal_text.cpp), made of this one's context.
    ProcessRef<> exact_create_decimal;
#ifdef Py_GIL_DISABLED
    /// The context of `exact_create_decimal`, which each thread copies.
    ProcessRef<> exact_context;
#endif
    /// Ints are stored as 30-bit digits in native 32-bit words, least significant first.
    bool ints_have_30_bit_digits = false;

    /// Every slot above is filled and checked: set by the module's execution once the last
    /// learner has run.
    bool ready = false;
};

/// Stores the record's own objects: the standard library's, then the names and the builtin
/// objects the plans use. True, or false with a Python exception set; a later call stores every
/// slot again, replacing what a failed one stored. The module's execution calls it, then each
/// learner of the shortcuts, before it defines any function.
bool store_record_objects(ProcessRecord &record);

/// The record; valid once `ready` is set, which the module's execution makes sure of before it
/// defines any function.
inline ProcessRecord &process_record() {
    static constinit ProcessRecord record;
    return record;
}

} // namespace dv
