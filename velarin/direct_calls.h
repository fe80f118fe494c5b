// Calls of user callables that take the interpreter's own shortcut where its generic call would
// build and unpack argument containers, with the same outcome as the generic call.
#pragma once

#include <Python.h>
#include <cstddef>

namespace dv {

struct ProcessRecord;

/// Part of the fill of the process record: learns the creation slot of classes with a
/// Python `__init__` and whether `re.Pattern.search` can be called directly. Returns false with
/// a Python exception set on failure.
bool learn_direct_calls(ProcessRecord &record);

/// `callable(*args, **kwargs)` for a vectorcall argument array: `nargs` positional arguments,
/// then one value per name in `kwnames`. The slot before `args` must be writable scratch space
/// (as with PY_VECTORCALL_ARGUMENTS_OFFSET). A plain class (metaclass `type`, `object.__new__`,
/// a Python function as `__init__`) is instantiated as `type.__call__` does it, but with the
/// keywords passed straight to `__init__` instead of through a dict and an argument tuple.
/// A new reference, or null with the call's exception set.
PyObject *call_with_keywords(PyObject *callable, PyObject **args, std::size_t nargs, PyObject *kwnames);

/// `pattern.search(text)`. For a pattern of `re.Pattern`, whose class can neither be changed nor
/// be shadowed by instance attributes, the method found by the fill is called directly. A new
/// reference, or null with the exception set.
PyObject *call_search(PyObject *pattern, PyObject *text);

} // namespace dv
