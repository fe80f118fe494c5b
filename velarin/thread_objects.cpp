// What each thread keeps of its own without the GIL, and its release when the thread ends.
#include "velarin/thread_objects.h"

#ifdef Py_GIL_DISABLED

#include "velarin/process_record.h"

namespace dv {
namespace {

constexpr const char *capsule_name = "dravik._velarin.thread_objects";

constinit thread_local ThreadObjects current_objects;

/// Drops every reference `objects` hold. Can run finalizers of the objects dropped (copies of
/// contexts and dicts of str to None, which have none of Python's).
void release(ThreadObjects &objects) {
    PyObject *exact_create = objects.exact_create;
    PyObject *shared[ThreadObjects::template_slots], *own[ThreadObjects::template_slots];
    for (std::size_t i = 0; i < ThreadObjects::template_slots; ++i) {
        shared[i] = objects.shared_templates[i];
        own[i] = objects.own_templates[i];
    }
    objects = ThreadObjects{};
    Py_XDECREF(exact_create);
    for (std::size_t i = 0; i < ThreadObjects::template_slots; ++i) {
        Py_XDECREF(shared[i]);
        Py_XDECREF(own[i]);
    }
}

/// The capsule's destructor, run as the thread state's dict is cleared. Only the thread that owns
/// the objects may touch them: the interpreter clears a thread's state on that thread as it ends,
/// with the state still current. Anywhere else they are left as they are.
void on_thread_state_clear(PyObject *capsule) {
    auto *objects = static_cast<ThreadObjects *>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!objects) {
        PyErr_Clear();
        return;
    }
    // The capsule names the thread state it was made for: a capsule of an ended thread, dropped
    // later on a thread whose block of thread-locals took the same address, leaves that thread's.
    const auto made_for = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(capsule));
    PyThreadState *state = PyThreadState_GetUnchecked();
    if (objects == &current_objects && state && objects->thread == PyThreadState_GetID(state)
        && made_for == objects->thread)
        release(*objects);
}

/// Python errors declined: none (null with the exception set on failure).
[[gnu::noinline]] ThreadObjects *attach(ThreadObjects &objects, std::uint64_t thread) {
    // Left by an earlier thread state of this thread whose clearing did not release them.
    release(objects);
    PyObject *states = PyThreadState_GetDict();
    if (!states) {
        PyErr_SetString(PyExc_RuntimeError, "dravik._velarin: this thread has no thread state dict");
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(&objects, capsule_name, &on_thread_state_clear);
    if (!capsule || PyCapsule_SetContext(capsule, reinterpret_cast<void *>(static_cast<std::uintptr_t>(thread))) < 0) {
        Py_XDECREF(capsule);
        return nullptr;
    }
    // Set once stored: an earlier capsule replaced here, whose destructor runs as it is, finds
    // objects of no thread state and leaves them.
    const int stored = PyDict_SetItem(states, process_record().name_thread_objects, capsule);
    Py_DECREF(capsule);
    if (stored < 0)
        return nullptr;
    objects.thread = thread;
    return &objects;
}

} // namespace

ThreadObjects *thread_objects() {
    const std::uint64_t thread = PyThreadState_GetID(PyThreadState_Get());
    ThreadObjects &objects = current_objects;
    if (objects.thread == thread) [[likely]]
        return &objects;
    return attach(objects, thread);
}

} // namespace dv

#endif
