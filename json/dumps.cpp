// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#include "json/dumps.h"

#include "json/encode_whole.h"

namespace dv {

PyObject *dumps(PyObject *obj, PyObject *default_hook) { return encode_to_bytes<false>(obj, default_hook, nullptr); }

} // namespace dv
