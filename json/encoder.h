// `Encoder`: `dumps` with a default hook and the plans of an application's model classes.
#pragma once

#include <nanobind/nanobind.h>

#include "json/object_plan.h"

namespace dv {

/// Writes what `dumps(obj, default)` writes, except that an object whose exact type has a plan is
/// written by that plan. Holds copies of its plans and a reference to `default`.
class Encoder {
public:
    /// `Encoder(plans, default=None)`: ValueError when two plans are for one class.
    Encoder(nanobind::handle plans, nanobind::handle default_hook)
        : plans_(plans), default_(default_hook.is_none() ? nanobind::object() : nanobind::borrow(default_hook)) {}

    /// `dumps(obj)`: a new bytes object, or null with an exception set.
    PyObject *dumps(PyObject *obj) const;

    int traverse(visitproc visit, void *arg) const;
    void clear();

private:
    PlanTable plans_;
    nanobind::object default_; ///< null when `default` was None
};

} // namespace dv
