// Conversion of one value by type code: the strict `convert` and the per-cell row conversion.
#include "velarin/value_conversion.h"

#include <utility>

#include "velarin/decimal_text.h"
#include "velarin/iso_datetime.h"
#include "velarin/process_record.h"
#include "velarin/type_codes.h"
#include "velarin/uuid_fast_path.h"

namespace dv {
namespace {

nb::object call_one(PyObject *callable, PyObject *arg) {
    return nb::steal(PyObject_CallOneArg(callable, arg));
}

nb::object truth_value(PyObject *raw) {
    int truth = PyObject_IsTrue(raw);
    if (truth < 0)
        return {};
    return nb::borrow(truth ? Py_True : Py_False);
}

bool is_str(PyObject *obj) { return PyUnicode_Check(obj); }
bool is_exact_str(PyObject *obj) { return PyUnicode_CheckExact(obj); }

/// `value` (a new reference, or null with an exception set) as a row conversion's outcome.
/// Python errors declined: every one.
StepResult converted(nb::object value, nb::object &out) {
    out = std::move(value);
    return out ? StepResult::Ok : decline();
}

/// Date, datetime and time cells: text goes through `fromisoformat` (blank text becomes None);
/// every other value, of the target type or not, stays as it is. An exact str is never of the
/// target type, so the two tests the conversion names reduce to one.
/// Python errors declined: `fromisoformat`'s.
StepResult convert_row_temporal(PyObject *raw, Temporal kind, nb::object &out) {
    if (!is_exact_str(raw)) {
        out = nb::borrow(raw);
        return StepResult::Ok;
    }
    switch (is_blank(raw)) {
        case Blank::Undecided: return StepResult::Fallback;
        case Blank::Yes: out = nb::none(); return StepResult::Ok;
        case Blank::No: break;
    }
    return converted(from_iso_text(kind, raw), out);
}

/// Python errors declined: those of `str()` and the Decimal constructor.
StepResult convert_row_decimal(PyObject *raw, nb::object &out, DecimalArguments &arguments) {
    if (is_exact_str(raw)) {
        switch (is_blank(raw)) {
            case Blank::Undecided: return StepResult::Fallback;
            case Blank::Yes: out = nb::none(); return StepResult::Ok;
            case Blank::No: break;
        }
        // str() of an exact str is the str itself.
        DecimalShape shape;
        return converted(decimal_from_text(raw, shape, &arguments), out);
    }
    // Through the text form, so that a float converts by its shortest repr.
    nb::object text = nb::steal(PyObject_Str(raw));
    if (!text)
        return decline();
    return converted(call_one(process_record().decimal_type, text.ptr()), out);
}

/// Python errors declined: those of the UUID fast path and of `uuid.UUID`.
StepResult convert_row_uuid(PyObject *raw, nb::object &out) {
    const ProcessRecord &record = process_record();
    if (Py_TYPE(raw) == reinterpret_cast<PyTypeObject *>(record.uuid_type.get())) {
        out = nb::borrow(raw);
        return StepResult::Ok;
    }
    if (!is_exact_str(raw))
        return StepResult::Fallback;
    switch (is_blank(raw)) {
        case Blank::Undecided: return StepResult::Fallback;
        case Blank::Yes: out = nb::none(); return StepResult::Ok;
        case Blank::No: break;
    }
    StepResult fast = fast_uuid_from_str(raw, out);
    if (fast == StepResult::Ok)
        return fast;
    if (!clear_declinable_error())
        return StepResult::Error;
    return converted(call_one(record.uuid_type, raw), out);
}

/// Python errors declined: none. A text that `json.loads` refuses is kept, its error cleared;
/// an interrupt or a MemoryError is raised, since keeping the text would pass for a result.
StepResult convert_row_json(PyObject *raw, nb::object &out) {
    if (is_str(raw) || PyBytes_Check(raw)) {
        out = call_one(process_record().json_loads, raw);
        if (out)
            return StepResult::Ok;
        if (!clear_declinable_error(MemoryErrors::Propagate))
            return StepResult::Error;
    }
    out = nb::borrow(raw);
    return StepResult::Ok;
}

} // namespace

Blank is_blank(PyObject *s) {
    if (!PyUnicode_IS_ASCII(s))
        return Blank::Undecided;
    const auto *text = static_cast<const unsigned char *>(PyUnicode_DATA(s));
    Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c != ' ' && (c < 9 || c > 13))
            return Blank::No;
    }
    return Blank::Yes;
}

nb::object convert_value(std::uint8_t code, PyObject *raw) {
    const ProcessRecord &record = process_record();
    switch (code) {
        case PASSTHROUGH: return nb::borrow(raw);
        case STR:
            return is_exact_str(raw) ? nb::borrow(raw) : nb::steal(PyObject_Str(raw));
        case INT:
            return PyLong_CheckExact(raw) ? nb::borrow(raw) : nb::steal(PyNumber_Long(raw));
        case FLOAT:
            return PyFloat_CheckExact(raw) ? nb::borrow(raw) : nb::steal(PyNumber_Float(raw));
        case BOOL: return truth_value(raw);
        case DATE: return is_str(raw) ? from_iso_text(Temporal::Date, raw) : nb::borrow(raw);
        case DATETIME: return is_str(raw) ? from_iso_text(Temporal::DateTime, raw) : nb::borrow(raw);
        case TIME: return is_str(raw) ? from_iso_text(Temporal::Time, raw) : nb::borrow(raw);
        case DECIMAL: return call_one(record.decimal_type, raw);
        case UUID: {
            if (!is_str(raw))
                return nb::borrow(raw);
            nb::object result;
            if (fast_uuid_from_str(raw, result) != StepResult::Fallback)
                return result;
            return call_one(record.uuid_type, raw);
        }
        case JSON:
            return is_str(raw) || PyBytes_Check(raw) ? call_one(record.json_loads, raw) : nb::borrow(raw);
        case BYTES:
            if (PyBytes_CheckExact(raw))
                return nb::borrow(raw);
            return is_str(raw) ? nb::steal(PyUnicode_AsUTF8String(raw)) : nb::borrow(raw);
        default:
            PyErr_SetString(PyExc_SystemError, "dravik._velarin: unsupported type code executed");
            return {};
    }
}

StepResult convert_row_value(std::uint8_t code, PyObject *raw, nb::object &out, DecimalArguments &decimal) {
    if (row_value_kept(code)) {
        out = nb::borrow(raw);
        return StepResult::Ok;
    }
    switch (code) {
        case BOOL: return converted(truth_value(raw), out);
        case DATE: return convert_row_temporal(raw, Temporal::Date, out);
        case DATETIME: return convert_row_temporal(raw, Temporal::DateTime, out);
        case TIME: return convert_row_temporal(raw, Temporal::Time, out);
        case DECIMAL: return convert_row_decimal(raw, out, decimal);
        case UUID: return convert_row_uuid(raw, out);
        case JSON: return convert_row_json(raw, out);
        default: return StepResult::Fallback;
    }
}

} // namespace dv
