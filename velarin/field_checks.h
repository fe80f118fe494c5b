// The constraints of a field's exact int, float or str value: bounds, divisor, length, pattern.
#pragma once

#include <Python.h>
#include <cstdint>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/compiled_field.h"
#include "velarin/direct_calls.h"
#include "velarin/type_codes.h"

namespace dv {

// Inline, so that the dict walk checks its common fields in place: called out of line, they cost
// the nested order's 24 bounded fields 6% more instructions (callgrind).

inline bool is_set(std::int64_t limit) { return limit >= 0; }

/// Declines when `value < bound` (`op` Py_LT, for a lower bound) or `value > bound` (Py_GT, for an
/// upper one). Two exact floats, or two exact ints of machine size, are compared here: their own
/// comparisons run no Python code and compare exactly these values (NaN included).
/// Python errors declined: none (a raising comparison raises, as documented).
inline StepResult check_bound(PyObject *value, PyObject *bound, int op) {
    if (PyFloat_CheckExact(value) && PyFloat_CheckExact(bound)) {
        double a = PyFloat_AS_DOUBLE(value), b = PyFloat_AS_DOUBLE(bound);
        return (op == Py_LT ? a < b : a > b) ? StepResult::Fallback : StepResult::Ok;
    }
    if (PyLong_CheckExact(value) && PyLong_CheckExact(bound)) {
        auto *a = reinterpret_cast<PyLongObject *>(value), *b = reinterpret_cast<PyLongObject *>(bound);
        if (PyUnstable_Long_IsCompact(a) && PyUnstable_Long_IsCompact(b)) {
            Py_ssize_t x = PyUnstable_Long_CompactValue(a), y = PyUnstable_Long_CompactValue(b);
            return (op == Py_LT ? x < y : x > y) ? StepResult::Fallback : StepResult::Ok;
        }
    }
    const int beyond = PyObject_RichCompareBool(value, bound, op);
    return beyond < 0 ? StepResult::Error : beyond ? StepResult::Fallback : StepResult::Ok;
}

/// `value < min_value` and `value > max_value` decline.
/// Python errors declined: none (a raising comparison raises, as documented).
inline StepResult check_bounds(const CompiledField &field, PyObject *value) {
    StepResult step = field.min_value ? check_bound(value, field.min_value.ptr(), Py_LT) : StepResult::Ok;
    if (step == StepResult::Ok && field.max_value)
        step = check_bound(value, field.max_value.ptr(), Py_GT);
    return step;
}

/// Python errors declined: `%`'s (a raising truth test of the remainder raises, as documented).
inline StepResult check_multiple(const CompiledField &field, PyObject *value) {
    if (!field.multiple_of)
        return StepResult::Ok;
    nb::object remainder = nb::steal(PyNumber_Remainder(value, field.multiple_of.ptr()));
    if (!remainder)
        return decline();
    int truth = PyObject_IsTrue(remainder.ptr());
    if (truth < 0)
        return StepResult::Error;
    return truth ? StepResult::Fallback : StepResult::Ok;
}

/// Python errors declined: none (it calls no Python code).
inline StepResult check_length(const CompiledField &field, Py_ssize_t length) {
    if (is_set(field.min_length) && length < field.min_length)
        return StepResult::Fallback;
    if (is_set(field.max_length) && length > field.max_length)
        return StepResult::Fallback;
    return StepResult::Ok;
}

/// Python errors declined: `pattern.search`'s.
inline StepResult check_str_constraints(const CompiledField &field, PyObject *value) {
    if (check_length(field, PyUnicode_GET_LENGTH(value)) != StepResult::Ok)
        return StepResult::Fallback;
    if (!field.pattern)
        return StepResult::Ok;
    nb::object match = nb::steal(call_search(field.pattern.ptr(), value));
    if (!match)
        return decline();
    return match.is_none() ? StepResult::Fallback : StepResult::Ok;
}

/// `check_constraints` of an INT, FLOAT or STR field without a container, for a value that its
/// coercion made an exact int, float or str.
/// Python errors declined: those of `%` and `pattern.search`.
inline StepResult check_scalar_constraints(const CompiledField &field, PyObject *value) {
    if (field.code == STR)
        return check_str_constraints(field, value);
    const StepResult step = check_bounds(field, value);
    return step == StepResult::Ok ? check_multiple(field, value) : step;
}

} // namespace dv
