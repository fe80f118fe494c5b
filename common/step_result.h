// The outcome of a native step, one contract for both engines' internals.
#pragma once

#include <Python.h>
#include <cassert>
#include <cstdint>

namespace dv {

/// What a step of native work that may decline did; a binding turns `Error` into the Python
/// exception once, at the edge (a null result, or `nb::python_error`). `Ok`: done, and whatever it
/// produced belongs to the caller. `Fallback`: the native path declines this input and leaves it
/// to the Python one, with no exception set. `Error`: a Python exception is set (MemoryError
/// included: the engines' own buffers and stacks set it where they fail to grow).
///
/// Every function that returns it says, on one line starting "Python errors declined:", which
/// Python errors it clears and turns into `Fallback`; every other Python error it meets is
/// `Error`, and so is any exception that is not an `Exception`, wherever it comes from (see
/// `clear_declinable_error`). A step that cannot decline returns null or false with an exception
/// set instead.
enum class StepResult : std::uint8_t { Ok, Fallback, Error };

/// Whether a MemoryError may become a decline where an error is cleared.
enum class MemoryErrors : bool { Decline, Propagate };

/// The one place that decides whether a pending error may be cleared to decline. An exception
/// that is not an `Exception` (KeyboardInterrupt, SystemExit, GeneratorExit, asyncio's
/// CancelledError) is never cleared: an interrupt, a shutdown or a cancellation that a callback
/// raised must reach the caller, not become a fallback that redoes the work. With
/// `MemoryErrors::Propagate`, a MemoryError is kept as well. True when it cleared the error (or
/// none was set); false when the error stays set.
inline bool clear_declinable_error(MemoryErrors memory = MemoryErrors::Decline) {
    PyObject *pending = PyErr_Occurred();
    if (!pending)
        return true;
    if (!PyErr_GivenExceptionMatches(pending, PyExc_Exception)
        || (memory == MemoryErrors::Propagate && PyErr_GivenExceptionMatches(pending, PyExc_MemoryError)))
        return false;
    PyErr_Clear();
    return true;
}

/// Python errors declined: the one pending, unless it is not an `Exception`, which stays set and
/// makes the step an `Error`.
inline StepResult decline() {
    return clear_declinable_error() ? StepResult::Fallback : StepResult::Error;
}

/// Debug builds check, where a result leaves the engine, that `Error` holds exactly when an
/// exception is set.
inline void assert_step_contract([[maybe_unused]] StepResult result) {
    assert((result == StepResult::Error) == (PyErr_Occurred() != nullptr));
}

} // namespace dv
