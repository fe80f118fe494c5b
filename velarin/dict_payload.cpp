// Incoming payload dicts validated: a field plan walks the dict in the order of its fields. Its
// entry, `validate_payload`, is declared with the plan's steps, which run it for a nested dict.
#include "velarin/field_plan.h"

#include <cmath>

#include "velarin/field_checks.h"
#include "velarin/field_walk.h"
#include "velarin/ordered_lookup.h"
#include "velarin/type_codes.h"

namespace dv {
namespace {

/// A payload dict, its fields found by name in the order the plan asks for them.
class DictPayload {
public:
    using Value = nb::object;
    explicit DictPayload(PyObject *payload) : lookup_(payload) {}
    static bool start(std::size_t) { return true; }
    Lookup find(std::size_t, const CompiledField &field, nb::object &value) {
        return lookup_.get(field.name.ptr(), value);
    }
    static bool is_null(const nb::object &value) { return value.is_none(); }
    static StepResult validate(const CompiledField &field, const nb::object &value, nb::object &out) {
        // The common fields, an exact int, finite float or str that passes the string check,
        // kept as `validate_value` keeps them, without its dispatch.
        if (field.container == CONTAINER_NONE) {
            PyObject *given = value.ptr();
            PyTypeObject *type = Py_TYPE(given);
            if ((field.code == INT && type == &PyLong_Type)
                || (field.code == FLOAT && type == &PyFloat_Type && std::isfinite(PyFloat_AS_DOUBLE(given)))
                || (field.code == STR && type == &PyUnicode_Type && passes_str_check(given, field.flags))) {
                const StepResult step =
                    has_value_constraints(field) ? check_scalar_constraints(field, given) : StepResult::Ok;
                if (step == StepResult::Ok)
                    out = value;
                return step;
            }
        }
        // A nested dict goes to its plan's walk without `validate_value`'s frame: with it, every
        // level of a deep payload took two large frames of stack (under AddressSanitizer, a
        // payload nested 1023 deep ran out where its JSON text did not).
        if (field.code == NESTED && field.container == CONTAINER_NONE)
            return coerce_nested(field, value.ptr(), out);
        return validate_value(field, value.ptr(), out);
    }

private:
    OrderedLookup lookup_;
};

} // namespace

// Flattened: the walk, the key lookups and the common fields' checks (field_checks.h) are inlined
// into one function, which keeps each value and result in registers instead of passing them
// through memory, call by call (about 5% of a 10-field payload).
[[gnu::flatten]] StepResult validate_payload(const FieldPlan &plan, PyObject *payload, nb::object &out) {
    if (!PyDict_CheckExact(payload))
        return StepResult::Fallback;
    // Locked for the walk (OrderedLookup), once: a section of its own around each lookup cost a
    // 10-field payload about 400 instructions on one thread (callgrind, 3.14t).
    const nb::ft_object_guard locked(payload);
    DictPayload fields(payload);
    const PlanRun<FieldRecords> run(plan.state());
    return validate_fields(run.state(), fields, out);
}

} // namespace dv
