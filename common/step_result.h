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
/// `Error`. A step that cannot decline returns null or false with an exception set instead.
enum class StepResult : std::uint8_t { Ok, Fallback, Error };

/// Python errors declined: the one pending, which it clears.
inline StepResult decline() {
    PyErr_Clear();
    return StepResult::Fallback;
}

/// Debug builds check, where a result leaves the engine, that `Error` holds exactly when an
/// exception is set.
inline void assert_step_contract([[maybe_unused]] StepResult result) {
    assert((result == StepResult::Error) == (PyErr_Occurred() != nullptr));
}

} // namespace dv
