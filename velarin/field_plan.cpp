// The validation plan: compiled field records and the steps that validate one value of a field.
#include "velarin/field_plan.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "velarin/direct_calls.h"
#include "velarin/field_checks.h"
#include "velarin/iso_datetime.h"
#include "velarin/ordered_lookup.h"
#include "velarin/private_api.h"
#include "velarin/recursion_guard.h"
#include "velarin/result_dict.h"
#include "velarin/thread_objects.h"
#include "velarin/process_record.h"
#include "velarin/type_codes.h"
#include "velarin/uuid_fast_path.h"

namespace dv {
namespace {

constexpr StepResult Ok = StepResult::Ok;
constexpr StepResult Fallback = StepResult::Fallback;
constexpr StepResult Error = StepResult::Error;

/// Python errors declined: none (it never fails).
StepResult keep(PyObject *value, nb::object &out) {
    out = nb::borrow(value);
    return Ok;
}

/// Python errors declined: none (a null `value` comes with its error set).
StepResult adopt(PyObject *value, nb::object &out) {
    out = nb::steal(value);
    return out ? Ok : Error;
}

bool exact(PyObject *value, PyObject *type) {
    return Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(type);
}

/// Python errors declined: none (it calls no Python code).
StepResult check_str(PyObject *value, std::uint8_t flags, nb::object &out) {
    if (!PyUnicode_CheckExact(value) || !passes_str_check(value, flags))
        return Fallback;
    return keep(value, out);
}

/// Python errors declined: `int()`'s, for a str.
StepResult coerce_int(PyObject *value, nb::object &out) {
    if (PyLong_CheckExact(value))
        return keep(value, out);
    if (PyFloat_CheckExact(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(d) || d != std::floor(d))
            return Fallback;
        return adopt(PyLong_FromDouble(d), out);
    }
    if (PyUnicode_CheckExact(value)) {
        out = nb::steal(PyLong_FromUnicodeObject(value, 10));
        return out ? Ok : decline();
    }
    return Fallback;
}

/// Python errors declined: `float()` of an int or a str.
StepResult coerce_float(PyObject *value, nb::object &out) {
    if (PyFloat_CheckExact(value))
        return std::isfinite(PyFloat_AS_DOUBLE(value)) ? keep(value, out) : Fallback;
    nb::object converted;
    if (PyLong_CheckExact(value))
        converted = nb::steal(PyNumber_Float(value));
    else if (PyUnicode_CheckExact(value))
        converted = nb::steal(PyFloat_FromString(value));
    else
        return Fallback;
    if (!converted)
        return decline();
    if (!std::isfinite(PyFloat_AS_DOUBLE(converted.ptr())))
        return Fallback;
    out = std::move(converted);
    return Ok;
}

/// Python errors declined: `fromisoformat`'s.
StepResult coerce_temporal(PyObject *value, PyObject *type, Temporal kind, nb::object &out) {
    if (exact(value, type))
        return keep(value, out);
    if (!PyUnicode_CheckExact(value))
        return Fallback;
    nb::object parsed = from_iso_text(kind, value);
    if (!parsed)
        return decline();
    if (!exact(parsed.ptr(), type))
        return Fallback;
    out = std::move(parsed);
    return Ok;
}

/// Python errors declined: the Decimal constructor's (a raising `is_finite()` raises, as documented).
StepResult coerce_decimal(PyObject *value, nb::object &out, DecimalShape &shape) {
    const ProcessRecord &record = process_record();
    if (exact(value, record.decimal_type))
        return keep(value, out);
    const bool is_int = PyLong_CheckExact(value);
    if (!is_int && !PyUnicode_CheckExact(value))
        return Fallback;
    nb::object decimal = is_int ? nb::steal(PyObject_CallOneArg(record.decimal_type, value))
                                : decimal_from_text(value, shape);
    if (!decimal)
        return decline();
    // Decimals made from an int or a plain decimal text are finite: no need to ask.
    if (is_int || shape.known) {
        out = std::move(decimal);
        return Ok;
    }
    nb::object finite = nb::steal(PyObject_CallMethodNoArgs(decimal.ptr(), process_record().name_is_finite));
    if (!finite)
        return Error;
    int truth = PyObject_IsTrue(finite.ptr());
    if (truth < 0)
        return Error;
    if (!truth)
        return Fallback;
    out = std::move(decimal);
    return Ok;
}

/// Python errors declined: the UUID fast path's (a str without a UTF-8 form, a failed allocation).
StepResult coerce_uuid(PyObject *value, nb::object &out) {
    if (exact(value, process_record().uuid_type))
        return keep(value, out);
    if (!PyUnicode_CheckExact(value))
        return Fallback;
    StepResult step = fast_uuid_from_str(value, out);
    return step == Error ? decline() : step;
}

/// Python errors declined: copying a bytearray into bytes.
StepResult coerce_bytes(PyObject *value, nb::object &out) {
    if (PyBytes_CheckExact(value))
        return keep(value, out);
    if (!PyByteArray_CheckExact(value))
        return Fallback;
    // Locked without the GIL: another thread's resize would free the bytes being copied.
    Py_BEGIN_CRITICAL_SECTION(value);
    out = nb::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)));
    Py_END_CRITICAL_SECTION();
    return out ? Ok : decline();
}

