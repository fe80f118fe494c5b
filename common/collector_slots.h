// The cycle collector's slots for a bound native class that holds Python references.
#pragma once

#include <nanobind/nanobind.h>

namespace dv {

/// The collector's slots for a bound class whose native object has
/// `int traverse(visitproc, void *) const` and `void clear()`: a plan may hold itself, through a
/// nested plan, a model class that keeps its own plan, or a hook that refers to its encoder. Both
/// skip an instance whose native object is not constructed yet.
template <typename Native>
struct CollectorSlots {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nanobind::inst_ready(self))
            return 0;
        return nanobind::inst_ptr<Native>(self)->traverse(visit, arg);
    }

    static int clear(PyObject *self) {
        if (nanobind::inst_ready(self))
            nanobind::inst_ptr<Native>(self)->clear();
        return 0;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&clear)},
        {0, nullptr},
    };
};

} // namespace dv
