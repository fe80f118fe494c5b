// The binding edge: every public function and method as the interpreter's own builtin, which takes
// the framework's call shapes itself and hands every other to nanobind's function behind it; and
// the turn of a native result into what a bound function returns.
#pragma once

#include <Python.h>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>
#include <nanobind/nanobind.h>

#include "common/process_ref.h"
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
/// it: owned, or thrown as `nb::python_error`. The bound body and its entry point share the
/// native function, so both give the same outcome.
inline nanobind::object result_or_raise(PyObject *result) {
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    if (!result)
        throw nanobind::python_error();
    return nanobind::steal(result);
}

/*
 * Profilers (cProfile, `sys.setprofile`'s C-call events) and `inspect.signature` know the
 * interpreter's own builtin functions and method descriptors only: a nanobind function object is
 * neither, so its calls were folded into the caller's time and its signature read
 * `(*args, **kwargs)`. So each public function is a builtin (METH_FASTCALL | METH_KEYWORDS, with
 * a text signature in its docstring) and each public method a method descriptor of its class.
 *
 * The builtin takes the framework's call shapes itself (positional, as measured: nanobind's
 * matching of named parameters costs about 670 instructions a call, against 150 for a METH_O
 * builtin such as `len`) and hands every other call, unchanged, to the nanobind function that
 * the module defined under the same name: keywords, defaults, conversions and the TypeError of
 * a mismatch, with the accepted signatures it lists, stay nanobind's. The interpreter calls a
 * builtin faster than a nanobind function object, and a method descriptor straight from the
 * call instruction once it has seen the instance's exact class.
 *
 * A method descriptor checks the class of `self` itself when called unbound
 * (`FieldPlan.execute(row_plan, payload)`), with a message of its own; its vectorcall slot is
 * replaced so that such a call reaches nanobind's dispatcher, as before. Instances of the exact
 * class are called through the method's own C function, which the interpreter calls directly.
 *
 * The builtins are made when the module's execution ends, after every definition (a definition
 * of the same name makes a new nanobind function), from the nanobind function each name then
 * gives; the import fails when that is not a nanobind function of one overload.
 */

/// What the entry point of a function `Call` declares:
///     static constexpr const char *name;  // the name nanobind bound
///     static constexpr const char *doc;   // "name($module, /, ...)\n--\n\n" and the docstring
/// and the call shape it takes itself, if any:
///     static bool takes(PyObject *const *args, Py_ssize_t nargs);    // a call without keywords
///     static PyObject *call(PyObject *const *args, Py_ssize_t nargs); // a new reference, or null
///                                                                     // with the exception set
/// `call` must be the body of the bound function itself, so that both give the same outcome.
/// A method's entry point declares the same with `PyObject *self` in front of `args`, and
/// "name($self, /, ...)" as its text signature.
template <typename Call>
concept FunctionShortcut = requires(PyObject *const *args, Py_ssize_t nargs) {
    { Call::takes(args, nargs) } -> std::same_as<bool>;
    { Call::call(args, nargs) } -> std::same_as<PyObject *>;
};

template <typename Call>
concept MethodShortcut = requires(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    { Call::takes(self, args, nargs) } -> std::same_as<bool>;
    { Call::call(self, args, nargs) } -> std::same_as<PyObject *>;
};

/// Calls `callable` with `self` in front of the positional arguments of a vectorcall.
inline PyObject *call_with_self(PyObject *callable, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    const Py_ssize_t count = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    // Room for every argument of `FieldPlan.add` by keyword, and `self`.
    constexpr Py_ssize_t room = 24;
    PyObject *local[room];
    struct Free {
        void operator()(PyObject **stack) const { PyMem_Free(stack); }
    };
    std::unique_ptr<PyObject *[], Free> allocated;
    PyObject **stack = local;
    if (count + 1 > room) {
        allocated.reset(static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * static_cast<std::size_t>(count + 1))));
        if (!allocated)
            return PyErr_NoMemory();
        stack = allocated.get();
    }
    stack[0] = self;
    std::memcpy(stack + 1, args, sizeof(PyObject *) * static_cast<std::size_t>(count));
    return PyObject_Vectorcall(callable, stack, static_cast<std::size_t>(nargs + 1), kwnames);
}

