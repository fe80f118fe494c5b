// The data engine's process record: the objects it stores itself.
#include "velarin/process_record.h"

#include <nanobind/nanobind.h>

#include "velarin/private_api.h"

namespace dv {
namespace {

namespace nb = nanobind;

// False when the string could not be made, with the interpreter's exception still set, so calls
// can be chained with `||` and stop at the first failure.
bool store_interned(ProcessRef<> &slot, const char *text) { return slot.reset(PyUnicode_InternFromString(text)); }

/// The standard-library objects: those both engines read, then the data engine's own.
bool store_standard_objects(ProcessRecord &c) {
    // `load_standard_library` has to come first: the lookups after it read the type slots it
    // fills.
    if (!load_standard_library(c) || !c.date_fromisoformat.reset(PyObject_GetAttrString(c.date_type, "fromisoformat"))
        || !c.datetime_fromisoformat.reset(PyObject_GetAttrString(c.datetime_type, "fromisoformat"))
        || !c.time_fromisoformat.reset(PyObject_GetAttrString(c.time_type, "fromisoformat"))
        || !c.json_loads.reset(import_attr("json", "loads")))
        return false;
    // The enum class is held only for this lookup; the record keeps just its `unknown` member.
    nb::object safe_uuid = nb::steal(import_attr("uuid", "SafeUUID"));
    return safe_uuid && c.safe_uuid_unknown.reset(PyObject_GetAttrString(safe_uuid.ptr(), "unknown"))
           && store_interned(c.name_search, "search");
}

/// The names the plans call and store by, and the two builtin objects they compare against.
bool store_plan_names(ProcessRecord &c) {
    // `name_instancecheck` must be stored before the `type_lookup` below, which searches by it.
    if (!store_interned(c.name_is_finite, "is_finite") || !store_interned(c.name_as_tuple, "as_tuple")
        || !store_interned(c.name_instancecheck, "__instancecheck__") || !store_interned(c.name_init, "__init__")
        || !store_interned(c.name_original_values, "_original_values"))
        return false;
    // These locals are temporary: each tuple takes its own references. All three are checked
    // before packing, since `PyTuple_Pack` cannot take a null item.
    nb::object seconds = nb::steal(PyUnicode_InternFromString("seconds"));
    nb::object field_name = nb::steal(PyUnicode_InternFromString("field_name"));
    nb::object owner_model_name = nb::steal(PyUnicode_InternFromString("owner_model_name"));
    if (!seconds || !field_name || !owner_model_name || !c.seconds_kwnames.reset(PyTuple_Pack(1, seconds.ptr()))
        || !c.wrapper_kwnames.reset(PyTuple_Pack(2, field_name.ptr(), owner_model_name.ptr())))
        return false;
    // `type_lookup` may answer null with no exception set, so one is raised here to keep the rule
    // that false comes with an exception.
    if (!c.type_instancecheck.reset(type_lookup(&PyType_Type, c.name_instancecheck))) {
        PyErr_SetString(PyExc_SystemError, "dravik._velarin: type has no __instancecheck__");
        return false;
    }
#ifdef Py_GIL_DISABLED
    if (!store_interned(c.name_copy, "copy") || !store_interned(c.name_create_decimal, "create_decimal")
        || !store_interned(c.name_thread_objects, "dravik._velarin.thread_objects"))
        return false;
#endif
    // A class that inherits `object.__new__` yields this same object, which lets
    // `RowPlan::set_model` recognise it by comparing pointers.
    return c.object_new.reset(PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__"));
}

} // namespace

bool store_record_objects(ProcessRecord &record) { return store_standard_objects(record) && store_plan_names(record); }

} // namespace dv
