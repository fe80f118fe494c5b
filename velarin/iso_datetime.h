// ISO 8601 text to date, datetime and time values, with a native parser for the common forms.
#pragma once

#include <Python.h>
#include <cstdint>
#include <nanobind/nanobind.h>

namespace dv {

namespace nb = nanobind;

/// The three types that `fromisoformat` builds.
enum class Temporal : std::uint8_t { Date, DateTime, Time };

/// Part of the fill of the process record: loads the interpreter's datetime C API for this
/// file's use (each file that builds values through it loads it itself). Whether it builds the
/// very types the record holds is `StandardLibrary::datetime_api_matches`. Returns false with a
/// Python exception set on failure.
bool load_datetime_api();

/// The value that `T.fromisoformat(text)` gives, for `text` a str. The forms YYYY-MM-DD,
/// HH:MM:SS[.f{1,6}][Z|+HH:MM|-HH:MM] and (for datetime) their join by "T" or " " are built
/// here, in range-checked form only; every other text goes to the process record's
/// `fromisoformat`. A new reference, or a null object with the exception that it raised.
nb::object from_iso_text(Temporal kind, PyObject *text);

} // namespace dv
