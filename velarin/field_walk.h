// The walk of a plan's fields over one payload, for a dict payload and a JSON document alike.
#pragma once

#include <Python.h>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/field_plan.h"
#include "velarin/ordered_lookup.h"
#include "velarin/private_api.h"
#include "velarin/result_dict.h"
#include "velarin/type_codes.h"

namespace dv {

/// Room that the caller of a walk lends it for the values of up to `size` fields, so that a wide
/// plan's walk needs no heap array; none by default.
struct ValueRoom {
    PyObject **values = nullptr;
    std::size_t size = 0;
};

/// Where a walk puts the value of each field: straight into the result dict, in plan order.
class ResultInserts {
public:
    explicit ResultInserts(ValueRoom) {}
    /// False with the exception set.
    bool start(const FieldRecords &records) {
        result_ = nb::steal(new_presized_dict(static_cast<Py_ssize_t>(records.size())));
        return result_.is_valid();
    }
    /// False with the exception set.
    bool store(std::size_t, const CompiledField &field, nb::object value) {
        return PyDict_SetItem(result_.ptr(), field.name.ptr(), value.ptr()) == 0;
    }
    /// False with the exception set.
    bool finish(const FieldRecords &, nb::object &out) {
        out = std::move(result_);
        return true;
    }

private:
    nb::object result_;
};

/// Where a walk puts the value of each field of a plan with a result template: held by field,
/// the dict made once all are known, as a copy of the template when every field stored a value.
/// A store calls no Python code (the names are exact str), so that the dict built last holds
/// what inserting each value at its turn would have. The values of a few fields are held in the
/// object itself, of more in the room lent, when it is large enough, of the rest on the heap.
class ResultValues {
public:
    explicit ResultValues(ValueRoom room) : room_(room) {}
    ResultValues(const ResultValues &) = delete;
    ResultValues &operator=(const ResultValues &) = delete;
    ~ResultValues() {
        for (std::size_t i = 0; i < count_; ++i)
            Py_XDECREF(values_[i]);
        if (values_ != inline_values_ && values_ != room_.values)
            std::free(values_);
    }

    /// False with MemoryError set.
    bool start(const FieldRecords &records) {
        const std::size_t count = records.size();
        if (count > inline_capacity && count <= room_.size) {
            values_ = room_.values;
            std::fill_n(values_, count, nullptr);
        } else if (count > inline_capacity) {
            values_ = static_cast<PyObject **>(std::calloc(count, sizeof(PyObject *)));
            if (!values_) {
                values_ = inline_values_;
                PyErr_NoMemory();
                return false;
            }
        } else {
            std::fill_n(values_, count, nullptr);
        }
        count_ = count;
        return true;
    }
    bool store(std::size_t index, const CompiledField &, nb::object value) {
        values_[index] = value.release().ptr();
        ++stored_;
        return true;
    }
    /// False with the exception set.
    bool finish(const FieldRecords &records, nb::object &out) {
        const std::vector<CompiledField> &fields = records.fields();
        if (stored_ == count_) {
#ifdef Py_GIL_DISABLED
            PyObject *template_dict = thread_result_template(records.result_template());
            if (!template_dict)
                return false;
#else
            PyObject *template_dict = records.result_template();
#endif
            PyObject *copy = copy_result_template(template_dict, values_, count_,
                                                  [&fields](std::size_t i) { return fields[i].name.ptr(); });
            if (copy) {
                // The dict took every value: nothing is left to release.
                count_ = 0;
                out = nb::steal(copy);
                return true;
            }
            if (PyErr_Occurred())
                return false;
        }
        nb::object result = nb::steal(new_presized_dict(static_cast<Py_ssize_t>(stored_)));
        if (!result)
            return false;
        for (std::size_t i = 0; i < count_; ++i) {
            if (values_[i] && PyDict_SetItem(result.ptr(), fields[i].name.ptr(), values_[i]) < 0)
                return false;
        }
        out = std::move(result);
        return true;
    }

private:
    static constexpr std::size_t inline_capacity = 16;

