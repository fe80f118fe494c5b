// Python str objects built straight from UTF-8 that the parser has already validated.
#pragma once

#include <Python.h>

#include <cstddef>

namespace dv {

/// A new str holding the `length` bytes of UTF-8 text at `text`, equal to (and stored in the same
/// canonical kind as) what `PyUnicode_DecodeUTF8(text, length, "strict")` returns. The text must
/// be valid UTF-8 (yyjson refuses anything else); should it not be, the strict decoder decides.
/// Returns null with a Python exception set on failure.
PyObject *str_from_utf8(const char *text, std::size_t length);

} // namespace dv
