// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#include "json/dumps.h"

#include "json/encode_pass.h"
#include "json/output_buffer.h"

namespace dv {

PyObject *dumps(PyObject *obj, PyObject *default_hook) {
    OutputBuffer buffer = OutputBuffer::pooled();
    Cursor c(buffer);
    bool written;
    if (default_hook) {
        EncodePass<true> pass(default_hook);
        written = pass.write_whole(c, obj);
    } else {
        EncodePass<false> pass(nullptr);
        written = pass.write_whole(c, obj);
    }
    if (!written)
        return nullptr;
    return buffer.finish(c.pos);
}

} // namespace dv
