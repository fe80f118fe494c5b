// The Python classes `FieldPlan` and `RowPlan`: their methods, the gathering of `FieldPlan.add`'s
// arguments, the collector slots and the entry points of their methods.
#include "velarin/plan_bindings.h"

#include <cstdint>
#include <utility>

#include "common/call_shortcut.h"
#include "common/collector_slots.h"
#include "velarin/field_plan.h"
#include "velarin/json_payload.h"
#include "velarin/row_plan.h"

namespace dv {
namespace {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// FieldPlan

/// None stands for "not set".
nb::object optional(nb::object value) { return value.is_none() ? nb::object() : std::move(value); }

/// `FieldPlan.add`'s parameters in order: type, name, how the binding takes it (None allowed,
/// default) and how the text signature writes it. The one list behind the arguments record, the
/// bound parameters, their annotations and the text signature.
#define DV_FIELD_ARGUMENTS(X)                                                                       \
    X(nb::object, name, "name"_a.none(false), "name")                                               \
    X(std::int32_t, code, "code"_a, "code")                                                         \
    X(std::int32_t, container, "container"_a, "container")                                          \
    X(std::int32_t, flags, "flags"_a, "flags")                                                      \
    X(nb::object, default_value, "default_value"_a.none(), "default_value")                         \
    X(nb::object, min_value, "min_value"_a.none(), "min_value")                                     \
    X(nb::object, max_value, "max_value"_a.none(), "max_value")                                     \
    X(std::int64_t, min_length, "min_length"_a, "min_length")                                       \
    X(std::int64_t, max_length, "max_length"_a, "max_length")                                       \
    X(nb::object, multiple_of, "multiple_of"_a.none() = nb::none(), "multiple_of=None")             \
    X(nb::object, choices, "choices"_a.none() = nb::none(), "choices=None")                         \
    X(nb::object, enum_cls, "enum_cls"_a.none() = nb::none(), "enum_cls=None")                      \
    X(nb::object, enum_by_value, "enum_by_value"_a.none() = nb::none(), "enum_by_value=None")       \
    X(nb::object, enum_by_name, "enum_by_name"_a.none() = nb::none(), "enum_by_name=None")          \
    X(std::int64_t, min_items, "min_items"_a = -1, "min_items=-1")                                  \
    X(std::int64_t, max_items, "max_items"_a = -1, "max_items=-1")                                  \
    X(std::int64_t, max_digits, "max_digits"_a = -1, "max_digits=-1")                               \
    X(std::int64_t, decimal_places, "decimal_places"_a = -1, "decimal_places=-1")                   \
    X(nb::object, pattern, "pattern"_a.none() = nb::none(), "pattern=None")                         \
    X(nb::object, nested_plan, "nested_plan"_a.none() = nb::none(), "nested_plan=None")             \
    X(std::int64_t, max_keys, "max_keys"_a = -1, "max_keys=-1")

/// The arguments of one `FieldPlan.add` call, gathered as the binding received them.
struct FieldArguments {
#define DV_FIELD_MEMBER(type, name, annotation, text) type name;
    DV_FIELD_ARGUMENTS(DV_FIELD_MEMBER)
#undef DV_FIELD_MEMBER
};

/// Compiles the arguments of one `FieldPlan.add` call and appends the field to `plan`.
void add_field(FieldPlan &plan, FieldArguments arguments) {
    CompiledField field;
    if (!arguments.nested_plan.is_none()) {
        if (!nb::try_cast<FieldPlan *>(arguments.nested_plan, field.nested) || !field.nested) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "dravik._velarin: nested_plan must be a FieldPlan");
            throw nb::python_error();
        }
        field.nested_plan = std::move(arguments.nested_plan);
    }
    field.name = std::move(arguments.name);
    field.default_value = std::move(arguments.default_value);
    field.min_value = optional(std::move(arguments.min_value));
    field.max_value = optional(std::move(arguments.max_value));
    field.multiple_of = optional(std::move(arguments.multiple_of));
    field.choices = optional(std::move(arguments.choices));
    field.enum_cls = optional(std::move(arguments.enum_cls));
    field.enum_by_value = optional(std::move(arguments.enum_by_value));
    field.enum_by_name = optional(std::move(arguments.enum_by_name));
    field.min_length = arguments.min_length;
    field.max_length = arguments.max_length;
    field.min_items = arguments.min_items;
    field.max_items = arguments.max_items;
    field.max_digits = arguments.max_digits;
    field.decimal_places = arguments.decimal_places;
    field.pattern = optional(std::move(arguments.pattern));
    field.max_keys = arguments.max_keys;
    field.code = static_cast<std::uint8_t>(arguments.code);
    field.container = static_cast<std::uint8_t>(arguments.container);
    field.flags = static_cast<std::uint8_t>(arguments.flags);
    if (!plan.add(std::move(field)))
        throw nb::python_error();
}

