// The fill of the data engine's process-wide record.
#include "velarin/reference_cache.h"

#include <nanobind/nanobind.h>

#include "velarin/decimal_text.h"
#include "velarin/direct_calls.h"
#include "velarin/iso_datetime.h"
#include "velarin/private_api.h"
#include "velarin/uuid_fast_path.h"

namespace dv {
namespace {

namespace nb = nanobind;

/// Stores `value` (a new reference, or null) into `slot`, dropping what an earlier, failed fill
/// left there. Returns false when `value` is null.
bool store(PyObject *&slot, PyObject *value) {
    Py_XSETREF(slot, value);
    return value != nullptr;
}

/// `module.name` as a new reference, or null with an exception set; the module is dropped.
PyObject *import_attr(const char *module, const char *name) {
    nb::object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    return PyObject_GetAttrString(mod.ptr(), name);
}

/// Imports `module.name` and stores it only if it is a type; otherwise raises TypeError `message`.
bool store_type(PyObject *&slot, const char *module, const char *name, const char *message) {
    nb::object obj = nb::steal(import_attr(module, name));
    if (obj && !PyType_Check(obj.ptr())) {
        PyErr_SetString(PyExc_TypeError, message);
        return store(slot, nullptr);
    }
    return store(slot, obj.release().ptr());
}

bool store_type_and_fromisoformat(PyObject *&type_slot, PyObject *&parser_slot, const char *name) {
    return store(type_slot, import_attr("datetime", name))
        && store(parser_slot, PyObject_GetAttrString(type_slot, "fromisoformat"));
}

bool store_interned(PyObject *&slot, const char *text) {
    return store(slot, PyUnicode_InternFromString(text));
}

bool is_data_descriptor(PyObject *obj) { return Py_TYPE(obj)->tp_descr_set != nullptr; }

/// The standard-library objects and the names that find the UUID slots.
bool store_standard_objects(ReferenceCache &c) {
    if (!store_type_and_fromisoformat(c.date_type, c.date_fromisoformat, "date")
        || !store_type_and_fromisoformat(c.datetime_type, c.datetime_fromisoformat, "datetime")
        || !store_type_and_fromisoformat(c.time_type, c.time_fromisoformat, "time")
        || !store(c.decimal_type, import_attr("decimal", "Decimal"))
        || !store_type(c.timedelta_type, "datetime", "timedelta", "datetime.timedelta is not a type")
        || !store(c.json_loads, import_attr("json", "loads"))
        || !store_type(c.uuid_type, "uuid", "UUID", "uuid.UUID is not a type"))
        return false;

    nb::object safe_uuid = nb::steal(import_attr("uuid", "SafeUUID"));
    if (!safe_uuid || !store(c.safe_uuid_unknown, PyObject_GetAttrString(safe_uuid.ptr(), "unknown")))
        return false;

    if (!store_interned(c.name_int, "int") || !store_interned(c.name_is_safe, "is_safe")
        || !store_interned(c.name_search, "search")
        || !store(c.uuid_int_slot, PyObject_GetAttr(c.uuid_type, c.name_int))
        || !store(c.uuid_is_safe_slot, PyObject_GetAttr(c.uuid_type, c.name_is_safe)))
        return false;

    if (!is_data_descriptor(c.uuid_int_slot) || !is_data_descriptor(c.uuid_is_safe_slot)) {
        PyErr_SetString(PyExc_TypeError, "uuid.UUID slots are not settable data descriptors");
        return false;
    }
    return true;
}

/// The names the plans call and store by, and the two builtin objects they compare against.
bool store_plan_names(ReferenceCache &c) {
    if (!store_interned(c.name_is_finite, "is_finite") || !store_interned(c.name_as_tuple, "as_tuple")
        || !store_interned(c.name_instancecheck, "__instancecheck__") || !store_interned(c.name_init, "__init__")
        || !store_interned(c.name_original_values, "_original_values"))
        return false;
    nb::object seconds = nb::steal(PyUnicode_InternFromString("seconds"));
    nb::object field_name = nb::steal(PyUnicode_InternFromString("field_name"));
    nb::object owner_model_name = nb::steal(PyUnicode_InternFromString("owner_model_name"));
    if (!seconds || !field_name || !owner_model_name || !store(c.seconds_kwnames, PyTuple_Pack(1, seconds.ptr()))
        || !store(c.wrapper_kwnames, PyTuple_Pack(2, field_name.ptr(), owner_model_name.ptr())))
        return false;
    if (!store(c.type_instancecheck, type_lookup(&PyType_Type, c.name_instancecheck))) {
        PyErr_SetString(PyExc_SystemError, "dravik._velarin: type has no __instancecheck__");
        return false;
    }
    return store(c.object_new, PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__"));
}

} // namespace

bool ensure_references() {
    ReferenceCache &c = reference_cache();
    if (c.ready)
        return true;
    if (!store_standard_objects(c) || !store_plan_names(c) || !learn_direct_calls(c) || !learn_exact_decimal_context(c)
        || !learn_datetime_api(c))
        return false;
    learn_uuid_layout(c);
    c.ready = true;
    return true;
}

} // namespace dv