/// The entry point of the module function `Call`.
template <typename Call>
struct FunctionEntry {
    /// nanobind's function of the same name: every call shape that `Call` does not take.
    static inline ProcessRef<> binding;

    static PyObject *front(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        if constexpr (FunctionShortcut<Call>) {
            if (!kwnames && Call::takes(args, nargs)) [[likely]]
                return Call::call(args, nargs);
        }
        return PyObject_Vectorcall(binding.object(), args, static_cast<std::size_t>(nargs), kwnames);
    }

    static inline PyMethodDef definition = {Call::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&front)),
                                            METH_FASTCALL | METH_KEYWORDS, Call::doc};
};

/// The entry point of the method `Call` of a bound class.
template <typename Call>
struct MethodEntry {
    /// nanobind's method of the same name: every call shape that `Call` does not take.
    static inline ProcessRef<> binding;

    /// `instance.method(...)`, and a bound method called: `self` is an instance of the class.
    static PyObject *front(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        if constexpr (MethodShortcut<Call>) {
            if (!kwnames && Call::takes(self, args, nargs)) [[likely]]
                return Call::call(self, args, nargs);
        }
        return call_with_self(binding.object(), self, args, nargs, kwnames);
    }

    /// `Class.method(...)`: the descriptor called, its first argument whatever the caller gave.
    static PyObject *unbound(PyObject *, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
        if constexpr (MethodShortcut<Call>) {
            const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
            if (!kwnames && nargs >= 1 && Call::takes(args[0], args + 1, nargs - 1)) [[likely]]
                return Call::call(args[0], args + 1, nargs - 1);
        }
        return PyObject_Vectorcall(binding.object(), args, nargsf, kwnames);
    }

    static inline PyMethodDef definition = {Call::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&front)),
                                            METH_FASTCALL | METH_KEYWORDS, Call::doc};
};

/// An entry point waiting for the end of the module's execution.
struct PendingEntry {
    nanobind::object scope; ///< the module, or the bound class of a method
    PyMethodDef *definition;
    ProcessRef<> *binding;
    vectorcallfunc unbound; ///< a method's unbound call; null for a module function
};

/// The entry points added during the module's execution in progress.
inline std::vector<PendingEntry> &pending_entries() {
    static std::vector<PendingEntry> pending;
    return pending;
}

/// Makes the module function `Call::name` of `module` a builtin when the module's execution ends.
template <typename Call>
void add_function_entry(nanobind::handle module) {
    using Entry = FunctionEntry<Call>;
    pending_entries().push_back({nanobind::borrow(module), &Entry::definition, &Entry::binding, nullptr});
}

/// Makes the method `Call::name` of the bound class `cls` a method descriptor when the module's
/// execution ends.
template <typename Call>
void add_method_entry(nanobind::handle cls) {
    using Entry = MethodEntry<Call>;
    pending_entries().push_back({nanobind::borrow(cls), &Entry::definition, &Entry::binding, &Entry::unbound});
}

/// The call shape that the entry point of a method whose body is `Body(native, argument)` takes
/// itself: one positional argument (other than None unless `TakesNone`) on a ready instance of
/// exactly the class that `add_bound_method_entry` named, the framework's way of calling it.
/// `method` is the same body as nanobind binds it. A class derived from it gives `name` and `doc`.
template <typename Native, PyObject *(*Body)(const Native &, PyObject *), bool TakesNone = false>
struct BoundMethodCall {
    static inline PyTypeObject *bound_class = nullptr;