/// Python errors declined: `timedelta(seconds=value)`'s.
StepResult coerce_duration(PyObject *value, nb::object &out) {
    PyObject *timedelta = process_record().timedelta_type;
    if (exact(value, timedelta))
        return keep(value, out);
    if (!PyLong_CheckExact(value) && !(PyFloat_CheckExact(value) && std::isfinite(PyFloat_AS_DOUBLE(value))))
        return Fallback;
    // timedelta(seconds=value), passed by keyword name without building a dict.
    PyObject *args[] = {nullptr, value};
    out = nb::steal(PyObject_Vectorcall(timedelta, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        process_record().seconds_kwnames));
    return out ? Ok : decline();
}

/// Looks `key` up in an enumeration map; `out` receives the member when found.
Lookup lookup_member(PyObject *map, PyObject *key, nb::object &out) {
    PyObject *found = nullptr;
    const int status = PyMapping_GetOptionalItem(map, key, &found);
    out = nb::steal(found);
    return status > 0 ? Lookup::Found : status == 0 ? Lookup::Missing : Lookup::Error;
}

/// `isinstance(value, cls)` where no Python code can take part in the answer, or nothing when
/// some could. For a JSON scalar (an exact str, int, float or bool) and a class whose metaclass
/// keeps `type`'s own `__instancecheck__`, the check comes down to the value's type being a
/// subclass of the class: the value's `__class__` is its type. The metaclass is looked up on
/// every call (through the interpreter's type cache), since Python code may give it a check of
/// its own at any time.
std::optional<bool> instance_by_type(PyObject *value, PyObject *cls) {
    PyTypeObject *type = Py_TYPE(value);
    if (PyType_Check(cls)
        && (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type)) {
        const ProcessRecord &record = process_record();
        nb::object check = nb::steal(type_lookup(Py_TYPE(cls), record.name_instancecheck));
        if (check.is(nb::handle(record.type_instancecheck)))
            return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls)) != 0;
    }
    return std::nullopt;
}

/// Python errors declined: the map lookups' (a raising isinstance test raises, as documented).
StepResult coerce_enum(const CompiledField &field, PyObject *value, nb::object &out) {
    if (!field.enum_cls || !field.enum_by_value || !field.enum_by_name)
        return Fallback;
    std::optional<bool> member = instance_by_type(value, field.enum_cls.ptr());
    if (!member) {
        const int answer = PyObject_IsInstance(value, field.enum_cls.ptr());
        if (answer < 0)
            return Error;
        member = answer != 0;
    }
    if (*member)
        return keep(value, out);
    switch (lookup_member(field.enum_by_value.ptr(), value, out)) {
        case Lookup::Found: return Ok;
        case Lookup::Error: return decline();
        case Lookup::Missing: break;
    }
    if (!PyUnicode_CheckExact(value))
        return Fallback;
    switch (lookup_member(field.enum_by_name.ptr(), value, out)) {
        case Lookup::Found: return Ok;
        case Lookup::Error: return decline();
        case Lookup::Missing: break;
    }
    return Fallback;
}