/// `plan.execute(payload)`: the validated dict, None to fall back, or null with the exception set.
PyObject *execute_payload(const FieldPlan &plan, PyObject *payload) {
    nb::object result;
    return value_or_none(validate_payload(plan, payload, result), result);
}

/// `plan.execute_json(data)`: the validated dict, None to fall back, or null with the exception set.
PyObject *execute_json_text(const FieldPlan &plan, PyObject *data) {
    nb::object result;
    return value_or_none(validate_json(plan, data, result), result);
}

// ---------------------------------------------------------------------------------------------
// RowPlan

/// `plan.execute(rows)`: the list of instances, None to fall back, or null with the exception set.
PyObject *execute_rows(const RowPlan &plan, PyObject *rows) {
    nb::object result;
    return value_or_none(plan.hydrate_rows(rows, result), result);
}

/// `plan.execute_tuples(rows)`: the same for row tuples.
PyObject *execute_row_tuples(const RowPlan &plan, PyObject *rows) {
    nb::object result;
    return value_or_none(plan.hydrate_tuples(rows, result), result);
}

// ---------------------------------------------------------------------------------------------
// Both

// The methods the framework calls per request: their entry points take its calls themselves.
struct FieldPlanExecute : BoundMethodCall<FieldPlan, execute_payload> {
    static constexpr const char *name = "execute";
    static constexpr const char *doc =
        "execute($self, payload)\n--\n\n"
        "Validate a payload. Returns the validated dict, or None to fall back to Python.";
};

// `loads` takes None and raises its TypeError; so does `execute_json`, from the same code.
struct FieldPlanExecuteJson : BoundMethodCall<FieldPlan, execute_json_text, true> {
    static constexpr const char *name = "execute_json";
    static constexpr const char *doc =
        "execute_json($self, data)\n--\n\n"
        "Validate a JSON text (bytes, str, bytearray or a buffer, as loads takes). Returns the\n"
        "validated dict, or None to fall back to Python; raises loads' ValueError for malformed text.";
};

struct RowPlanExecute : BoundMethodCall<RowPlan, execute_rows> {
    static constexpr const char *name = "execute";
    static constexpr const char *doc =
        "execute($self, rows)\n--\n\nHydrate a list of row dicts. Returns None to fall back to Python.";
};

struct RowPlanExecuteTuples : BoundMethodCall<RowPlan, execute_row_tuples> {
    static constexpr const char *name = "execute_tuples";
    static constexpr const char *doc =
        "execute_tuples($self, rows)\n--\n\n"
        "Hydrate a list of row tuples, as DB-API cursors fetch them: column i reads item i, and every "
        "row must be a tuple (or tuple subclass) of exactly len(plan) items. Otherwise as execute. "
        "Returns None to fall back to Python.";
};

// The methods that build plans: every call through nanobind's dispatcher (plans are built once).

#define DV_FIELD_TEXT(type, name, annotation, text) ", " text
struct FieldPlanAdd {
    static constexpr const char *name = "add";
    static constexpr const char *doc = "add($self" DV_FIELD_ARGUMENTS(DV_FIELD_TEXT) ")\n--\n\n"
                                       "Append one compiled field. Called once per field at plan-build time.";
};
#undef DV_FIELD_TEXT

