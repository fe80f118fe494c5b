// Datetimes, dates, times, UUIDs and Decimals as text: the `standard_default` hook, and the text
// that `dumps` writes itself for them when that hook is its `default`.
#pragma once

#include <Python.h>

#include <cstddef>

namespace dv {

/// Bytes that `put_standard_text` may touch: the longest text is that of an aware datetime with
/// microseconds and an offset with microseconds (26 + 16 bytes).
constexpr std::size_t standard_text_room = 48;

/// Writes at `out` the text that `standard_default(value)` returns, for an exact datetime, date,
/// time or UUID whose text needs no Python code, and returns its end; null, with no exception
/// set, for every other value (the caller then calls the hook). `type` is `value`'s type. Never
/// runs Python code and never imports: until `standard_default` has met a type's module once,
/// the type is not recognised here.
char *put_standard_text(PyObject *value, PyTypeObject *type, char *out);

/// `decimal.Decimal` while `str()` of its exact instances is the C implementation's own slot
/// (which reads the thread's decimal context and runs no Python code); null otherwise, and until
/// `standard_default` has met the decimal module once.
PyTypeObject *native_decimal_type();

/// The body of `standard_default(value)`: `value.isoformat()` for datetimes, dates and times,
/// `str(value)` for UUIDs and Decimals (the method of a subclass itself), TypeError "Object of
/// type %s is not JSON serializable" for anything else. Imports `datetime`, `uuid` and `decimal`
/// on first need; a failed import raises its exception and is tried again by the next call. A new
/// reference, or null with an exception set.
PyObject *standard_default(PyObject *value);

/// The vectorcall entry of the bound `standard_default` function. `dumps` knows its hook is that
/// function when calling the hook would enter here: no reference is kept, and no other object
/// can pass for it.
PyObject *standard_default_entry(PyObject *self, PyObject *const *args, std::size_t nargsf, PyObject *kwnames);

/// Installs `standard_default_entry` in front of the dispatcher of the bound function `func`.
void install_standard_default_entry(PyObject *func);

/// True when `hook` is the bound `standard_default` function.
inline bool is_standard_default(PyObject *hook) {
    return PyVectorcall_Function(hook) == standard_default_entry;
}

} // namespace dv
