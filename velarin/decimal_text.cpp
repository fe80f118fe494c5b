// Decimal text to `decimal.Decimal`, with a shortcut for texts in plain positional form.
#include "velarin/decimal_text.h"

#include "velarin/reference_cache.h"

namespace dv {
namespace {

/// `create_decimal` of a context with the widest precision and exponent range and no clamping:
/// a plain text never rounds, clamps or signals there, so the result is the exact value that
/// `decimal.Decimal(text)` gives. Null until `ensure_decimal_text()` has succeeded, or when the
/// context makes Decimals of another type than the reference cache's; held for the process.
PyObject *exact_create_decimal = nullptr;

} // namespace

bool plain_decimal_shape(PyObject *text, DecimalShape &shape) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return false;
    const Py_UCS1 *p = PyUnicode_1BYTE_DATA(text);
    const Py_UCS1 *end = p + PyUnicode_GET_LENGTH(text);
    auto is_digit = [](Py_UCS1 c) { return static_cast<unsigned>(c) - '0' <= 9; };
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    const Py_UCS1 *whole = p;
    while (p < end && is_digit(*p))
        ++p;
    Py_ssize_t whole_digits = p - whole;
    Py_ssize_t places = 0;
    const Py_UCS1 *fraction = p;
    if (p < end && *p == '.') {
        fraction = ++p;
        while (p < end && is_digit(*p))
            ++p;
        places = p - fraction;
    }
    if (p != end || whole_digits + places == 0)
        return false;
    // Leading zeros run through the point when the whole part is all zeros.
    Py_ssize_t zeros = 0;
    while (zeros < whole_digits && whole[zeros] == '0')
        ++zeros;
    if (zeros == whole_digits) {
        Py_ssize_t fraction_zeros = 0;
        while (fraction_zeros < places && fraction[fraction_zeros] == '0')
            ++fraction_zeros;
        zeros += fraction_zeros;
    }
    Py_ssize_t significant = whole_digits + places - zeros;
    shape.known = true;
    shape.digits = significant ? significant : 1;
    shape.places = places;
    return true;
}

bool ensure_decimal_text() {
    if (exact_create_decimal)
        return true;
    nb::object decimal = nb::steal(PyImport_ImportModule("decimal"));
    if (!decimal)
        return false;
    try {
        nb::object context = decimal.attr("Context")(
            nb::arg("prec") = decimal.attr("MAX_PREC"), nb::arg("Emax") = decimal.attr("MAX_EMAX"),
            nb::arg("Emin") = decimal.attr("MIN_EMIN"), nb::arg("clamp") = 0);
        nb::object create = context.attr("create_decimal");
        nb::object probe = create("1");
        if (Py_TYPE(probe.ptr()) == reinterpret_cast<PyTypeObject *>(reference_cache().decimal_type))
            exact_create_decimal = create.release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
        return false;
    }
    return true;
}

nb::object decimal_from_text(PyObject *text, DecimalShape &shape) {
    PyObject *constructor = plain_decimal_shape(text, shape) && exact_create_decimal ? exact_create_decimal
                                                                                     : reference_cache().decimal_type;
    return nb::steal(PyObject_CallOneArg(constructor, text));
}

} // namespace dv
