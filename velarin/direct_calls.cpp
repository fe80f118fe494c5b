// Calls of user callables that take the interpreter's own shortcut where its generic call would
// build and unpack argument containers, with the same outcome as the generic call.
#include "velarin/direct_calls.h"

#include <nanobind/nanobind.h>

#include "velarin/private_api.h"
#include "velarin/reference_cache.h"

namespace dv {
namespace {

namespace nb = nanobind;

/// What the shortcuts know, learned once per process and never released, like the reference
/// cache.
struct DirectCalls {
    /// The creation slot that the interpreter gives every class with a Python `__init__`: it
    /// looks `__init__` up on the class and calls it with the instance prepended.
    initproc python_init = nullptr;
    PyObject *name_init = nullptr;
    /// The first sealed pattern class seen, and its `search` method descriptor.
    PyTypeObject *pattern_type = nullptr;
    PyObject *pattern_search = nullptr;
};

DirectCalls &direct_calls() {
    static DirectCalls calls;
    return calls;
}

/// `cls(*args, **kwargs)` for a class that `type.__call__` would create with `object.__new__`
/// and then initialise through its Python `__init__`: the same allocation, the same `__init__`
/// call with the instance prepended and the keywords as given, the same check of its result.
/// `object.__new__` accepts the arguments because the class has its own `__init__`.
PyObject *construct(PyTypeObject *cls, PyObject *init, PyObject **args, std::size_t nargs, PyObject *kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    nb::object instance = nb::steal(cls->tp_alloc(cls, 0));
    if (instance) {
        PyObject *saved = args[-1];
        args[-1] = instance.ptr();
        nb::object returned = nb::steal(PyObject_Vectorcall(init, args - 1, nargs + 1, kwnames));
        args[-1] = saved;
        if (returned && !returned.is_none()) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                         Py_TYPE(returned.ptr())->tp_name);
            returned.reset();
        }
        if (!returned)
            instance.reset();
    }
    Py_LeaveRecursiveCall();
    return instance.release().ptr();
}

/// A class whose `search` attribute lookup on an instance always finds the same method
/// descriptor: the class cannot be changed or subclassed, its instances have no attribute dict
/// and use the generic attribute lookup, and the descriptor sits in the class's own dict.
/// Returns that descriptor as a new reference, or null (with no exception) otherwise.
PyObject *sealed_search_method(PyTypeObject *type) {
    constexpr unsigned long required = Py_TPFLAGS_IMMUTABLETYPE;
    constexpr unsigned long refused = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MANAGED_DICT;
    if ((type->tp_flags & (required | refused)) != required || type->tp_dictoffset != 0
        || type->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    PyObject *name = reference_cache().name_search;
    nb::object method = nb::steal(type_lookup(type, name));
    if (!method || !Py_IS_TYPE(method.ptr(), &PyMethodDescr_Type))
        return nullptr;
    nb::object own_dict = nb::steal(PyType_GetDict(type));
    PyObject *own = nullptr;
    if (!own_dict || PyDict_GetItemRef(own_dict.ptr(), name, &own) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object own_method = nb::steal(own);
    return own_method.is(method) ? method.release().ptr() : nullptr;
}

} // namespace

bool ensure_direct_calls() {
    DirectCalls &calls = direct_calls();
    if (calls.python_init)
        return true;
    // Any `__init__` in a class's dict other than one of the interpreter's own slot wrappers
    // gives the class that generic slot; the probe is never instantiated.
    nb::object name_init = nb::steal(PyUnicode_InternFromString("__init__"));
    nb::object probe_dict = nb::steal(PyDict_New());
    if (!name_init || !probe_dict || PyDict_SetItem(probe_dict.ptr(), name_init.ptr(), Py_None) < 0)
        return false;
    nb::object probe = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O",
                                                       "Probe", probe_dict.ptr()));
    if (!probe)
        return false;
    if (!PyType_Check(probe.ptr())) {
        PyErr_SetString(PyExc_SystemError, "dravik._velarin: the __init__ probe is not a class");
        return false;
    }
    calls.name_init = name_init.release().ptr();
    calls.python_init = reinterpret_cast<PyTypeObject *>(probe.ptr())->tp_init;
    return true;
}

PyObject *call_with_keywords(PyObject *callable, PyObject **args, std::size_t nargs, PyObject *kwnames) {
    const DirectCalls &calls = direct_calls();
    if (Py_IS_TYPE(callable, &PyType_Type)) {
        auto *cls = reinterpret_cast<PyTypeObject *>(callable);
        if (calls.python_init && cls->tp_init == calls.python_init && cls->tp_new == PyBaseObject_Type.tp_new
            && !(cls->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
            // Found as `type.__call__` finds it: through the class's method resolution order.
            nb::object init = nb::steal(type_lookup(cls, calls.name_init));
            if (init && PyFunction_Check(init.ptr()))
                return construct(cls, init.ptr(), args, nargs, kwnames);
        }
    }
    return PyObject_Vectorcall(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

PyObject *call_search(PyObject *pattern, PyObject *text) {
    DirectCalls &calls = direct_calls();
    PyTypeObject *type = Py_TYPE(pattern);
    if (!calls.pattern_type) {
        if (PyObject *method = sealed_search_method(type)) {
            calls.pattern_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(type));
            calls.pattern_search = method;
        }
    }
    if (type == calls.pattern_type) {
        PyObject *call_args[] = {pattern, text};
        return PyObject_Vectorcall(calls.pattern_search, call_args, 2, nullptr);
    }
    return PyObject_CallMethodOneArg(pattern, reference_cache().name_search, text);
}

} // namespace dv
