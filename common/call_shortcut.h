// The binding edge: a shortcut in front of nanobind's dispatcher for the one call shape that the
// framework uses, and the turn of a native result into what a bound function returns.
#pragma once

#include <Python.h>
#include <cassert>
#include <nanobind/nanobind.h>

#include "common/step_result.h"

namespace dv {

/// The result of a step that may decline as a bound function returns it: the value on `Ok`,
/// None on `Fallback`, null with the exception set on `Error`.
inline PyObject *value_or_none(StepResult result, nanobind::object &value) {
    assert_step_contract(result);
    switch (result) {
        case StepResult::Ok: return value.release().ptr();
        case StepResult::Fallback: Py_RETURN_NONE;
        case StepResult::Error: break;
    }
    return nullptr;
}

/// A native result (a new reference, or null with an exception set) as a bound function returns
/// it: owned, or thrown as `nb::python_error`. The bound body and its shortcut share the native
/// function, so both give the same outcome.
inline nanobind::object result_or_raise(PyObject *result) {
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    if (!result)
        throw nanobind::python_error();
    return nanobind::steal(result);
}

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

/// `install_call_shortcut` for the method `name` of the bound class `cls`, as its dict holds it.
inline void install_method_shortcut(nanobind::handle cls, const char *name, vectorcallfunc shortcut,
                                    vectorcallfunc &dispatcher) {
    nanobind::object method = cls.attr("__dict__")[name];
    install_call_shortcut(method.ptr(), shortcut, dispatcher);
}

} // namespace dv
