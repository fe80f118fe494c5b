// The binding edge: a shortcut in front of nanobind's dispatcher for the one call shape that the
// framework uses, and the turn of a native result into what a bound function returns.
#pragma once

#include <Python.h>
#include <cassert>
#include <cstring>
#include <vector>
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

/*
 * nanobind matches the arguments of every call against each overload's signature, which for
 * named parameters goes through its slowest loop: `convert(code=0, raw=x)` (code 0 gives the
 * value itself) costs about 670 instructions a call there (callgrind, the loop's own cost taken
 * off), against 150 for a METH_O builtin such as `len`. The framework calls the hot functions one
 * way only, positionally, so a shortcut put into the vectorcall slot of nanobind's function object
 * takes that shape straight to the body (`convert(0, x)`: 290) and hands every other call to the
 * dispatcher the slot held, which keeps nanobind's keywords, defaults, conversions and TypeError
 * messages. A PyMethodDef builtin would be faster still, but it would lose those, and the
 * signatures that the stubs and docstrings are made from.
 *
 * This relies on nanobind keeping the dispatcher in a vectorcall slot of each function object
 * (true of the releases pinned in pyproject.toml); the installation checks it, and fails the
 * import when it does not hold. A definition of the same name makes a new function object
 * without the shortcut, so shortcuts are installed when the module's execution ends, after
 * every definition.
 */

/// The shortcut of one bound function. `Call` names the call shape it takes and the body:
///     static bool takes(PyObject *const *args, Py_ssize_t nargs);   // a call without keywords
///     static PyObject *call(PyObject *const *args, Py_ssize_t nargs); // a new reference, or null
///                                                                      // with the exception set
/// `call` must be the body of the bound function itself, so that both give the same outcome.
template <typename Call>
struct CallShortcut {
    /// nanobind's dispatcher of the function, which the slot held before.
    static inline vectorcallfunc dispatcher = nullptr;

    static PyObject *vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (!kwnames && Call::takes(args, nargs)) [[likely]]
            return Call::call(args, nargs);
        return dispatcher(self, args, nargsf, kwnames);
    }
};

/// A shortcut waiting for the end of the module's execution.
struct PendingShortcut {
    nanobind::object scope;
    const char *name;
    vectorcallfunc shortcut;
    vectorcallfunc *dispatcher;
};

/// The shortcuts added during the module's execution in progress.
inline std::vector<PendingShortcut> &pending_shortcuts() {
    static std::vector<PendingShortcut> pending;
    return pending;
}

/// Gives the function or method `name` of `scope` (a module or a bound class) the shortcut of
/// `Call`, installed when the module's execution ends.
template <typename Call>
void add_call_shortcut(nanobind::handle scope, const char *name) {
    pending_shortcuts().push_back(
        {nanobind::borrow(scope), name, &CallShortcut<Call>::vectorcall, &CallShortcut<Call>::dispatcher});
}

/// Installs one shortcut into the vectorcall slot of the function that `name` finally gives.
/// False with SystemError set when the object is not a nanobind function of one overload with
/// such a slot (a nanobind release that this was not tested with).
inline bool install_call_shortcut(PyObject *module, const PendingShortcut &pending) {
    nanobind::object func = nanobind::steal(PyObject_GetAttrString(pending.scope.ptr(), pending.name));
    if (!func)
        return false;
    PyTypeObject *type = Py_TYPE(func.ptr());
    const char *problem = nullptr;
    if (std::strcmp(type->tp_name, "nanobind.nb_func") != 0 && std::strcmp(type->tp_name, "nanobind.nb_method") != 0)
        problem = "it is not a nanobind function";
    else if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0)
        problem = "its function object keeps no vectorcall slot";
    else if (Py_SIZE(func.ptr()) != 1)
        // With more than one overload, a call that the shortcut takes could belong to another.
        problem = "it has more than one overload";
    if (problem) {
        PyErr_Format(PyExc_SystemError, "%s: cannot install the call shortcut of %s: %s", PyModule_GetName(module),
                     pending.name, problem);
        return false;
    }
    auto *slot = reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(func.ptr()) + type->tp_vectorcall_offset);
    if (*slot != pending.shortcut) {
        *pending.dispatcher = *slot;
        *slot = pending.shortcut;
    }
    return true;
}

/// Installs every shortcut added during the module's execution, which ends with this. Returns
/// false with an exception set when one cannot be installed. The list is emptied either way.
inline bool install_call_shortcuts(PyObject *module) {
    std::vector<PendingShortcut> pending;
    pending.swap(pending_shortcuts());
    for (const PendingShortcut &shortcut : pending) {
        if (!install_call_shortcut(module, shortcut))
            return false;
    }
    return true;
}

/// Drops the shortcuts of a module execution that failed.
inline void drop_call_shortcuts() {
    std::vector<PendingShortcut> pending;
    pending.swap(pending_shortcuts());
}

} // namespace dv
