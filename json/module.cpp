// The `dravik._json` module: `dumps`, `loads`, `noop` and `standard_default`, and the classes of
// json/plan_bindings.cpp.
#include <nanobind/nanobind.h>

#include "common/call_shortcut.h"
#include "common/json_input.h"
#include "common/main_interpreter_module.h"
#include "json/decoder.h"
#include "json/dumps.h"
#include "json/encoder.h"
#include "json/object_plan.h"
#include "json/plan_bindings.h"
#include "json/standard_values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// `loads(data)`: the text of `data`, decoded.
PyObject *decode_input(PyObject *data) {
    dv::JsonInput input;
    if (!input.open(data))
        return nullptr;
    return dv::decode_json(input.data(), input.length());
}

/// `loads(data)`, which takes one positional argument itself, the framework's way of calling it.
struct LoadsCall {
    static constexpr const char *name = "loads";
    static constexpr const char *doc = "loads($module, /, data)\n--\n\nParse JSON from bytes or str.";

    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 1; }
    static PyObject *call(PyObject *const *args, Py_ssize_t) { return decode_input(args[0]); }
};

/// `dumps(obj, default=None)`, which takes `dumps(obj)` and `dumps(obj, default)` itself.
struct DumpsCall {
    static constexpr const char *name = "dumps";
    static constexpr const char *doc = "dumps($module, /, obj, default=None)\n--\n\nSerialise an object to JSON bytes.";

    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 1 || nargs == 2; }
    static PyObject *call(PyObject *const *args, Py_ssize_t nargs) {
        return dv::dumps(args[0], nargs == 1 || args[1] == Py_None ? nullptr : args[1]);
    }
};

/// `noop()`, which takes the call without arguments itself.
struct NoopCall {
    static constexpr const char *name = "noop";
    static constexpr const char *doc = "noop($module, /)\n--\n\nDo nothing. Used to measure the Python<->native call cost.";

    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 0; }
    static PyObject *call(PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }
};

nb::object dumps(nb::handle obj, nb::handle default_) {
    return dv::result_or_raise(dv::dumps(obj.ptr(), default_.is_none() ? nullptr : default_.ptr()));
}

nb::object loads(nb::handle data) { return dv::result_or_raise(decode_input(data.ptr())); }

nb::object standard_default(nb::handle value) { return dv::result_or_raise(dv::standard_default(value.ptr())); }

} // namespace

DV_MAIN_INTERPRETER_MODULE(_json, m) {
#ifndef DRAVIK_LEAK_WARNINGS
    nb::set_leak_warnings(false);
#endif
    // Before any function exists: the first `dumps` with `standard_default` finds the standard
    // types ready, as every later one does.
    if (!dv::load_standard_values())
        throw nb::python_error();
    m.attr("__doc__") = "Dravik native JSON engine: yyjson-backed decoding, direct-emit encoding.";
    // nanobind's functions take the call shapes that the entry points hand on, and refuse the
    // rest with their TypeError; the docstrings and text signatures are the entry points' (`doc`).
    m.def("dumps", &dumps, "obj"_a.none(), "default"_a.none() = nb::none());
    m.def("loads", &loads, "data"_a.none());
    m.def("noop", [] {});
    m.def("standard_default", &standard_default, "value"_a.none());
    dv::bind_class_once<dv::ObjectPlan>(m, "ObjectPlan", &dv::bind_object_plan);
    dv::bind_class_once<dv::Encoder>(m, "Encoder", &dv::bind_encoder);
    dv::add_function_entry<DumpsCall>(m);
    dv::add_function_entry<LoadsCall>(m);
    dv::add_function_entry<NoopCall>(m);
    dv::add_function_entry<dv::StandardDefaultCall>(m);
}
