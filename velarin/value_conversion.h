// Conversion of one value by type code: the strict `convert` and the per-cell row conversion.
#pragma once

#include <Python.h>
#include <cstdint>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/type_codes.h"

namespace dv {

namespace nb = nanobind;

/// The strict conversion behind `convert(code, raw)`: a new reference, or a null object with a
/// Python exception set (the conversion's own, or SystemError for codes without a conversion).
nb::object convert_value(std::uint8_t code, PyObject *raw);

class DecimalArguments;

/// The row plan's per-cell conversion; on `Ok`, `out` holds the new value. `raw` is never None.
/// Decimal texts are read through the run's `decimal` arguments.
/// Python errors declined: every `Exception` but a MemoryError of a JSON cell's `json.loads`.
StepResult convert_row_value(std::uint8_t code, PyObject *raw, nb::object &out, DecimalArguments &decimal);

/// True for the codes whose row conversion is `raw` itself, whatever its type (STR, INT, FLOAT,
/// BYTES), so that a caller may keep the value without the call.
inline bool row_value_kept(std::uint8_t code) {
    return code == STR || code == INT || code == FLOAT || code == BYTES;
}

/// Whether a text is blank, as far as an ASCII scan can tell.
enum class Blank : std::uint8_t { Yes, No, Undecided };

/// For an exact str: `Yes` when it holds only ASCII whitespace (or nothing), `No` when it holds
/// other ASCII, `Undecided` when it holds any non-ASCII character. Never raises, allocates nothing.
Blank is_blank(PyObject *s);

} // namespace dv
