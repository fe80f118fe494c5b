// Datetimes, dates, times, UUIDs and Decimals as text: the `standard_default` hook, and the text
// that `dumps` writes itself for them when that hook is its `default`.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/call_shortcut.h"

namespace dv {

/// Bytes that `put_standard_text` may touch: the longest text is that of an aware datetime with
/// microseconds and an offset with microseconds (26 + 16 bytes).
constexpr std::size_t standard_text_room = 48;

/// Part of the module's execution: imports `datetime`, `uuid` and `decimal` and fills the process
/// record that the functions below read. True, or false with an exception set.
bool load_standard_values();

/// Writes at `out` the text that `standard_default(value)` returns, for an exact datetime, date,
/// time or UUID whose text needs no Python code, and returns its end; null, with no exception
/// set, for every other value (the caller then calls the hook). `type` is `value`'s type. Never
/// runs Python code.
char *put_standard_text(PyObject *value, PyTypeObject *type, char *out);

/// `decimal.Decimal` while `str()` of its exact instances is the C implementation's own slot
/// (which reads the thread's decimal context and runs no Python code); null otherwise.
PyTypeObject *native_decimal_type();

#ifdef Py_GIL_DISABLED
/// Whether `put_standard_text` takes the value's critical section for a value of exactly `type`
/// (a UUID's, to read its int), which would suspend one its caller holds.
bool standard_text_locks(PyTypeObject *type);
#endif

/// Sets TypeError "Object of type %s is not JSON serializable" for a value of `type`: what
/// `dumps` without a hook, and `standard_default`, answer for a type they do not write.
[[gnu::cold]] void raise_not_serializable(PyTypeObject *type);

/// The body of `standard_default(value)`: `value.isoformat()` for datetimes, dates and times,
/// `str(value)` for UUIDs and Decimals (the method of a subclass itself), TypeError "Object of
/// type %s is not JSON serializable" for anything else. A new reference, or null with an
/// exception set.
PyObject *standard_default(PyObject *value);

/// The entry point `standard_default(value)`, which takes one positional argument itself, the way
/// `dumps` calls its hook.
struct StandardDefaultCall {
    static constexpr const char *name = "standard_default";
    static constexpr const char *doc =
        "standard_default($module, /, value)\n--\n\n"
        "The text of a datetime, date or time (isoformat()) or of a UUID or Decimal (str()), as a default of\n"
        "dumps, which writes these values itself when given this very function.";

    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 1; }
    static PyObject *call(PyObject *const *args, Py_ssize_t) { return standard_default(args[0]); }
};

/// True when `hook` is the module's `standard_default` builtin: calling it would enter its entry
/// point, which no other object carries. No reference is kept.
inline bool is_standard_default(PyObject *hook) { return is_function_entry<StandardDefaultCall>(hook); }

} // namespace dv