/// The coercions that values and container elements share.
/// Python errors declined: those of the coercion the code selects.
StepResult coerce_scalar(const CompiledField &field, PyObject *value, nb::object &out) {
    const ProcessRecord &record = process_record();
    switch (field.code) {
        case INT: return coerce_int(value, out);
        case FLOAT: return coerce_float(value, out);
        case BOOL: return PyBool_Check(value) ? keep(value, out) : Fallback;
        case DATE: return coerce_temporal(value, record.date_type, Temporal::Date, out);
        case DATETIME: return coerce_temporal(value, record.datetime_type, Temporal::DateTime, out);
        case TIME: return coerce_temporal(value, record.time_type, Temporal::Time, out);
        case UUID: return coerce_uuid(value, out);
        case NESTED: return coerce_nested(field, value, out);
        default: return Fallback;
    }
}

/// Python errors declined: none (a raising `as_tuple()` raises, as documented).
StepResult check_digits(const CompiledField &field, PyObject *value, const DecimalShape *shape) {
    if (!is_set(field.max_digits) && !is_set(field.decimal_places))
        return Ok;
    if (shape && shape->known) {
        if (is_set(field.max_digits) && shape->digits > field.max_digits)
            return Fallback;
        return is_set(field.decimal_places) && shape->places > field.decimal_places ? Fallback : Ok;
    }
    nb::object parts = nb::steal(PyObject_CallMethodNoArgs(value, process_record().name_as_tuple));
    if (!parts)
        return Error;
    if (!PyTuple_Check(parts.ptr()) || PyTuple_GET_SIZE(parts.ptr()) != 3)
        return Fallback;
    // The tuple is held, and is immutable, so its items stay valid while it is.
    if (is_set(field.max_digits)) {
        PyObject *digits = PyTuple_GET_ITEM(parts.ptr(), 1);
        if (!PyTuple_Check(digits) || PyTuple_GET_SIZE(digits) > field.max_digits)
            return Fallback;
    }
    if (is_set(field.decimal_places)) {
        PyObject *exponent = PyTuple_GET_ITEM(parts.ptr(), 2);
        if (!PyLong_CheckExact(exponent))
            return Fallback;
        // An exact int converts without Python code and without error, or overflows.
        int overflow = 0;
        long long exp = PyLong_AsLongLongAndOverflow(exponent, &overflow);
        if (overflow)
            return Fallback;
        if (exp < 0 && exp < -field.decimal_places)
            return Fallback;
    }
    return Ok;
}

/// Python errors declined: the membership test's (an unhashable value). A subclass of set or
/// frozenset declines as any other container does: its own `__contains__` would not run here.
StepResult check_choice(const CompiledField &field, PyObject *value) {
    if (!field.choices || !PyAnySet_CheckExact(field.choices.ptr()))
        return Fallback;
    int member = PySet_Contains(field.choices.ptr(), value);
    if (member < 0)
        return decline();
    return member ? Ok : Fallback;
}

/// Python errors declined: the size query's.
StepResult check_items(const CompiledField &field, PyObject *value) {
    if (!is_set(field.min_items) && !is_set(field.max_items))
        return Ok;
    Py_ssize_t size = PyObject_Size(value);
    if (size < 0)
        return decline();
    if (is_set(field.min_items) && size < field.min_items)
        return Fallback;
    if (is_set(field.max_items) && size > field.max_items)
        return Fallback;
    return Ok;
}

/// `PyDict_Next` with the key and value held: false after the last item.
bool next_item(PyObject *dict, Py_ssize_t &pos, nb::object &key, nb::object &item) {
    PyObject *borrowed_key, *borrowed_item;
    bool found;
    // Without the GIL another thread may change the dict: what it holds stays only while it is
    // locked, until the key and the value are held.
    Py_BEGIN_CRITICAL_SECTION(dict);
    found = PyDict_Next(dict, &pos, &borrowed_key, &borrowed_item);
    if (found) {
        key = nb::borrow(borrowed_key);
        item = nb::borrow(borrowed_item);
    }
    Py_END_CRITICAL_SECTION();
    return found;
}

