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
/// Without the GIL, runs of several threads overlap, and the collector's switch is the whole
/// interpreter's: a run that ended would turn it back on under another's, and one that found it
/// paused by another would leave it off. There the pause is shared: the first run in turns it off
/// and remembers whether it was on, the last one out turns it back on if so (nested runs count
/// the same). What remains: a `gc.disable()` of another thread while any run holds the pause is
/// answered by the state that the first run in found, as a callback's is with the GIL; a
/// `gc.enable()` meanwhile stays, and runs that join while it is on leave it on.
class CollectorPause {
public:
#ifdef Py_GIL_DISABLED
    CollectorPause() {
        PyMutex_Lock(&shared_.lock);
        if (shared_.holders++ == 0)
            shared_.resume = PyGC_Disable() != 0;
        PyMutex_Unlock(&shared_.lock);
    }
    ~CollectorPause() {
        PyMutex_Lock(&shared_.lock);
        assert(shared_.holders > 0);
        if (--shared_.holders == 0 && shared_.resume)
            PyGC_Enable();
        PyMutex_Unlock(&shared_.lock);
    }
#else
    CollectorPause() : resume_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (resume_)
            PyGC_Enable();
    }
#endif
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
#ifdef Py_GIL_DISABLED
    // The process's runs holding the pause; zero-initialised before any run, so no setup races.
    struct Shared {
        PyMutex lock;
        Py_ssize_t holders;
        bool resume;
    };
    static inline Shared shared_{};
#else
    bool resume_;
#endif
};

} // namespace dv
