// What the two plan classes share as Python classes: the count of runs in progress that guards
// them against changes mid-run, and the collector slots that expose their references.
#pragma once

#include <Python.h>
#include <cassert>
#include <nanobind/nanobind.h>

namespace dv {

/// Counts one run of a plan for its lifetime, so that the plan can refuse a change (which could
/// reallocate the arrays the run walks) while any run is in progress; runs may nest.
class RunGuard {
public:
    explicit RunGuard(unsigned &running) : running_(running) { ++running_; }
    ~RunGuard() {
        assert(running_ > 0);
        --running_;
    }
    RunGuard(const RunGuard &) = delete;
    RunGuard &operator=(const RunGuard &) = delete;

private:
    unsigned &running_;
};

/// The cycle collector's slots for a bound plan class whose native object has
/// `int traverse(visitproc, void *) const` and `void clear()`: a plan may hold itself, through a
/// nested plan or a model class that keeps its own plan. Both skip an instance whose native
/// object is not constructed yet.
template <typename Plan>
struct CollectorSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nanobind::inst_ready(self))
            return 0;
        return nanobind::inst_ptr<Plan>(self)->traverse(visit, arg);
    }

    static int clear(PyObject *self) {
        if (nanobind::inst_ready(self))
            nanobind::inst_ptr<Plan>(self)->clear();
        return 0;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&clear)},
        {0, nullptr},
    };
};

} // namespace dv
