// Decimal text to `decimal.Decimal`, with a shortcut for texts in plain positional form.
#include "velarin/decimal_text.h"

#include "velarin/process_record.h"
#include "velarin/thread_objects.h"

namespace dv {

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

bool learn_exact_decimal_context(ProcessRecord &record) {
    // The widest precision and exponent range and no clamping: a plain text never rounds, clamps
    // or signals there, so the result is the exact value that `decimal.Decimal(text)` gives.
    nb::object decimal = nb::steal(PyImport_ImportModule("decimal"));
    if (!decimal)
        return false;
    nb::object context_type = nb::steal(PyObject_GetAttrString(decimal.ptr(), "Context"));
    nb::object prec = nb::steal(PyObject_GetAttrString(decimal.ptr(), "MAX_PREC"));
    nb::object emax = nb::steal(PyObject_GetAttrString(decimal.ptr(), "MAX_EMAX"));
    nb::object emin = nb::steal(PyObject_GetAttrString(decimal.ptr(), "MIN_EMIN"));
    if (!context_type || !prec || !emax || !emin)
        return false;
    nb::object no_args = nb::steal(PyTuple_New(0));
    nb::object kwargs = nb::steal(Py_BuildValue("{sOsOsOsi}", "prec", prec.ptr(), "Emax", emax.ptr(), "Emin",
                                                emin.ptr(), "clamp", 0));
    if (!no_args || !kwargs)
        return false;
    nb::object context = nb::steal(PyObject_Call(context_type.ptr(), no_args.ptr(), kwargs.ptr()));
    nb::object create = context ? nb::steal(PyObject_GetAttrString(context.ptr(), "create_decimal")) : nb::object();
    nb::object one = create ? nb::steal(PyUnicode_FromString("1")) : nb::object();
    nb::object probe = one ? nb::steal(PyObject_CallOneArg(create.ptr(), one.ptr())) : nb::object();
    if (!probe)
        return false;
    // A context of another Decimal type than the record's would give other objects: no shortcut.
    const bool same_type = Py_TYPE(probe.ptr()) == reinterpret_cast<PyTypeObject *>(record.decimal_type.get());
    record.exact_create_decimal.reset(same_type ? create.release().ptr() : nullptr);
#ifdef Py_GIL_DISABLED
    record.exact_context.reset(context.release().ptr());
#endif
    return true;
}

PyObject *DecimalArguments::call(PyObject *create, PyObject *text) {
    if (!PyCFunction_CheckExact(create) || PyCFunction_GET_FLAGS(create) != METH_VARARGS)
        return PyObject_CallOneArg(create, text);
    if (!tuple_) {
        tuple_ = nb::steal(PyTuple_New(1));
        if (!tuple_)
            return nullptr;
    }
    // What the interpreter's call of such a method does, with this tuple as the arguments.
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject *args = tuple_.ptr();
    PyTuple_SET_ITEM(args, 0, Py_NewRef(text));
    PyObject *result = PyCFunction_GET_FUNCTION(create)(PyCFunction_GET_SELF(create), args);
    Py_LeaveRecursiveCall();
    if (Py_REFCNT(args) == 1) {
        PyTuple_SET_ITEM(args, 0, nullptr);
        Py_DECREF(text);
    } else {
        tuple_.reset();  // kept by the callee: it stays as it is, and the next call makes another
    }
    return result;
}

#ifdef Py_GIL_DISABLED
namespace {

/// This thread's `create_decimal` of its own copy of the exact context: borrowed, or null with
/// the exception set. A context records the signals of every conversion in its status, so without
/// the GIL threads sharing one would all write it.
PyObject *exact_create_decimal() {
    ThreadObjects *objects = thread_objects();
    if (!objects)
        return nullptr;
    if (objects->exact_create) [[likely]]
        return objects->exact_create;
    const ProcessRecord &record = process_record();
    nb::object context = nb::steal(PyObject_CallMethodNoArgs(record.exact_context, record.name_copy));
    if (!context)
        return nullptr;
    objects->exact_create = PyObject_GetAttr(context.ptr(), record.name_create_decimal);
    return objects->exact_create;
}

} // namespace
#else
namespace {

/// The process's `create_decimal` of the exact context: with the GIL one thread converts at a time.
PyObject *exact_create_decimal() { return process_record().exact_create_decimal; }

} // namespace
#endif

nb::object decimal_from_text(PyObject *text, DecimalShape &shape, DecimalArguments *arguments) {
    const ProcessRecord &record = process_record();
    if (!plain_decimal_shape(text, shape) || !record.exact_create_decimal)
        return nb::steal(PyObject_CallOneArg(record.decimal_type, text));
    PyObject *create = exact_create_decimal();
    if (!create)
        return {};
    return nb::steal(arguments ? arguments->call(create, text) : PyObject_CallOneArg(create, text));
}

} // namespace dv
