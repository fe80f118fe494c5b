// The walk of a plan's fields over one payload, for a dict payload and a JSON document alike.
#pragma once

#include <Python.h>
#include <utility>
#include <vector>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/field_plan.h"
#include "velarin/ordered_lookup.h"
#include "velarin/private_api.h"
#include "velarin/run_guard.h"
#include "velarin/type_codes.h"

namespace dv {

/// Validates the fields of `plan`, in order, over a payload held as `Payload` says: its
/// `start(count)` prepares the walk of `count` fields (false with the exception set),
/// `find(index, field, value)` finds the value of the field at `index` (a `Lookup`), `is_null(value)` tells a null, and
/// `validate(field, value, out)` runs a present, non-null value through the field's steps. The
/// rules of a missing key, a null and a default are written here once. On `Ok`, `out` holds the
/// new result dict, keyed by the plan's own names.
/// Python errors declined: those of `validate` (a raising `find` raises).
// Inlined into each walk, so that the payload's state stays in registers as it did when each walk
// had its own loop (a call here cost execute_json 1.3% of its instructions).
template <typename Payload>
[[gnu::always_inline]] inline StepResult validate_fields(const FieldPlan &plan, Payload &payload, nb::object &out) {
    RunGuard running(plan.running);
    const std::vector<CompiledField> &fields = plan.fields();
    if (!payload.start(fields.size()))
        return StepResult::Error;
    nb::object result = nb::steal(new_presized_dict(static_cast<Py_ssize_t>(fields.size())));
    if (!result)
        return StepResult::Error;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        const CompiledField &field = fields[index];
        typename Payload::Value value{};
        const Lookup found = payload.find(index, field, value);
        if (found == Lookup::Error)
            return StepResult::Error;
        PyObject *stored;
        nb::object coerced;
        if (found == Lookup::Missing) {
            if (field.flags & HAS_DEFAULT)
                stored = field.default_value.ptr();
            else if (field.flags & REQUIRED)
                return StepResult::Fallback;
            else if (field.flags & ALLOW_NULL)
                stored = Py_None;
            else
                continue;
        } else if (payload.is_null(value)) {
            if (!(field.flags & ALLOW_NULL))
                return StepResult::Fallback;
            stored = Py_None;
        } else {
            StepResult step = payload.validate(field, value, coerced);
            if (step != StepResult::Ok)
                return step;
            stored = coerced.ptr();
        }
        if (PyDict_SetItem(result.ptr(), field.name.ptr(), stored) < 0)
            return StepResult::Error;
    }
    out = std::move(result);
    return StepResult::Ok;
}

} // namespace dv
