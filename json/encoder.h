// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#pragma once

#include <Python.h>

#include <cstddef>

#include "json/output_buffer.h"

namespace dv {

/// Appends exactly one JSON value for `value` (borrowed) to `buffer`. `default_hook` is the
/// callable for objects with no JSON form, or null. Returns 0 on success, 1 with a Python
/// exception pending on failure (the buffer then holds partial text to discard).
int encode_value(PyObject *value, PyObject *default_hook, OutputBuffer &buffer);

/// Appends `length` bytes of UTF-8 text as a JSON string, quotes included; false only when the
/// buffer cannot grow.
bool write_string(const char *text, std::size_t length, OutputBuffer &buffer);

/// Appends the rest of a JSON string whose opening quote and first `start` bytes of text the
/// buffer already holds: the remaining bytes, escaped, and the closing quote. False only when
/// the buffer cannot grow.
bool write_string_rest(const char *text, std::size_t length, std::size_t start, OutputBuffer &buffer);

/// The body of `dumps(obj, default=None)`: a new bytes object, or null with an exception set.
/// `default_hook` is null when `default` was None. The pooled buffer is handed back on every path.
PyObject *dumps(PyObject *obj, PyObject *default_hook);

} // namespace dv
