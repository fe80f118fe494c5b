// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#pragma once

#include <Python.h>

namespace dv {

/// The body of `dumps(obj, default=None)`: a new bytes object, or null with an exception set.
/// `default_hook` is null when `default` was None. The buffer goes back to the pool on every path.
PyObject *dumps(PyObject *obj, PyObject *default_hook);

} // namespace dv
