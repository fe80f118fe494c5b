// `Encoder`: `dumps` with a default hook and the plans of an application's model classes.
#include "json/encoder.h"

#include "json/encode_whole.h"
#include "json/planned_walk.h"

namespace dv {

PyObject *Encoder::dumps(PyObject *obj) const {
#ifdef Py_GIL_DISABLED
    // Where the GIL is off, threads sharing the Encoder would all write the hook's count, on one
    // cache line, with every call (8 threads: 6-7.5M calls/s held, against 26M without a hook).
    // The caller holds the Encoder, which the collector then never clears, and nothing else
    // gives up its hook.
    return encode_to_bytes<true>(obj, default_.ptr(), &plans_);
#else
    // The hook is held for the call: a hook that clears the encoder's own references (through
    // the collector) must not free itself while it runs.
    nanobind::object hook = default_;
    return encode_to_bytes<true>(obj, hook.ptr(), &plans_);
#endif
}

int Encoder::traverse(visitproc visit, void *arg) const {
    Py_VISIT(default_.ptr());
    return plans_.traverse(visit, arg);
}

void Encoder::clear() {
    default_.reset();
    plans_.clear();
}

} // namespace dv
