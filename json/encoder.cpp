// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#include "json/encoder.h"

#include "json/encode_pass.h"

namespace dv {

StepResult encode_value(PyObject *value, PyObject *default_hook, OutputBuffer &buffer) {
    EncodePass<false> pass(default_hook, nullptr, buffer);
    return pass.run(value);
}

PyObject *dumps(PyObject *obj, PyObject *default_hook) {
    // The pass stays in `encode_value`: inlined here, its loop was compiled into 0.6% more
    // instructions on github_events.json.
    PooledBuffer pooled;
    pooled.buffer.len = 0;
    if (encode_value(obj, default_hook, pooled.buffer) != StepResult::Ok)
        return nullptr;
    return pooled.buffer.finish();
}

} // namespace dv
