// Incoming payload dicts validated: a field plan walks the dict in the order of its fields.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/step_result.h"

namespace dv {

class FieldPlan;

/// Validates `payload` against `plan`; on `Ok`, `out` holds the new result dict. Anything but an
/// exact dict declines. The field steps of a nested field run it again, for their dict.
/// Python errors declined: those of the field steps (a raising lookup of a field's name raises).
StepResult validate_payload(const FieldPlan &plan, PyObject *payload, nanobind::object &out);

} // namespace dv
