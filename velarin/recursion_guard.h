// The bound on native recursion into nested plans.
#pragma once

#include <Python.h>

namespace dv {

/// Bounds the native recursion into nested plans by the interpreter's own stack guard.
class RecursionGuard {
public:
    RecursionGuard() : entered_(Py_EnterRecursiveCall(" while validating a nested payload") == 0) {}
    ~RecursionGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

} // namespace dv
