// The deepest nesting of arrays and objects the JSON engine reads and writes, and its error.
#pragma once

#include <Python.h>
#include <cstddef>

namespace dv {

/// Containers open at once, the outermost included, that `loads` and `dumps` accept: deeper
/// documents fail instead of growing the frame stacks without bound.
inline constexpr std::size_t max_depth = 1024;

/// Sets the ValueError of a document nested deeper than `max_depth`.
[[gnu::cold, gnu::noinline]] inline void raise_depth() {
    PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
}

} // namespace dv
