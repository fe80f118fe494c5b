// The interpreter's private calls the data engine uses, each with a public fallback for headers
// that do not declare it (the build checks which ones do).
#pragma once

#include <nanobind/nanobind.h>

namespace dv {

/// A new empty dict with room for `size` members without resizing; a new reference, or null with
/// the exception set. The fallback grows the dict as members arrive.
inline PyObject *new_presized_dict([[maybe_unused]] Py_ssize_t size) {
#if DRAVIK_HAVE_PYDICT_NEWPRESIZED
    return _PyDict_NewPresized(size);
#else
    return PyDict_New();
#endif
}

/// `name` as found along the method resolution order of `type` (the first class dict that holds
/// it), without descriptor binding: a new reference, or null with no exception when absent or
/// when the lookup fails. The fallback walks the order itself, without the interpreter's cache.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
#if DRAVIK_HAVE_PYTYPE_LOOKUPREF
    return _PyType_LookupRef(type, name);
#else
    namespace nb = nanobind;
    // Held, as the order may be replaced while a key of a class dict compares itself.
    nb::object mro = nb::borrow(type->tp_mro);
    Py_ssize_t count = mro ? PyTuple_GET_SIZE(mro.ptr()) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object dict = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i))));
        PyObject *found = nullptr;
        if (!dict || PyDict_GetItemRef(dict.ptr(), name, &found) < 0) {
            PyErr_Clear();
            return nullptr;
        }
        if (found)
            return found;
    }
    return nullptr;
#endif
}

} // namespace dv
