// The guards of a plan's run: the count of runs in progress, which guards the plan against changes
// mid-run, and the pause of the cycle collector while a run builds its page.
#pragma once

#include <Python.h>
#include <cassert>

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

/// Pauses the interpreter's automatic cycle collection for its lifetime, and gives it back as it
/// found it. A run allocates several tracked objects a row while Python callbacks (a foreign-key
/// wrapper's `__init__`) run between them, and a collection scheduled by those allocations runs
/// inside the next callback: with the collector on, a page of 5000 rows of the request's shape met
/// 14 collections mid-page (gen0 ones, and gen1 and gen2 ones walking everything that the page had
/// already promoted), about half the run's time. Paused, its allocations are still counted, and
/// the first allocation after the run schedules the one collection that they call for, as for a
/// run whose work calls no Python code.
/// A collector found off (a `gc.disable()` caller, an enclosing run) is left off; one that a
/// callback turns on mid-run stays on, as the callback asked; a callback's `gc.disable()` while
/// paused is answered by the caller's state at the end, as the pause cannot tell it from its own.
class CollectorPause {
public:
    CollectorPause() : resume_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (resume_)
            PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool resume_;
};

} // namespace dv
