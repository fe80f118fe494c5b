// A shortcut in front of nanobind's dispatcher for the one call shape that the framework uses.
#pragma once

#include <Python.h>

namespace dv {

/// Puts `shortcut` into the vectorcall slot of `func`, a function or method object bound by
/// nanobind, and stores the dispatcher the slot held in `dispatcher`: the shortcut hands it every
/// call it does not take itself, so keyword calls, wrong argument counts and refused arguments
/// keep the binding layer's behaviour and messages. Leaves `func` as it is when its type has no
/// vectorcall slot, and `dispatcher` as it is when the slot holds the shortcut already (the module
/// executed again).
inline void install_call_shortcut(PyObject *func, vectorcallfunc shortcut, vectorcallfunc &dispatcher) {
    PyTypeObject *type = Py_TYPE(func);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        return;
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(func) + type->tp_vectorcall_offset);
    if (*slot == shortcut)
        return;
    dispatcher = *slot;
    *slot = shortcut;
}

} // namespace dv
