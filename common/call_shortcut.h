// A shortcut in front of nanobind's dispatcher for the one call shape that the framework uses.
#pragma once

#include <Python.h>

namespace dv {

/// Puts `shortcut` into the vectorcall slot of `func`, a function or method object bound by
/// nanobind, and returns the dispatcher the slot held: the shortcut hands it every call it does
/// not take itself, so keyword calls, wrong argument counts and refused arguments keep the
/// binding layer's behaviour and messages. Returns null and leaves `func` as it is when its type
/// has no vectorcall slot; returns `fallback` when the slot holds the shortcut already (the
/// module executed again).
inline vectorcallfunc install_call_shortcut(PyObject *func, vectorcallfunc shortcut, vectorcallfunc fallback) {
    PyTypeObject *type = Py_TYPE(func);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        return nullptr;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(func) + type->tp_vectorcall_offset);
    if (*slot == shortcut)
        return fallback;
    vectorcallfunc dispatcher = *slot;
    *slot = shortcut;
    return dispatcher;
}

} // namespace dv
