// A strong reference that a module keeps for the life of the process.
#pragma once

#include <Python.h>

#include <type_traits>

namespace dv {

/// Owns one strong reference (or none), for process-wide records: trivially destructible on
/// purpose, so the reference is never given up at exit (the record outlives the interpreter's own
/// module teardown). Only `reset` gives up the one held, which can run a finaliser: call it where
/// Python code may run, and hold no borrowed reference across it. Not copyable.
template <typename T = PyObject>
class ProcessRef {
public:
    constexpr ProcessRef() = default;
    ProcessRef(const ProcessRef &) = delete;
    ProcessRef &operator=(const ProcessRef &) = delete;

    T *get() const { return ptr_; }
    operator T *() const { return ptr_; }
    PyObject *object() const { return reinterpret_cast<PyObject *>(ptr_); }

    /// Takes `owned` (a new reference, or null) and gives up the one held before. True when
    /// `owned` is not null, so that a fill can chain its steps: `ref.reset(PyX(...)) && ...`.
    bool reset(T *owned) {
        T *old = ptr_;
        ptr_ = owned;
        Py_XDECREF(reinterpret_cast<PyObject *>(old));
        return owned != nullptr;
    }

private:
    T *ptr_ = nullptr;
};

static_assert(std::is_trivially_destructible_v<ProcessRef<>>);

} // namespace dv