/// Python errors declined: those of the elements' coercion.
StepResult coerce_dict(const CompiledField &field, PyObject *value, nb::object &out) {
    if (!PyDict_CheckExact(value))
        return Fallback;
    Py_ssize_t size = PyDict_GET_SIZE(value);
    if (is_set(field.max_keys) && size > field.max_keys)
        return Fallback;
    nb::object result = nb::steal(new_presized_dict(size));
    if (!result)
        return Error;
    // Element coercion can run Python code that mutates this dict: the dict, key and value are
    // held strongly across it, and a change of size ends the walk.
    nb::object source = nb::borrow(value);
    Py_ssize_t pos = 0;
    nb::object key, item;
    while (next_item(source.ptr(), pos, key, item)) {
        if (!PyUnicode_CheckExact(key.ptr()))
            return Fallback;
        nb::object coerced;
        StepResult step = coerce_element(field, item.ptr(), coerced);
        if (step != Ok)
            return step;
        if (PyDict_GET_SIZE(source.ptr()) != size)
            return Fallback;
        if (PyDict_SetItem(result.ptr(), key.ptr(), coerced.ptr()) < 0)
            return Error;
    }
    out = std::move(result);
    return Ok;
}

/// Coerces the items of a list or tuple into a new list of the same length.
/// Python errors declined: those of the elements' coercion.
StepResult coerce_items(const CompiledField &field, PyObject *value, nb::object &out) {
    bool is_list = PyList_CheckExact(value);
    Py_ssize_t size = is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    nb::object result = nb::steal(PyList_New(size));
    if (!result)
        return Error;
    // Python code runs while slots are still NULL: out of the collector's sight (gc.get_objects,
    // gc.get_referrers), nothing can reach the list half-filled.
    PyObject_GC_UnTrack(result.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        // A list may have changed under the previous element's Python code.
        if (is_list && PyList_GET_SIZE(value) != size)
            return Fallback;
#ifdef Py_GIL_DISABLED
        // Or under another thread, at any time: its item is read and held at once, if it still
        // has one there.
        nb::object item = nb::steal(is_list ? PyList_GetItemRef(value, i) : Py_NewRef(PyTuple_GET_ITEM(value, i)));
        if (!item) {
            PyErr_Clear();
            return Fallback;
        }
#else
        nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
#endif
        nb::object coerced;
        StepResult step = coerce_element(field, item.ptr(), coerced);
        if (step != Ok)
            return step;
        PyList_SET_ITEM(result.ptr(), i, coerced.release().ptr());
    }
    if (is_list && PyList_GET_SIZE(value) != size)
        return Fallback;
    PyObject_GC_Track(result.ptr());
    out = std::move(result);
    return Ok;
}

} // namespace

bool FieldPlan::add(CompiledField field) {
#ifndef Py_GIL_DISABLED
    if (state_.running) {
        PyErr_SetString(PyExc_RuntimeError, "dravik._velarin: FieldPlan.add called while the plan is validating");
        return false;
    }
#endif
    return state_.change([&field](FieldRecords &records) { return records.add(std::move(field)); });
}

