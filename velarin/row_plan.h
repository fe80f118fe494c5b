// The hydration plan: row dicts to model instances in one native call.
#pragma once

#include <Python.h>
#include <cstdint>
#include <vector>
#include <nanobind/nanobind.h>

#include "common/step_result.h"
#include "velarin/plan_state.h"

namespace dv {

namespace nb = nanobind;

/// One column: where its value comes from, where it goes and how it is converted.
struct CompiledColumn {
    nb::object key;
    nb::object attr;
    std::uint8_t code = 0;
    std::uint8_t flags = 0;
};

/// A model class and its ordered columns: everything a run of a row plan reads of it.
struct RowRecords {
    std::vector<CompiledColumn> columns;
    nb::object model_cls;
    nb::object model_new;
    /// The cached `__new__` is `object.__new__` itself.
    bool new_is_object_new = false;
    nb::object related_not_loaded;
    nb::object model_name;

    /// Garbage-collector support: a model class may well hold its own plan.
    int traverse(visitproc visit, void *arg) const;
};

/// A hydration plan: its records, which runs read as `PlanState` says.
class RowPlan {
public:
    /// Replaces the model objects. False with an exception set, and the plan unchanged, when
    /// `model_cls` has no callable `__new__` (TypeError), or, with the GIL, a run of the plan is
    /// in progress (RuntimeError).
    bool set_model(nb::handle model_cls, nb::handle related_not_loaded, nb::handle model_name);
    /// Appends a column. False with an exception set, and the plan unchanged, when memory runs
    /// out, or, with the GIL, a run of the plan is in progress (RuntimeError).
    bool add(nb::handle key, nb::handle attr, std::int32_t code, std::int32_t flags);
    std::size_t size() const {
        return state_.read([](const RowRecords &records) { return records.columns.size(); });
    }

    /// Hydrates a list of row dicts; on `Ok`, `out` holds the new list of instances.
    /// Python errors declined: all but those of creating the list, an instance, its dict or snapshot,
    /// and a MemoryError of a JSON cell's `json.loads`.
    StepResult hydrate_rows(PyObject *rows, nb::object &out) const;
    /// The same for a list of row tuples, as DB-API cursors fetch them: column i reads item i, and
    /// every row must be a tuple with exactly one item per column. The same Python errors declined.
    StepResult hydrate_tuples(PyObject *rows, nb::object &out) const;

    /// Garbage-collector support: a model class may well hold its own plan.
    int traverse(visitproc visit, void *arg) const {
        return state_.traverse([&](const RowRecords &records) { return records.traverse(visit, arg); });
    }
    void clear() { state_.clear(); }

private:
#ifndef Py_GIL_DISABLED
    /// True, with RuntimeError `message` set, while a run of the plan is in progress.
    bool refuse_while_running(const char *message) const;
#endif
    /// The run behind both: `Rows` says which rows it takes and how their cells are read.
    template <typename Rows>
    StepResult hydrate_list(PyObject *rows, nb::object &out) const;

    PlanState<RowRecords> state_;
};

} // namespace dv
