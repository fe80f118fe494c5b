// What both engines read of the standard library: its types, and where a UUID keeps its slots.
#pragma once

#include <Python.h>

#include "common/process_ref.h"

namespace dv {

/// The standard library's objects both engines compare against and read, one record per module
/// (each module compiles this file and keeps its own record in its own state), filled when the
/// module executes and only read afterwards. The types are what Python code sees as
/// `datetime.date` and so on; `datetime_api_matches` says whether the interpreter's datetime C
/// API builds those very types, which every shortcut that reads or builds their values needs.
struct StandardLibrary {
    ProcessRef<> date_type;
    ProcessRef<> datetime_type;
    ProcessRef<> time_type;
    ProcessRef<> timedelta_type;
    ProcessRef<> timezone_type;
    ProcessRef<> utc; ///< `datetime.timezone.utc`
    ProcessRef<> decimal_type;
    ProcessRef<> uuid_type;
    /// The member descriptors of `uuid.UUID.int` and `uuid.UUID.is_safe`, as the class's
    /// attributes give them.
    ProcessRef<> uuid_int_slot;
    ProcessRef<> uuid_is_safe_slot;
    /// Where those two slots keep their values in an instance (`member_offset` for `store`), or -1.
    Py_ssize_t uuid_int_offset = -1;
    Py_ssize_t uuid_is_safe_offset = -1;
    bool datetime_api_matches = false;
};

/// `module.name` as a new reference, or null with an exception set; the module is dropped (the
/// interpreter keeps it in `sys.modules`).
PyObject *import_attr(const char *module, const char *name);

/// Imports datetime, decimal and uuid and fills `lib`: true, or false with an exception set (a
/// later call starts again, replacing what a failed one stored).
bool load_standard_library(StandardLibrary &lib);

/// What a member's offset is taken for: reading the reference, reading it as a `__slots__` member
/// (an unset one is absent), or storing one as well.
enum class MemberUse { read, slot, store };

/// Where `descriptor`, an attribute of `owner`, keeps its value in an instance, when `use` of it
/// is nothing but reading (or writing) the reference: a member descriptor of object kind whose
/// class is `owner` or a base of it, at an offset of the instance itself, and for `slot` and
/// `store` one of the kind that `__slots__` makes (`Py_T_OBJECT_EX`), for `store` not read-only
/// either. -1 for anything else.
Py_ssize_t member_offset(PyObject *descriptor, PyTypeObject *owner, MemberUse use);

} // namespace dv
