// The Python classes `ObjectPlan` and `Encoder`: their methods, the collector slots and the entry
// points of their methods.
#include "json/plan_bindings.h"

#include "common/call_shortcut.h"
#include "common/collector_slots.h"
#include "json/encoder.h"
#include "json/object_plan.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace dv {
namespace {

/// `encoder.dumps(obj)`, which takes one positional argument itself, on an Encoder.
struct EncoderDumpsCall {
    static constexpr const char *name = "dumps";
    static constexpr const char *doc = "dumps($self, obj)\n--\n\nSerialise an object to JSON bytes.";
    static inline PyTypeObject *bound_class = nullptr;

    static bool takes(PyObject *self, PyObject *const *, Py_ssize_t nargs) {
        return nargs == 1 && Py_IS_TYPE(self, bound_class) && nb::inst_ready(self);
    }
    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t) {
        return nb::inst_ptr<Encoder>(self)->dumps(args[0]);
    }
};

/// `plan.add(attr, key=None)`: every call through nanobind's dispatcher (plans are built once).
struct ObjectPlanAddCall {
    static constexpr const char *name = "add";
    static constexpr const char *doc =
        "add($self, attr, key=None)\n--\n\n"
        "Append a field: the attribute `attr`, written under the key `key` (`attr` when None).";
};

#ifdef Py_GIL_DISABLED
/// `__init__` of a plan or Encoder where the GIL is off: threads that share one would otherwise
/// all write its reference count, on one cache line, with every attribute load and call; with
/// deferred counting the collector frees it instead, once nothing refers to it.
template <typename T>
void init_deferred(nb::pointer_and_handle<T> self, nb::handle first, nb::handle second) {
    new (self.p) T(first, second);
    PyUnstable_Object_EnableDeferredRefcount(self.h.ptr());
}
#endif

} // namespace

void bind_object_plan(nb::module_ &m) {
    nb::class_<ObjectPlan>(m, "ObjectPlan", nb::type_slots(CollectorSlots<ObjectPlan>::slots))
#ifdef Py_GIL_DISABLED
        .def("__init__", &init_deferred<ObjectPlan>, "cls"_a.none(), "value"_a.none() = nb::none(),
#else
        .def(nb::init<nb::handle, nb::handle>(), "cls"_a.none(), "value"_a.none() = nb::none(),
#endif
             "How an Encoder writes instances of exactly `cls` (not its subclasses): a JSON object of\n"
             "the fields added, or, with `value`, the value of that one attribute.")
        .def("add", &ObjectPlan::add, "attr"_a.none(), "key"_a.none() = nb::none())
#ifdef Py_GIL_DISABLED
        .def("__len__", &ObjectPlan::locked_size);
#else
        .def("__len__", &ObjectPlan::size);
#endif
    add_method_entry<ObjectPlanAddCall>(nb::type<ObjectPlan>());
}

void bind_encoder(nb::module_ &m) {
    auto encoder = nb::class_<Encoder>(m, "Encoder", nb::type_slots(CollectorSlots<Encoder>::slots));
    encoder
#ifdef Py_GIL_DISABLED
        .def("__init__", &init_deferred<Encoder>, "plans"_a.none(), "default"_a.none() = nb::none(),
#else
        .def(nb::init<nb::handle, nb::handle>(), "plans"_a.none(), "default"_a.none() = nb::none(),
#endif
             "dumps with `default` that writes objects whose exact class has one of `plans` by that\n"
             "plan. The plans are copied: fields added later do not reach this encoder.")
        .def("dumps",
             [](const Encoder &encoder, nb::handle obj) { return result_or_raise(encoder.dumps(obj.ptr())); },
             "obj"_a.none());
    EncoderDumpsCall::bound_class = reinterpret_cast<PyTypeObject *>(encoder.ptr());
    add_method_entry<EncoderDumpsCall>(encoder);
}

} // namespace dv