    ValueRoom room_;
    PyObject *inline_values_[inline_capacity];
    PyObject **values_ = inline_values_;
    std::size_t count_ = 0;
    std::size_t stored_ = 0;
};

/// The room for values that `payload` lends its walk (`value_room()`), or none.
template <typename Payload>
ValueRoom value_room_of(Payload &payload) {
    if constexpr (requires { payload.value_room(); })
        return payload.value_room();
    else
        return {};
}

/// Validates the fields of a plan's `records`, in order, over a payload held as `Payload` says, storing
/// their values as `Result` says: `start`, `store(index, field, value)` and `finish`. `Payload`'s
/// `start(count)` prepares the walk of `count` fields (false with the exception set),
/// `find(index, field, value)` finds the value of the field at `index` (a `Lookup`),
/// `is_null(value)` tells a null, and `validate(field, value, out)` runs a present, non-null value
/// through the field's steps. The rules of a missing key, a null and a default are written here
/// once. On `Ok`, `out` holds the new result dict, keyed by the plan's own names.
/// Python errors declined: those of `validate` (a raising `find` raises).
// Inlined into each walk, so that the payload's state stays in registers as it did when each walk
// had its own loop (a call here cost execute_json 1.3% of its instructions).
template <typename Result, typename Payload>
[[gnu::always_inline]] inline StepResult walk_fields(const FieldRecords &records, Payload &payload, nb::object &out) {
    const std::vector<CompiledField> &fields = records.fields();
    Result result(value_room_of(payload));
    if (!payload.start(fields.size()) || !result.start(records))
        return StepResult::Error;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        const CompiledField &field = fields[index];
        typename Payload::Value value{};
        const Lookup found = payload.find(index, field, value);
        if (found == Lookup::Error)
            return StepResult::Error;
        nb::object stored;
        if (found == Lookup::Missing) {
            if (field.flags & HAS_DEFAULT)
                stored = field.default_value;
            else if (field.flags & REQUIRED)
                return StepResult::Fallback;
            else if (field.flags & ALLOW_NULL)
                stored = nb::none();
            else
                continue;
        } else if (payload.is_null(value)) {
            if (!(field.flags & ALLOW_NULL))
                return StepResult::Fallback;
            stored = nb::none();
        } else {
            StepResult step = payload.validate(field, value, stored);
            if (step != StepResult::Ok)
                return step;
        }
        if (!result.store(index, field, std::move(stored)))
            return StepResult::Error;
    }
    return result.finish(records, out) ? StepResult::Ok : StepResult::Error;
}

/// `walk_fields` of a plan with a template, in a frame of its own: inlined next to the walk that
/// inserts, within a flattened caller, it made the frame of every nesting level larger (under
/// AddressSanitizer, a dict payload nested 800 deep ran out of stack).
/// Python errors declined: those of `walk_fields`.
template <typename Payload>
[[gnu::noinline]] StepResult walk_fields_copied(const FieldRecords &records, Payload &payload, nb::object &out) {
    return walk_fields<ResultValues>(records, payload, out);
}

/// `walk_fields` with the result kept as a plan with a template keeps it. `records` are those
/// that the run loaded (`PlanRun`), which it reads to its end.
/// Python errors declined: those of `walk_fields`.
template <typename Payload>
[[gnu::always_inline]] inline StepResult validate_fields(const FieldRecords &records, Payload &payload, nb::object &out) {
    // Below five fields inserting is cheaper than copying, or no dearer (measured: 34 ns for one
    // plain field inserted, 53 copied; the nested order's four fields copied made its run of 10
    // lines 5% slower). From five on the copy is: 6% off execute_json and 4% off execute at five
    // plain fields (benchmarks.builds).
    constexpr std::size_t fewest_copied = 5;
    if (records.result_template() && records.size() >= fewest_copied)
        return walk_fields_copied(records, payload, out);
    return walk_fields<ResultInserts>(records, payload, out);
}

} // namespace dv
