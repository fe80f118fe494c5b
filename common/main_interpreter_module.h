// The module definition both engines use: nanobind's, refusing every interpreter but the main one.
#pragma once

#include <nanobind/nanobind.h>

#include "common/call_shortcut.h"

/*
 * Both engines keep process-wide state that holds Python objects: nanobind's internals (its
 * function and class types), each engine's process record, the bound classes. Whichever interpreter fills it first would hand its own objects to every other one.
 * The definition declares that it does not support multiple interpreters, but an interpreter
 * made with the legacy configuration (`Py_NewInterpreter`, mod_wsgi's application groups) does
 * not enforce that declaration. So the execution step checks the interpreter itself, before
 * nanobind's own execution step fills anything.
 *
 * `NB_MODULE` cannot take a step in front of nanobind's, so this is that macro with the check
 * added, and with the entry points installed once the body has defined everything. It calls
 * nanobind's own execution step and teardown (`nb_module_exec`, `nb_module_free`), internals of
 * the releases pinned in pyproject.toml. A refused module object never ran nanobind's step; its
 * teardown must then not release what that step takes, which the module's state records.
 */

namespace dv {

/// Per module object: whether nanobind's execution step ran for it.
struct MainInterpreterModuleState {
    bool nanobind_entered;
};

/// Returns 0 in the main interpreter; otherwise -1 with ImportError "<name>: only the main
/// interpreter can import this module".
inline int refuse_other_interpreters(PyObject *module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return 0;
    nanobind::object name = nanobind::steal(PyModule_GetNameObject(module));
    if (!name)
        return -1;
    nanobind::object message =
        nanobind::steal(PyUnicode_FromFormat("%U: only the main interpreter can import this module", name.ptr()));
    if (message)
        PyErr_SetImportError(message.ptr(), name.ptr(), nullptr);
    return -1;
}

/// The module's teardown: releases nanobind's internals only for a module whose step took them.
inline void free_main_interpreter_module(void *module) {
    auto *state = static_cast<MainInterpreterModuleState *>(PyModule_GetState(static_cast<PyObject *>(module)));
    if (state && state->nanobind_entered)
        nanobind::detail::nb_module_free(module);
}

/// Binds a class (`bind` defines it in `module`), or on a later execution of the module (imported
/// again after it left `sys.modules`) sets the class that the first execution registered:
/// nanobind keeps one Python type per C++ class for the process, and a second registration would
/// only warn, leave the new module without the class and add every method to the old class a
/// second time.
template <typename Native>
void bind_class_once(nanobind::module_ &module, const char *name, void (*bind)(nanobind::module_ &)) {
    if (nanobind::handle registered = nanobind::type<Native>()) {
        module.attr(name) = registered;
        return;
    }
    bind(module);
}

} // namespace dv

#define DV_MAIN_INTERPRETER_MODULE(name, variable) DV_MAIN_INTERPRETER_MODULE_IMPL(name, variable)
#define DV_MAIN_INTERPRETER_MODULE_IMPL(name, variable)                                                 \
    static void dv_##name##_exec_impl(nanobind::module_);                                              \
    static int dv_##name##_exec(PyObject *m) {                                                         \
        if (dv::refuse_other_interpreters(m) < 0)                                                      \
            return -1;                                                                                 \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                                            \
        static_cast<dv::MainInterpreterModuleState *>(PyModule_GetState(m))->nanobind_entered = true;  \
        try {                                                                                          \
            dv_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                             \
            if (dv::install_entry_points(m))                                                           \
                return 0;                                                                              \
        } catch (nanobind::python_error &e) {                                                          \
            dv::drop_entry_points();                                                                   \
            e.restore();                                                                               \
        } catch (const std::exception &e) {                                                            \
            dv::drop_entry_points();                                                                   \
            PyErr_SetString(PyExc_ImportError, e.what());                                              \
            return -1;                                                                                 \
        }                                                                                              \
        nanobind::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension."); \
        return -1;                                                                                     \
    }                                                                                                  \
    static PyModuleDef_Slot dv_##name##_slots[] = {{Py_mod_exec, (void *)dv_##name##_exec}, NB_MODULE_SLOTS_2}; \
    static struct PyModuleDef dv_##name##_module = {                                                   \
        PyModuleDef_HEAD_INIT, #name, nullptr, sizeof(dv::MainInterpreterModuleState), nullptr,        \
        dv_##name##_slots, nullptr, nullptr, dv::free_main_interpreter_module};                        \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                               \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&dv_##name##_module); }         \
    void dv_##name##_exec_impl(nanobind::module_ variable)
