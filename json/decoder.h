// JSON text to Python objects: one yyjson parse, then one walk of its document with a frame stack.
#pragma once

#include <Python.h>

#include <cstddef>

namespace dv {

/// Decodes `length` bytes of UTF-8 JSON text at `data` (not necessarily zero-terminated, never
/// written). Returns a new reference, or null with a Python exception set.
PyObject *decode_json(const char *data, std::size_t length);

} // namespace dv
