// The `dravik._json` module: `dumps`, `loads` and `noop`.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_json, m) {
    m.attr("__doc__") = "Dravik native JSON engine: yyjson-backed decoding, direct-emit encoding.";
    m.def("noop", [] {}, "Do nothing. Used to measure the Python<->native call cost.");
}
