// The `dravik._json` module: `dumps`, `loads`, `noop`, `standard_default`, `ObjectPlan` and `Encoder`.
#include <nanobind/nanobind.h>

#include "common/call_shortcut.h"
#include "common/collector_slots.h"
#include "common/json_input.h"
#include "common/main_interpreter_module.h"
#include "json/decoder.h"
#include "json/dumps.h"
#include "json/encoder.h"
#include "json/object_plan.h"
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

/// `encoder.dumps(obj)`, which takes one positional argument itself, on an Encoder.
struct EncoderDumpsCall {
    static constexpr const char *name = "dumps";
    static constexpr const char *doc = "dumps($self, obj)\n--\n\nSerialise an object to JSON bytes.";
    static inline PyTypeObject *bound_class = nullptr;

    static bool takes(PyObject *self, PyObject *const *, Py_ssize_t nargs) {
        return nargs == 1 && Py_IS_TYPE(self, bound_class) && nb::inst_ready(self);
    }
    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t) {
        return nb::inst_ptr<dv::Encoder>(self)->dumps(args[0]);
    }
};

/// `plan.add(attr, key=None)`: every call through nanobind's dispatcher (plans are built once).
struct ObjectPlanAddCall {
    static constexpr const char *name = "add";
    static constexpr const char *doc =
        "add($self, attr, key=None)\n--\n\n"
        "Append a field: the attribute `attr`, written under the key `key` (`attr` when None).";
};

nb::object dumps(nb::handle obj, nb::handle default_) {
    return dv::result_or_raise(dv::dumps(obj.ptr(), default_.is_none() ? nullptr : default_.ptr()));
}

nb::object loads(nb::handle data) { return dv::result_or_raise(decode_input(data.ptr())); }

nb::object standard_default(nb::handle value) { return dv::result_or_raise(dv::standard_default(value.ptr())); }

/// Binds a class the first time the module executes; a later execution (the module imported
/// again after its removal from `sys.modules`) takes the class already registered: nanobind keeps
/// one type per C++ class for the process.
template <typename Native>
void bind_class_once(nb::module_ &m, const char *name, void (*bind)(nb::module_ &)) {
    if (nb::handle registered = nb::type<Native>()) {
        m.attr(name) = registered;
        return;
    }
    bind(m);
}

void bind_object_plan(nb::module_ &m) {
    nb::class_<dv::ObjectPlan>(m, "ObjectPlan", nb::type_slots(dv::CollectorSlots<dv::ObjectPlan>::slots))
        .def(nb::init<nb::handle, nb::handle>(), "cls"_a.none(), "value"_a.none() = nb::none(),
             "How an Encoder writes instances of exactly `cls` (not its subclasses): a JSON object of\n"
             "the fields added, or, with `value`, the value of that one attribute.")
        .def("add", &dv::ObjectPlan::add, "attr"_a.none(), "key"_a.none() = nb::none())
        .def("__len__", &dv::ObjectPlan::size);
    dv::add_method_entry<ObjectPlanAddCall>(nb::type<dv::ObjectPlan>());
}

void bind_encoder(nb::module_ &m) {
    auto encoder = nb::class_<dv::Encoder>(m, "Encoder", nb::type_slots(dv::CollectorSlots<dv::Encoder>::slots));
    encoder
        .def(nb::init<nb::handle, nb::handle>(), "plans"_a.none(), "default"_a.none() = nb::none(),
             "dumps with `default` that writes objects whose exact class has one of `plans` by that\n"
             "plan. The plans are copied: fields added later do not reach this encoder.")
        .def("dumps",
             [](const dv::Encoder &encoder, nb::handle obj) {
                 return dv::result_or_raise(encoder.dumps(obj.ptr()));
             },
             "obj"_a.none());
    EncoderDumpsCall::bound_class = reinterpret_cast<PyTypeObject *>(encoder.ptr());
    dv::add_method_entry<EncoderDumpsCall>(encoder);
}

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
    bind_class_once<dv::ObjectPlan>(m, "ObjectPlan", &bind_object_plan);
    bind_class_once<dv::Encoder>(m, "Encoder", &bind_encoder);
    dv::add_function_entry<DumpsCall>(m);
    dv::add_function_entry<LoadsCall>(m);
    dv::add_function_entry<NoopCall>(m);
    dv::add_function_entry<dv::StandardDefaultCall>(m);
}
