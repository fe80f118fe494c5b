// The outcome of a native step, one contract for both engines' internals.
#pragma once

#include <cstdint>

namespace dv {

/// What a step of native work did; a binding turns `Error` into the Python exception once, at
/// the edge (a null result, or `nb::python_error`). `Ok`: done, and whatever it produced belongs
/// to the caller. `Fallback`: the native path declines this input and leaves it to the Python
/// one, with no exception set. `Error`: a Python exception is set (MemoryError included: the
/// engines' own buffers and stacks set it where they fail to grow).
enum class StepResult : std::uint8_t { Ok, Fallback, Error };

} // namespace dv
