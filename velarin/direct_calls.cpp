// Calls of user callables that take the interpreter's own shortcut where its generic call would
// build and unpack argument containers, with the same outcome as the generic call.
#include "velarin/direct_calls.h"

#include <utility>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/private_api.h"
#include "velarin/process_record.h"

namespace dv {
namespace {

namespace nb = nanobind;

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
/// `Ok` with that descriptor in `method`; `Fallback` for any other class.
/// Python errors declined: the lookup in the class's own dict.
StepResult sealed_search_method(PyTypeObject *type, nb::object &method) {
    constexpr unsigned long required = Py_TPFLAGS_IMMUTABLETYPE;
    constexpr unsigned long refused = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MANAGED_DICT;
    if ((type->tp_flags & (required | refused)) != required || type->tp_dictoffset != 0
        || type->tp_getattro != PyObject_GenericGetAttr)
        return StepResult::Fallback;
    PyObject *name = process_record().name_search;
    nb::object found = nb::steal(type_lookup(type, name));
    if (!found || !Py_IS_TYPE(found.ptr(), &PyMethodDescr_Type))
        return StepResult::Fallback;
    nb::object own_dict = nb::steal(PyType_GetDict(type));
    PyObject *own = nullptr;
    if (!own_dict || PyDict_GetItemRef(own_dict.ptr(), name, &own) < 0)
        return decline();
    nb::object own_method = nb::steal(own);
    if (!own_method.is(found))
        return StepResult::Fallback;
    method = std::move(found);
    return StepResult::Ok;
}

} // namespace

bool learn_direct_calls(ProcessRecord &record) {
    // Any `__init__` in a class's dict other than one of the interpreter's own slot wrappers
    // gives the class that generic slot; the probe is never instantiated.
    nb::object probe_dict = nb::steal(PyDict_New());
    if (!probe_dict || PyDict_SetItem(probe_dict.ptr(), record.name_init, Py_None) < 0)
        return false;
    nb::object probe = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O",
                                                       "Probe", probe_dict.ptr()));
    if (!probe)
        return false;
    if (!PyType_Check(probe.ptr())) {
        PyErr_SetString(PyExc_SystemError, "dravik._velarin: the __init__ probe is not a class");
        return false;
    }
    record.python_init = reinterpret_cast<PyTypeObject *>(probe.ptr())->tp_init;

    nb::object re = nb::steal(PyImport_ImportModule("re"));
    nb::object pattern = re ? nb::steal(PyObject_GetAttrString(re.ptr(), "Pattern")) : nb::object();
    if (!pattern)
        return false;
    record.pattern_type.reset(nullptr);
    record.pattern_search.reset(nullptr);
    nb::object method;
    if (PyType_Check(pattern.ptr())
        && sealed_search_method(reinterpret_cast<PyTypeObject *>(pattern.ptr()), method) == StepResult::Ok) {
        record.pattern_type.reset(reinterpret_cast<PyTypeObject *>(pattern.release().ptr()));
        record.pattern_search.reset(method.release().ptr());
    }
    return true;
}

PyObject *call_with_keywords(PyObject *callable, PyObject **args, std::size_t nargs, PyObject *kwnames) {
    const ProcessRecord &record = process_record();
    if (Py_IS_TYPE(callable, &PyType_Type)) {
        auto *cls = reinterpret_cast<PyTypeObject *>(callable);
        if (cls->tp_init == record.python_init && cls->tp_new == PyBaseObject_Type.tp_new
            && !(cls->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
            // Found as `type.__call__` finds it: through the class's method resolution order.
            nb::object init = nb::steal(type_lookup(cls, record.name_init));
            if (init && PyFunction_Check(init.ptr()))
                return construct(cls, init.ptr(), args, nargs, kwnames);
        }
    }
    return PyObject_Vectorcall(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

PyObject *call_search(PyObject *pattern, PyObject *text) {
    const ProcessRecord &record = process_record();
    if (Py_TYPE(pattern) == record.pattern_type) {
        PyObject *call_args[] = {pattern, text};
        return PyObject_Vectorcall(record.pattern_search, call_args, 2, nullptr);
    }
    return PyObject_CallMethodOneArg(pattern, record.name_search, text);
}

} // namespace dv
