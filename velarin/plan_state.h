// What a plan's runs read of it, and how a change of the plan reaches them, with the GIL and without.
#pragma once

#include <Python.h>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>
#include <nanobind/nanobind.h>

#include "velarin/run_guard.h"

namespace dv {

namespace nb = nanobind;

/// The state of a plan that its runs read (`State`: its records, and everything else a run takes
/// from the plan), and its changes.
///
/// With the GIL the state is changed in place. A run calls Python code, where the interpreter may
/// switch threads, so a change made while a run is in progress could reallocate what that run
/// walks: `running` counts the runs, and the plan refuses a change while it is not zero.
///
/// Without the GIL other threads may run the plan while it changes, and a counter that every run
/// of every thread writes would make them contend on it. A change copies the published state,
/// edits the copy and publishes it by one atomic store; a run loads the state once and reads
/// nothing else of the plan, so it sees all of a change or none of it, whatever thread made it.
/// A state that a change replaced may still be read by runs that loaded it: it is kept until the
/// plan dies. Only a state replaced before the plan's first run is freed at once, which is the
/// common case of a plan built before it is used. That is decided without a race by two
/// sequentially consistent flags: a run sets `started_` before it loads the state, a change
/// publishes before it reads `started_`, so a change that reads it unset was published before
/// any run loaded a state.
template <typename State>
class PlanState {
public:
#ifdef Py_GIL_DISABLED
    PlanState() : published_(new State()) {}
    ~PlanState() { delete published_.load(std::memory_order_relaxed); }
#else
    PlanState() = default;
#endif
    PlanState(const PlanState &) = delete;
    PlanState &operator=(const PlanState &) = delete;

    /// The state that a run reads from its start to its end.
    const State &for_run() const {
#ifdef Py_GIL_DISABLED
        if (!started_.load())
            started_.store(true);
        return *published_.load();
#else
        return state_;
#endif
    }

    /// `read(state)` of the state as it is now, for a query that is not a run (`len`).
    template <typename Read>
    auto read(Read &&read) const {
#ifdef Py_GIL_DISABLED
        nb::ft_lock_guard guard(mutex_);
        return read(*published_.load(std::memory_order_relaxed));
#else
        return read(state_);
#endif
    }

    /// Applies `edit(State &)`: true, or false with the exception set and the state as it was.
    /// With the GIL the state is edited in place, and the edit must leave it as it was when it
    /// fails. Without it the edit changes a copy, which is published when it succeeds; what a
    /// failed edit or a freed state releases is released after the plan's lock is given back,
    /// since releasing a reference can run Python code that changes the plan again.
    template <typename Edit>
    bool change(Edit &&edit) {
#ifdef Py_GIL_DISABLED
        std::unique_ptr<State> copy, replaced;
        nb::ft_lock_guard guard(mutex_);
        try {
            copy = std::make_unique<State>(*published_.load(std::memory_order_relaxed));
            // Room for the state replaced, so that nothing can fail once the copy is published.
            if (retired_.size() == retired_.capacity())
                retired_.reserve(2 * retired_.size() + 1);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return false;
        }
        if (!edit(*copy))
            return false;
        replaced.reset(published_.exchange(copy.release()));
        if (started_.load())
            retired_.push_back(std::move(replaced));
        return true;
#else
        return edit(state_);
#endif
    }

    /// The collector's walk over every state a run may read: `visit_state(state)` for each.
    template <typename Visit>
    int traverse(Visit &&visit_state) const {
#ifdef Py_GIL_DISABLED
        // The collector runs with every other thread stopped: a change stopped while it edits its
        // copy has not published it yet, and from its publication to its end it cannot stop.
        if (int visited = visit_state(*published_.load(std::memory_order_relaxed)))
            return visited;
        for (const std::unique_ptr<State> &state : retired_) {
            if (int visited = visit_state(*state))
                return visited;
        }
        return 0;
#else
        return visit_state(state_);
#endif
    }

    /// Empties the state, for the collector: dropping the references it holds breaks a cycle that
    /// runs through the plan. The collector clears only plans that no thread can reach, so no
    /// run is reading the state. The references are dropped after the state is empty, since that
    /// can run Python code that reads the plan.
    void clear() {
        State dropped;
#ifdef Py_GIL_DISABLED
        std::vector<std::unique_ptr<State>> retired;
        {
            nb::ft_lock_guard guard(mutex_);
            std::swap(dropped, *published_.load(std::memory_order_relaxed));
            retired.swap(retired_);
        }
#else
        std::swap(dropped, state_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    std::atomic<State *> published_;
    mutable std::atomic<bool> started_{false};
    /// Serialises the changes, and the walks of the collector's slots with them.
    mutable nb::ft_mutex mutex_;
    std::vector<std::unique_ptr<State>> retired_;
#else
    State state_;

public:
    /// Number of runs of the plan in progress (nested plans may re-enter).
    mutable unsigned running = 0;
#endif
};

/// One run of a plan: the state it reads, loaded once, and with the GIL the count of the plan's
/// runs in progress, raised for the run's lifetime.
template <typename State>
class PlanRun {
public:
    explicit PlanRun(const PlanState<State> &plan)
        : state_(plan.for_run())
#ifndef Py_GIL_DISABLED
          ,
          guard_(plan.running)
#endif
    {
    }
    PlanRun(const PlanRun &) = delete;
    PlanRun &operator=(const PlanRun &) = delete;

    const State &state() const { return state_; }

private:
    const State &state_;
#ifndef Py_GIL_DISABLED
    RunGuard guard_;
#endif
};

} // namespace dv