struct RowPlanSetModel {
    static constexpr const char *name = "set_model";
    static constexpr const char *doc = "set_model($self, model_cls, related_not_loaded, model_name)\n--\n\n";
};

struct RowPlanAdd {
    static constexpr const char *name = "add";
    static constexpr const char *doc = "add($self, key, attr, code, flags)\n--\n\n";
};

/// A new plan, as `__init__` makes it. Without the GIL every thread that runs a shared plan would
/// write its reference count, held by the frames that call it; deferred, those references are not
/// counted, and the collector finds the plan's end instead.
template <typename Plan>
void construct_plan(Plan *plan) {
    new (plan) Plan();
#ifdef Py_GIL_DISABLED
    if (nb::object self = nb::find(plan))
        PyUnstable_Object_EnableDeferredRefcount(self.ptr());
#endif
}

} // namespace

void bind_field_plan(nb::module_ &m) {
    nb::class_<FieldPlan>(m, "FieldPlan", nb::type_slots(CollectorSlots<FieldPlan>::slots),
                         nb::is_weak_referenceable())
        .def("__init__", &construct_plan<FieldPlan>)
#define DV_FIELD_PARAMETER(type, name, annotation, text) , type name
#define DV_FIELD_GATHERED(type, name, annotation, text) std::move(name),
#define DV_FIELD_ANNOTATION(type, name, annotation, text) , annotation
        .def("add",
             [](FieldPlan &plan DV_FIELD_ARGUMENTS(DV_FIELD_PARAMETER)) {
                 add_field(plan, FieldArguments{DV_FIELD_ARGUMENTS(DV_FIELD_GATHERED)});
             } DV_FIELD_ARGUMENTS(DV_FIELD_ANNOTATION))
#undef DV_FIELD_PARAMETER
#undef DV_FIELD_GATHERED
#undef DV_FIELD_ANNOTATION
        .def("execute", &FieldPlanExecute::method, "payload"_a.none(false))
        .def("execute_json", &FieldPlanExecuteJson::method, "data"_a.none())
        .def("__len__", &FieldPlan::size);
    // The docstrings and text signatures are the entry points' (their `doc`).
    add_method_entry<FieldPlanAdd>(nb::type<FieldPlan>());
    add_bound_method_entry<FieldPlanExecute>(nb::type<FieldPlan>());
    add_bound_method_entry<FieldPlanExecuteJson>(nb::type<FieldPlan>());
}

void bind_row_plan(nb::module_ &m) {
    nb::class_<RowPlan>(m, "RowPlan", nb::type_slots(CollectorSlots<RowPlan>::slots),
                       nb::is_weak_referenceable())
        .def("__init__", &construct_plan<RowPlan>)
        .def("set_model",
             [](RowPlan &plan, nb::handle model_cls, nb::handle related_not_loaded, nb::handle model_name) {
                 if (!plan.set_model(model_cls, related_not_loaded, model_name))
                     throw nb::python_error();
             },
             "model_cls"_a.none(false), "related_not_loaded"_a.none(false), "model_name"_a.none(false))
        .def("add",
             [](RowPlan &plan, nb::handle key, nb::handle attr, std::int32_t code, std::int32_t flags) {
                 if (!plan.add(key, attr, code, flags))
                     throw nb::python_error();
             },
             "key"_a.none(false), "attr"_a.none(false), "code"_a, "flags"_a)
        .def("execute", &RowPlanExecute::method, "rows"_a.none(false))
        .def("execute_tuples", &RowPlanExecuteTuples::method, "rows"_a.none(false))
        .def("__len__", &RowPlan::size);
    // The docstrings and text signatures are the entry points' (their `doc`).
    add_method_entry<RowPlanSetModel>(nb::type<RowPlan>());
    add_method_entry<RowPlanAdd>(nb::type<RowPlan>());
    add_bound_method_entry<RowPlanExecute>(nb::type<RowPlan>());
    add_bound_method_entry<RowPlanExecuteTuples>(nb::type<RowPlan>());
}

} // namespace dv
