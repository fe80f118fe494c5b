// Conversion of one value by type code: the strict `convert` and the per-cell row conversion.
#pragma once

#include <Python.h>
#include <cstdint>
#include <nanobind/nanobind.h>

#include "velarin/type_codes.h"

namespace dv {

namespace nb = nanobind;

/// The strict conversion behind `convert(code, raw)`: a new reference, or a null object with a
/// Python exception set (the conversion's own, or SystemError for codes without a conversion).
nb::object convert_value(std::uint8_t code, PyObject *raw);

/// The row plan's per-cell conversion: a new reference, or a null object meaning not handled.
/// An exception may be pending with a null result; the caller clears it. `raw` is never None.
nb::object convert_row_value(std::uint8_t code, PyObject *raw);

/// True for the codes whose row conversion is `raw` itself, whatever its type (STR, INT, FLOAT,
/// BYTES), so that a caller may keep the value without the call.
inline bool row_value_kept(std::uint8_t code) {
    return code == STR || code == INT || code == FLOAT || code == BYTES;
}

/// For an exact str: 1 when it holds only ASCII whitespace (or nothing), 0 when it holds other
/// ASCII, -1 when it holds any non-ASCII character. Never raises, allocates nothing.
int is_blank(PyObject *s);

} // namespace dv
