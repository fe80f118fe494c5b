// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#pragma once

#include <Python.h>

namespace dv {

class PlanTable;

/// The body of `dumps(obj, default=None)`: a new bytes object, or null with an exception set.
/// `default_hook` is null when `default` was None. The buffer goes back to the pool on every path.
PyObject *dumps(PyObject *obj, PyObject *default_hook);

/// The body of `Encoder.dumps(obj)`: `dumps(obj, default_hook)`, except that an object whose exact
/// type has one of `plans` is written by that plan.
PyObject *dumps_with_plans(PyObject *obj, PyObject *default_hook, const PlanTable &plans);

} // namespace dv
