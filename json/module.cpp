// The `dravik._json` module: `dumps`, `loads`, `noop` and `standard_default`.
#include <nanobind/nanobind.h>

#include "common/call_shortcut.h"
#include "common/json_input.h"
#include "common/main_interpreter_module.h"
#include "json/decoder.h"
#include "json/encoder.h"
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

/// `loads(data)` with one positional argument, the framework's way of calling it.
struct LoadsCall {
    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 1; }
    static PyObject *call(PyObject *const *args, Py_ssize_t) { return decode_input(args[0]); }
};

/// `dumps(obj)` and `dumps(obj, default)` with positional arguments.
struct DumpsCall {
    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 1 || nargs == 2; }
    static PyObject *call(PyObject *const *args, Py_ssize_t nargs) {
        return dv::dumps(args[0], nargs == 1 || args[1] == Py_None ? nullptr : args[1]);
    }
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
    m.def("dumps", &dumps, "obj"_a.none(), "default"_a.none() = nb::none(), "Serialise an object to JSON bytes.");
    m.def("loads", &loads, "data"_a.none(), "Parse JSON from bytes or str.");
    m.def("noop", [] {}, "Do nothing. Used to measure the Python<->native call cost.");
    m.def("standard_default", &standard_default, "value"_a.none(),
          "The text of a datetime, date or time (isoformat()) or of a UUID or Decimal (str()), as a default of\n"
          "dumps, which writes these values itself when given this very function.");
    dv::add_call_shortcut<LoadsCall>(m, "loads");
    dv::add_call_shortcut<DumpsCall>(m, "dumps");
    dv::add_call_shortcut<dv::StandardDefaultCall>(m, "standard_default");
}