bool FieldRecords::add(CompiledField field) {
    // Room first, so that a failure leaves the fields and the names as they were.
    try {
        if (fields_.size() == fields_.capacity())
            fields_.reserve(fields_.empty() ? 8 : 2 * fields_.size());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    if (!names_.add(field.name.ptr()))
        return false;
    fields_.push_back(std::move(field));
    update_template();
    return true;
}

void FieldRecords::update_template() {
    if (!templated_)
        return;
    PyObject *name = fields_.back().name.ptr();
    const std::size_t index = fields_.size() - 1;
    // An exact str calls no Python code in a dict; a failed insertion only costs the shortcut.
    if (PyUnicode_CheckExact(name) && names_.slot(index) == index) {
#ifdef Py_GIL_DISABLED
        // These records are a copy of those that runs may be reading, which share the template
        // until it is copied: it only ever changes before other threads can see it.
        template_ = nb::steal(template_ ? PyDict_Copy(template_.ptr()) : PyDict_New());
#else
        if (!template_)
            template_ = nb::steal(PyDict_New());
#endif
        if (template_ && PyDict_SetItem(template_.ptr(), name, Py_None) == 0)
            return;
        PyErr_Clear();
    }
    templated_ = false;
    template_.reset();
}

#ifdef Py_GIL_DISABLED
PyObject *thread_result_template(PyObject *shared) {
    ThreadObjects *objects = thread_objects();
    if (!objects)
        return nullptr;
    const std::size_t slot = (reinterpret_cast<std::uintptr_t>(shared) >> 6) % ThreadObjects::template_slots;
    if (objects->shared_templates[slot] == shared) [[likely]]
        return objects->own_templates[slot];
    PyObject *own = PyDict_Copy(shared);
    if (!own)
        return nullptr;
    // What the slot drops are dicts of str to None, whose release runs no Python code.
    PyObject *dropped_shared = objects->shared_templates[slot], *dropped_own = objects->own_templates[slot];
    objects->shared_templates[slot] = Py_NewRef(shared);
    objects->own_templates[slot] = own;
    Py_XDECREF(dropped_shared);
    Py_XDECREF(dropped_own);
    return own;
}
#endif

int FieldRecords::traverse(visitproc visit, void *arg) const {
    for (const CompiledField &f : fields_) {
        for (const nb::object *ref : {&f.name, &f.default_value, &f.min_value, &f.max_value, &f.multiple_of,
                                      &f.choices, &f.enum_cls, &f.enum_by_value, &f.enum_by_name, &f.pattern,
                                      &f.nested_plan})
            Py_VISIT(ref->ptr());
    }
    return 0;
}

// Flattened for the JSON walk, which calls it once per field; `validate_payload` inlines it.
[[gnu::flatten]] StepResult validate_value(const CompiledField &field, PyObject *value, nb::object &out) {
    DecimalShape shape;
    StepResult step = field.container != CONTAINER_NONE ? coerce_container(field, value, out)
                                                        : coerce_value(field, value, out, &shape);
    return step == Ok ? check_constraints(field, out.ptr(), &shape) : step;
}

StepResult coerce_value(const CompiledField &field, PyObject *value, nb::object &out, DecimalShape *shape) {
    DecimalShape unused;
    switch (field.code) {
        case STR: return check_str(value, field.flags, out);
        case DECIMAL: return coerce_decimal(value, out, shape ? *shape : unused);
        case BYTES: return coerce_bytes(value, out);
        case DURATION: return coerce_duration(value, out);
        case CHOICE: return keep(value, out);
        case ENUM: return coerce_enum(field, value, out);
        default: return coerce_scalar(field, value, out);
    }
}

StepResult coerce_container(const CompiledField &field, PyObject *value, nb::object &out) {
    if (field.container == CONTAINER_DICT)
        return coerce_dict(field, value, out);
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value))
        return Fallback;
    nb::object items;
    StepResult step = coerce_items(field, value, items);
    if (step != Ok)
        return step;
    return finish_items(field, std::move(items), out);
}

StepResult finish_items(const CompiledField &field, nb::object items, nb::object &out) {
    switch (field.container) {
        case CONTAINER_LIST: out = std::move(items); return Ok;
        case CONTAINER_SET:
            out = nb::steal(PySet_New(items.ptr()));
            return out ? Ok : decline();
        case CONTAINER_TUPLE: return adopt(PyList_AsTuple(items.ptr()), out);
        default: return Fallback;
    }
}

StepResult coerce_element(const CompiledField &field, PyObject *element, nb::object &out) {
    switch (field.code) {
        case PASSTHROUGH: return keep(element, out);
        case STR: return check_str(element, 0, out);
        default: return coerce_scalar(field, element, out);
    }
}

StepResult coerce_nested(const CompiledField &field, PyObject *value, nb::object &out) {
    if (!field.nested || !PyDict_CheckExact(value))
        return Fallback;
    // A plan may nest itself, so the depth is bounded only by the payload.
    RecursionGuard guard;
    if (!guard.entered())
        return Error;
    return validate_payload(*field.nested, value, out);
}

StepResult check_constraints(const CompiledField &field, PyObject *value, const DecimalShape *shape) {
    switch (field.container) {
        case CONTAINER_NONE: break;
        case CONTAINER_DICT: return Ok;
        default: return check_items(field, value);
    }
    switch (field.code) {
        case STR:
        case INT:
        case FLOAT: return check_scalar_constraints(field, value);
        case DECIMAL: {
            StepResult step = check_bounds(field, value);
            return step == Ok ? check_digits(field, value, shape) : step;
        }
        case BYTES: return check_length(field, PyBytes_GET_SIZE(value));
        case CHOICE: return check_choice(field, value);
        default: return Ok;
    }
}

} // namespace dv
