// Incoming JSON validated in one pass: a field plan walks yyjson's document of the text.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/field_plan.h"

namespace dv {

/// Validates the JSON text `data` (anything `loads` takes) against `plan`, with the outcome of
/// `validate_payload(plan, loads(data))` except that a root other than an object declines and
/// that the errors `loads` raises for the text (malformed, nested deeper than 1024, a number too
/// long to decode, also where no field reads it) are raised, before any field is validated. On
/// `Ok`, `out` holds the new result dict.
/// Python errors declined: those of the field steps, as `validate_payload`.
StepResult validate_json(const FieldPlan &plan, PyObject *data, nanobind::object &out);

} // namespace dv
