// Python objects from the nodes of a parsed JSON document: one walk with a frame stack.
#pragma once

#include <Python.h>
#include <yyjson.h>

namespace dv {

/// The Python value of `node` and everything below it, as `loads` builds it: dicts, lists, str,
/// int, float, True, False, None, with keys decoded afresh and, for a key met twice, the last
/// value at the first one's place. Nesting is counted from `node`, which opens the first level.
/// Returns a new reference, or null with a Python exception set.
PyObject *json_value(yyjson_val *node);

} // namespace dv
