// The one body of `dumps` and `Encoder.dumps`: a value written whole into a pooled buffer.
#pragma once

#include <Python.h>

#include "json/encode_pass.h"
#include "json/object_plan.h"
#include "json/output_buffer.h"

namespace dv {

/// The body of `dumps` and of `Encoder.dumps`: `obj` written whole by the pass for `default_hook`
/// (null when `default` was None), a `planned` one with `plans`. A new bytes object, or null with
/// an exception set; the buffer goes back to the pool on every path.
template <bool planned>
PyObject *encode_to_bytes(PyObject *obj, PyObject *default_hook, const PlanTable *plans) {
    OutputBuffer buffer = OutputBuffer::pooled();
    Cursor c(buffer);
    bool written;
    if (default_hook) {
        EncodePass<true, planned> pass(default_hook, plans);
        written = pass.write_whole(c, obj);
    } else {
        EncodePass<false, planned> pass(nullptr, plans);
        written = pass.write_whole(c, obj);
    }
    if (!written)
        return nullptr;
    return buffer.finish(c.pos);
}

} // namespace dv