    static bool takes(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
        return nargs == 1 && Py_IS_TYPE(self, bound_class) && (TakesNone || args[0] != Py_None)
               && nanobind::inst_ready(self);
    }
    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t) {
        return Body(*nanobind::inst_ptr<Native>(self), args[0]);
    }

    /// The bound method.
    static nanobind::object method(const Native &native, nanobind::handle argument) {
        return result_or_raise(Body(native, argument.ptr()));
    }
};

/// Gives the bound class `cls` the entry point of the method `Call`, a `BoundMethodCall`, which
/// takes calls on exact instances of `cls` itself.
template <typename Call>
void add_bound_method_entry(nanobind::handle cls) {
    Call::bound_class = reinterpret_cast<PyTypeObject *>(cls.ptr());
    add_method_entry<Call>(cls);
}

/// True when `callable` is the builtin of the module function `Call`: calling it enters `Call`,
/// which no other object does.
template <typename Call>
bool is_function_entry(PyObject *callable) {
    return PyCFunction_Check(callable)
           && reinterpret_cast<PyCFunctionObject *>(callable)->m_ml == &FunctionEntry<Call>::definition;
}

/// Puts one entry point in place of the nanobind function that its name finally gives. False
/// with an exception set when that is not a nanobind function of one overload (a nanobind release
/// that this was not tested with) or the builtin cannot be made.
inline bool install_entry(PyObject *module, const PendingEntry &entry) {
    const char *name = entry.definition->ml_name;
    nanobind::object func = nanobind::steal(PyObject_GetAttrString(entry.scope.ptr(), name));
    if (!func)
        return false;
    const char *problem = nullptr;
    const char *kind = Py_TYPE(func.ptr())->tp_name;
    if (std::strcmp(kind, entry.unbound ? "nanobind.nb_method" : "nanobind.nb_func") != 0)
        problem = "it is not a nanobind function";
    else if (Py_SIZE(func.ptr()) != 1)
        // With more than one overload, a call that the builtin takes could belong to another.
        problem = "it has more than one overload";
    else if (entry.unbound && PyMethodDescr_Type.tp_vectorcall_offset != offsetof(PyMethodDescrObject, vectorcall))
        problem = "the interpreter's method descriptors keep no vectorcall slot";
    if (problem) {
        PyErr_Format(PyExc_SystemError, "%s: cannot install the entry point of %s: %s", PyModule_GetName(module), name,
                     problem);
        return false;
    }
    nanobind::object builtin;
    if (entry.unbound) {
        builtin = nanobind::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(entry.scope.ptr()), entry.definition));
        if (builtin)
            reinterpret_cast<PyMethodDescrObject *>(builtin.ptr())->vectorcall = entry.unbound;
    } else {
        nanobind::object module_name = nanobind::steal(PyModule_GetNameObject(entry.scope.ptr()));
        if (module_name)
            builtin = nanobind::steal(PyCFunction_NewEx(entry.definition, entry.scope.ptr(), module_name.ptr()));
    }
    if (!builtin)
        return false;
    // A module executed again defines its functions again: the builtins of both then reach the
    // nanobind function of the latest, which is the same function. Without the GIL another thread
    // may be calling through the one held, which nothing else may hold: the first is kept.
#ifdef Py_GIL_DISABLED
    if (!entry.binding->get())
        entry.binding->reset(func.release().ptr());
#else
    entry.binding->reset(func.release().ptr());
#endif
    return PyObject_SetAttrString(entry.scope.ptr(), name, builtin.ptr()) == 0;
}

/// Installs every entry point added during the module's execution, which ends with this.
/// Returns false with an exception set when one cannot be installed. The list is emptied either
/// way.
inline bool install_entry_points(PyObject *module) {
    std::vector<PendingEntry> pending;
    pending.swap(pending_entries());
    for (const PendingEntry &entry : pending) {
        if (!install_entry(module, entry))
            return false;
    }
    return true;
}

/// Drops the entry points of a module execution that failed.
inline void drop_entry_points() {
    std::vector<PendingEntry> pending;
    pending.swap(pending_entries());
}

} // namespace dv
