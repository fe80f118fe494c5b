// JSON number text: 64-bit integers, Python ints of any size, and shortest round-trip floats.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "json/output_buffer.h"

namespace dv {

/// Decimal text of a signed 64-bit integer; false only if the buffer cannot grow.
bool write_int64(std::int64_t value, OutputBuffer &buffer);
/// Decimal text of an unsigned 64-bit integer; false only if the buffer cannot grow.
bool write_uint64(std::uint64_t value, OutputBuffer &buffer);

/// The decimal text of a Python int's value (exact int or subclass; no method of a subclass is
/// called). False with a Python exception pending, or with none after a failed growth.
bool write_pylong(PyObject *obj, OutputBuffer &buffer);

/// The JSON text of a float's stored value (exact float or subclass). NaN and the infinities
/// fail with ValueError. False with a Python exception pending, or with none after a failed growth.
bool write_pyfloat(PyObject *obj, OutputBuffer &buffer);

/// Bytes that `format_double` may touch at `out`: the text is at most 25 of them, but the digits
/// are composed with fixed-width stores.
constexpr std::size_t format_scratch = 32;

/// Writes the text of a finite double at `out` (at most 25 bytes; `out` must have room for
/// `format_scratch`) and returns its end: the shortest digits that read back as `x` (nearest,
/// ties to even, as `repr` shows them), in fixed notation for decimal exponents from -5 to 21
/// and in scientific notation otherwise.
char *format_double(double x, char *out);

} // namespace dv
