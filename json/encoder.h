// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#pragma once

#include <Python.h>

#include "common/step_result.h"
#include "json/output_buffer.h"

namespace dv {

/// Appends exactly one JSON value for `value` (borrowed) to `buffer`. `default_hook` is the
/// callable for objects with no JSON form, or null. `Ok`, or `Error` with the buffer holding
/// partial text to discard; never `Fallback`.
/// Python errors declined: none (it never declines).
StepResult encode_value(PyObject *value, PyObject *default_hook, OutputBuffer &buffer);

/// The body of `dumps(obj, default=None)`: a new bytes object, or null with an exception set.
/// `default_hook` is null when `default` was None. The pooled buffer is handed back on every path.
PyObject *dumps(PyObject *obj, PyObject *default_hook);

} // namespace dv
