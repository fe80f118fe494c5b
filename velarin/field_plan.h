// The validation plan: compiled field records and the steps that validate one value of a field.
#pragma once

#include <Python.h>
#include <cstdint>
#include <vector>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/compiled_field.h"
#include "velarin/decimal_text.h"
#include "velarin/field_names.h"
#include "velarin/plan_state.h"
#include "velarin/type_codes.h"

namespace dv {

namespace nb = nanobind;

/// An ordered array of compiled fields, with the text of their names for JSON keys to find them:
/// everything a run of a plan reads of it.
class FieldRecords {
public:
    /// Appends a record. False with the exception set when memory runs out; the records are then
    /// unchanged.
    bool add(CompiledField field);
    const std::vector<CompiledField> &fields() const { return fields_; }
    const FieldNames &names() const { return names_; }
    /// While every name is a distinct exact str: the dict of the names, in order, to None, of
    /// which a run that stores every field copies its result (result_dict.h). Empty otherwise.
    PyObject *result_template() const { return template_.ptr(); }
    std::size_t size() const { return fields_.size(); }

    /// Garbage-collector support: a plan may hold itself through `nested_plan`.
    int traverse(visitproc visit, void *arg) const;

private:
    /// Adds the last field's name to the template, or gives the template up.
    void update_template();

    std::vector<CompiledField> fields_;
    FieldNames names_;
    /// Of str keys and None values only, and never handed out: it can be part of no cycle, and
    /// the collector is not shown it.
    nb::object template_;
    /// False once a name has kept the plan from having a template.
    bool templated_ = true;
};

/// A validation plan: its records, which runs read as `PlanState` says.
class FieldPlan {
public:
    /// Appends a record. False with the exception set when memory runs out, or, with the GIL,
    /// when called while this plan is validating a payload (RuntimeError); the plan is then
    /// unchanged.
    bool add(CompiledField field);
    std::size_t size() const {
        return state_.read([](const FieldRecords &records) { return records.size(); });
    }
    /// What a run of the plan reads.
    const PlanState<FieldRecords> &state() const { return state_; }

    /// Garbage-collector support: a plan may hold itself through `nested_plan`.
    int traverse(visitproc visit, void *arg) const {
        return state_.traverse([&](const FieldRecords &records) { return records.traverse(visit, arg); });
    }
    void clear() { state_.clear(); }

private:
    PlanState<FieldRecords> state_;
};

/// The string check of a STR value, an exact str, with the field's flag bits: with TRIM, only
/// an ASCII string that trimming would leave unchanged passes (nothing is ever trimmed here); an
/// empty one passes only with ALLOW_BLANK. Calls no Python code.
inline bool passes_str_check(PyObject *value, std::uint8_t flags) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    if (flags & TRIM) {
        if (!PyUnicode_IS_ASCII(value))
            return false;
        const Py_UCS1 *text = PyUnicode_1BYTE_DATA(value);
        auto is_space = [](Py_UCS1 c) { return c == ' ' || (c >= 9 && c <= 13); };
        if (length > 0 && (is_space(text[0]) || is_space(text[length - 1])))
            return false;
    }
    return length != 0 || (flags & ALLOW_BLANK);
}

/// Whether `check_constraints` can decline an INT, FLOAT or STR value of a field without a
/// container: a bound or a divisor, or a length or a pattern.
inline bool has_value_constraints(const CompiledField &field) {
    return field.code == STR ? field.min_length >= 0 || field.max_length >= 0 || field.pattern
                             : field.min_value || field.max_value || field.multiple_of;
}

/// Validates `payload` against `plan`; on `Ok`, `out` holds the new result dict. Anything but an
/// exact dict declines. Defined beside its JSON twin (velarin/dict_payload.cpp, the walk over the
/// payload's keys): the step of a nested field runs it for its dict.
/// Python errors declined: those of the steps below (a raising lookup of a field's name raises).
StepResult validate_payload(const FieldPlan &plan, PyObject *payload, nb::object &out);

/// The steps of one present, non-None value of a field: `coerce_container` or `coerce_value`, then
/// `check_constraints`; on `Ok`, `out` holds the value to store.
/// Python errors declined: those of the steps it runs.
StepResult validate_value(const CompiledField &field, PyObject *value, nb::object &out);

/// Coerces one non-None value of a field without a container; on `Ok`, `out` holds the result,
/// and `shape`, when given, what the coercion read of a DECIMAL text.
/// Python errors declined: those of the conversion calls, each coercion's own line says which.
StepResult coerce_value(const CompiledField &field, PyObject *value, nb::object &out, DecimalShape *shape = nullptr);

/// Coerces a container value element by element; on `Ok`, `out` holds the new container.
/// Python errors declined: those of the elements' coercion and of building a set.
StepResult coerce_container(const CompiledField &field, PyObject *value, nb::object &out);

/// Turns the list of coerced items of a LIST, SET or TUPLE field into the field's container; on
/// `Ok`, `out` holds it. Any other container kind declines.
/// Python errors declined: building a set's (unhashable items).
StepResult finish_items(const CompiledField &field, nb::object items, nb::object &out);

/// Coerces one element of a container field; on `Ok`, `out` holds the result.
/// Python errors declined: those of the conversion calls, as `coerce_value`.
StepResult coerce_element(const CompiledField &field, PyObject *element, nb::object &out);

/// Coerces the value of a NESTED field, an exact dict, by the nested plan's walk; on `Ok`, `out`
/// holds its result dict. It has no constraints to check.
/// Python errors declined: those of the nested plan's steps (too deep a nesting raises RecursionError).
StepResult coerce_nested(const CompiledField &field, PyObject *value, nb::object &out);

/// Applies the field's constraints to a coerced value. `shape`, when given and known, is what
/// `coerce_value` read of the decimal text the value came from.
/// Python errors declined: those of `pattern.search`, `%`, set membership and size queries.
StepResult check_constraints(const CompiledField &field, PyObject *value, const DecimalShape *shape = nullptr);

} // namespace dv
