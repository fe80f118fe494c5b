// What each thread keeps of its own without the GIL: copies of objects that threads sharing one
// would all write, or all lock.
#pragma once

#include <Python.h>

#ifdef Py_GIL_DISABLED

#include <cstddef>
#include <cstdint>

namespace dv {

/// The calling thread's objects: its copy of the exact decimal context's `create_decimal`
/// (decimal_text.cpp), and its copies of plans' result templates by the template they copy
/// (field_plan.cpp). Every slot holds a strong reference or null.
struct ThreadObjects {
    static constexpr std::size_t template_slots = 8;

    /// The id of the thread state they were made for (ids are never reused); 0 while none.
    std::uint64_t thread = 0;
    PyObject *exact_create = nullptr;
    /// The template each slot copies, held so that no other one takes its address, and the copy.
    PyObject *shared_templates[template_slots] = {};
    PyObject *own_templates[template_slots] = {};
};

/// This thread's objects, for its current thread state: null with the exception set when they
/// cannot be attached to it. They are released when the interpreter clears that thread state as
/// the thread ends (a capsule in the thread state's dict); whatever keeps them from being released
/// there (the state cleared by another thread, or the capsule dropped by code that dug the dict out
/// of the collector) only keeps them longer: nothing else releases them, so they never go while in
/// use.
ThreadObjects *thread_objects();

} // namespace dv

#endif
