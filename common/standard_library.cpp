// What both engines read of the standard library: its types, and where a UUID keeps its slots.
#include "common/standard_library.h"

#include <nanobind/nanobind.h>

#include <datetime.h>

namespace nb = nanobind;

namespace dv {
namespace {

/// Stores `module.name` into `slot` only if it is a type; otherwise raises TypeError.
bool store_type(ProcessRef<> &slot, const char *module, const char *name) {
    // A failed import leaves `obj` null, which skips the type check and reaches the last `reset`:
    // that stores null and returns false with the import's error still set.
    nb::object obj = nb::steal(import_attr(module, name));
    if (obj && !PyType_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a type", module, name);
        return slot.reset(nullptr);
    }
    return slot.reset(obj.release().ptr());
}

// Looks at the descriptor's type, not the descriptor: `tp_descr_set` is the C slot behind
// `__set__` and `__delete__`.
bool is_data_descriptor(PyObject *obj) { return Py_TYPE(obj)->tp_descr_set != nullptr; }

} // namespace

PyObject *import_attr(const char *module, const char *name) {
    nb::object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    return PyObject_GetAttrString(mod.ptr(), name);
}

bool load_standard_library(StandardLibrary &lib) {
    // The chain stops at the first failure, and its order matters: `utc` is read from the timezone
    // type and the two slots from the UUID type, so each type must be stored before them.
    if (!store_type(lib.date_type, "datetime", "date") || !store_type(lib.datetime_type, "datetime", "datetime")
        || !store_type(lib.time_type, "datetime", "time") || !store_type(lib.timedelta_type, "datetime", "timedelta")
        || !store_type(lib.timezone_type, "datetime", "timezone")
        || !lib.utc.reset(PyObject_GetAttrString(lib.timezone_type, "utc"))
        || !store_type(lib.decimal_type, "decimal", "Decimal") || !store_type(lib.uuid_type, "uuid", "UUID")
        || !lib.uuid_int_slot.reset(PyObject_GetAttrString(lib.uuid_type, "int"))
        || !lib.uuid_is_safe_slot.reset(PyObject_GetAttrString(lib.uuid_type, "is_safe")))
        return false;
    if (!is_data_descriptor(lib.uuid_int_slot) || !is_data_descriptor(lib.uuid_is_safe_slot)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }
    // The descriptors held never change, whatever becomes of the class's attributes.
    auto *uuid = reinterpret_cast<PyTypeObject *>(lib.uuid_type.get());
    // An offset of -1 is no failure here: the load still succeeds, with the descriptor held in its
    // slot.
    lib.uuid_int_offset = member_offset(lib.uuid_int_slot, uuid, MemberUse::store);
    lib.uuid_is_safe_offset = member_offset(lib.uuid_is_safe_slot, uuid, MemberUse::store);

    // Fills this source file's own static `PyDateTimeAPI` pointer, which stays null with an
    // exception set when the import fails.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;
    // Compared by identity: if `datetime.date` had been replaced by a subclass, the flag would be
    // false, yet the load would still return true.
    lib.datetime_api_matches = reinterpret_cast<PyObject *>(PyDateTimeAPI->DateType) == lib.date_type
                               && reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType) == lib.datetime_type
                               && reinterpret_cast<PyObject *>(PyDateTimeAPI->TimeType) == lib.time_type
                               && reinterpret_cast<PyObject *>(PyDateTimeAPI->DeltaType) == lib.timedelta_type;
    return true;
}

Py_ssize_t member_offset(PyObject *descriptor, PyTypeObject *owner, MemberUse use) {
    // The subtype test matters because an offset only fits the layout of the descriptor's own
    // class and its subclasses.
    if (!descriptor || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type) || !PyType_IsSubtype(owner, PyDescr_TYPE(descriptor)))
        return -1;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
    // A relative offset counts from the class's own data, not from the start of the instance.
    if (member->flags & Py_RELATIVE_OFFSET)
        return -1;
    const bool slot = member->type == Py_T_OBJECT_EX;
    // For example, a read-only `Py_T_OBJECT_EX` member gives its offset for `read` and `slot` but
    // -1 for `store`; a `_Py_T_OBJECT` one passes for `read` alone.
    const bool usable = use == MemberUse::read    ? slot || member->type == _Py_T_OBJECT
                        : use == MemberUse::store ? slot && !(member->flags & Py_READONLY)
                                                  : slot;
    return usable ? member->offset : -1;
}

} // namespace dv
