// The count of a plan's runs in progress, which guards the plan against changes mid-run.
#pragma once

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

} // namespace dv
