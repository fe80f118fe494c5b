// `Encoder`: `dumps` with a default hook and the plans of an application's model classes.
#include "json/encoder.h"

#include "json/encode_pass.h"
#include "json/output_buffer.h"

namespace dv {
namespace {

/// `dumps(obj, default_hook)`, except that an object whose exact type has one of `plans` is written
/// by that plan: a new bytes object, or null with an exception set.
PyObject *dumps_with_plans(PyObject *obj, PyObject *default_hook, const PlanTable &plans) {
    OutputBuffer buffer = OutputBuffer::pooled();
    Cursor c(buffer);
    bool written;
    if (default_hook) {
        EncodePass<true, true> pass(default_hook, &plans);
        written = pass.write_whole(c, obj);
    } else {
        EncodePass<false, true> pass(nullptr, &plans);
        written = pass.write_whole(c, obj);
    }
    if (!written)
        return nullptr;
    return buffer.finish(c.pos);
}

} // namespace

PyObject *Encoder::dumps(PyObject *obj) const {
    // The hook is held for the call: a hook that clears the encoder's own references (through
    // the collector) must not free itself while it runs.
    nanobind::object hook = default_;
    return dumps_with_plans(obj, hook.ptr(), plans_);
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
