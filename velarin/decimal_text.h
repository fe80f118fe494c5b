// Decimal text to `decimal.Decimal`, with a shortcut for texts in plain positional form.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace dv {

namespace nb = nanobind;

/// The digit count and decimal places that `as_tuple()` reports for a Decimal read from a plain
/// decimal text; `known` is false for every other text.
struct DecimalShape {
    bool known = false;
    Py_ssize_t digits = 0;
    Py_ssize_t places = 0;
};

/// Reads the shape of a plain decimal text: an exact str holding an optional sign, then ASCII
/// digits with at most one ".", at least one digit. False for any other text (exponents,
/// whitespace, underscores, NaN, infinity, non-ASCII digits).
bool plain_decimal_shape(PyObject *text, DecimalShape &shape);

struct ProcessRecord;

/// Part of the fill of the process record, after `decimal_type`: makes the context that the
/// shortcut converts through. Returns false with a Python exception set on failure.
bool learn_exact_decimal_context(ProcessRecord &record);

/// The argument tuple of the exact context's `create_decimal`, owned by one run and reused for
/// every plain text it converts. The method takes its argument as a tuple (METH_VARARGS), and
/// making and freeing a tuple per call costs about 170 instructions, 15% of the conversion
/// (callgrind, a Decimal column of the row plan). The tuple is reused only while nobody else
/// holds it, so a callee that kept its arguments would keep them unchanged.
class DecimalArguments {
public:
    DecimalArguments() = default;
    DecimalArguments(const DecimalArguments &) = delete;
    DecimalArguments &operator=(const DecimalArguments &) = delete;

    /// `create(text)` for a `create_decimal` of the interpreter's METH_VARARGS kind, called as the
    /// interpreter calls it; any other callable is called the generic way.
    PyObject *call(PyObject *create, PyObject *text);

private:
    nb::object tuple_;
};

/// `decimal.Decimal(text)` for an exact str, as a new reference, or a null object with the
/// exception it raised. `shape` receives the shape of a plain text. A plain text is read by a
/// context whose precision and exponent range hold any text exactly, which gives the same
/// Decimal without the constructor's argument parsing and thread-context lookup; through
/// `arguments`, when given, without a new argument tuple either.
nb::object decimal_from_text(PyObject *text, DecimalShape &shape, DecimalArguments *arguments = nullptr);

} // namespace dv
