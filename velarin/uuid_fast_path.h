// Canonical UUID text to `uuid.UUID` without running the class's constructor.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "common/step_result.h"

namespace dv {

namespace nb = nanobind;

struct ProcessRecord;

/// Part of the fill of the process record: learns how an int is stored (where the two slots
/// of a UUID are is the standard library's record's). Never raises.
void learn_uuid_layout(ProcessRecord &record);

/// Accepts the 32-digit and 8-4-4-4-12 forms, optionally braced and optionally prefixed with
/// "urn:uuid:" outside the braces. On true, `digits` holds the 32 hex digits and a zero byte.
/// Never raises and never calls into Python.
bool parse_uuid_text(const char *text, Py_ssize_t length, char digits[33]);

/// A `uuid.UUID` for a canonical text: `Ok` with the new instance in `out`; `Fallback` when the
/// text is not in a canonical form; `Error` on failure, including a non-str argument or a str
/// without a UTF-8 form.
/// Python errors declined: none (it declines on the text's form alone).
StepResult fast_uuid_from_str(PyObject *obj, nb::object &out);

} // namespace dv
