// The `dravik._velarin` module: constant namespaces, module functions and plan classes.
#include <nanobind/nanobind.h>

#include "common/call_shortcut.h"
#include "common/main_interpreter_module.h"
#include "velarin/decimal_text.h"
#include "velarin/direct_calls.h"
#include "velarin/field_plan.h"
#include "velarin/iso_datetime.h"
#include "velarin/plan_bindings.h"
#include "velarin/process_record.h"
#include "velarin/row_plan.h"
#include "velarin/type_codes.h"
#include "velarin/uuid_fast_path.h"
#include "velarin/value_conversion.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// Creates (or reuses) the submodule `<parent>.<name>`, registered in `sys.modules` under that
/// full name and set as an attribute of the parent.
nb::module_ add_namespace(nb::module_ &parent, const char *name, const char *doc) {
    nb::str full_name = nb::str("{}.{}").format(parent.attr("__name__"), name);
    nb::module_ space = nb::steal<nb::module_>(PyImport_AddModuleRef(full_name.c_str()));
    if (!space.is_valid())
        throw nb::python_error();
    space.attr("__doc__") = doc;
    parent.attr(name) = space;
    return space;
}

struct Member {
    const char *name;
    int value;
};

template <size_t N>
void add_members(nb::module_ &space, const Member (&members)[N]) {
    for (const Member &member : members)
        space.attr(member.name) = nb::int_(member.value);
}

#define DV_MEMBER(name, value) {#name, value},
constexpr Member type_codes[] = {DV_TYPE_CODES(DV_MEMBER)};
constexpr Member container_kinds[] = {DV_CONTAINER_KINDS(DV_MEMBER)};
constexpr Member field_flags[] = {DV_FIELD_FLAGS(DV_MEMBER)};
constexpr Member column_flags[] = {DV_COLUMN_FLAGS(DV_MEMBER)};
#undef DV_MEMBER

/// `uuid_from_string(s)`: the UUID, None when not handled, or null with the exception set.
PyObject *uuid_or_none(PyObject *s) {
    nb::object result;
    return dv::value_or_none(dv::fast_uuid_from_str(s, result), result);
}

nb::object uuid_from_string(nb::handle s) { return dv::result_or_raise(uuid_or_none(s.ptr())); }

nb::object convert(int32_t code, nb::handle raw) {
    nb::object result = dv::convert_value(static_cast<std::uint8_t>(code), raw.ptr());
    if (!result)
        throw nb::python_error();
    return result;
}

/// `noop()`, which takes the call without arguments itself.
struct NoopCall {
    static constexpr const char *name = "noop";
    static constexpr const char *doc = "noop($module, /)\n--\n\nDo nothing. Used to measure the Python<->native call cost.";

    static bool takes(PyObject *const *, Py_ssize_t nargs) { return nargs == 0; }
    static PyObject *call(PyObject *const *, Py_ssize_t) { Py_RETURN_NONE; }
};

/// `uuid_from_string(s)`, which takes one positional argument other than None itself.
struct UuidFromStringCall {
    static constexpr const char *name = "uuid_from_string";
    static constexpr const char *doc =
        "uuid_from_string($module, /, s)\n--\n\n"
        "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.";

    static bool takes(PyObject *const *args, Py_ssize_t nargs) { return nargs == 1 && args[0] != Py_None; }
    static PyObject *call(PyObject *const *args, Py_ssize_t) { return uuid_or_none(args[0]); }
};

/// `convert(code, raw)`, which takes positional arguments with an exact int code of one internal
/// digit (within the 32-bit range the binding checks) itself. Any other code object goes through
/// nanobind's conversion and range check.
struct ConvertCall {
    static constexpr const char *name = "convert";
    static constexpr const char *doc =
        "convert($module, /, code, raw)\n--\n\nConvert one value by TypeCode. Parity-test entry point.";

    static bool takes(PyObject *const *args, Py_ssize_t nargs) {
        return nargs == 2 && PyLong_CheckExact(args[0])
               && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(args[0]));
    }
    static PyObject *call(PyObject *const *args, Py_ssize_t) {
        Py_ssize_t code = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(args[0]));
        return dv::convert_value(static_cast<std::uint8_t>(code), args[1]).release().ptr();
    }
};

/// Fills the process record, once per process (at once true when it is ready): its own objects,
/// then what each shortcut learns from them, each learner in the file of its shortcut. True, or
/// false with a Python exception set; a later execution starts the fill again from the first slot.
bool fill_process_record() {
    dv::ProcessRecord &record = dv::process_record();
    if (record.ready)
        return true;
    if (!dv::store_record_objects(record) || !dv::learn_direct_calls(record) || !dv::learn_exact_decimal_context(record)
        || !dv::load_datetime_api())
        return false;
    dv::learn_uuid_layout(record);
    record.ready = true;
    return true;
}

} // namespace

DV_MAIN_INTERPRETER_MODULE(_velarin, m) {
#ifndef DRAVIK_LEAK_WARNINGS
    nb::set_leak_warnings(false);
#endif
    m.attr("__doc__") = "Dravik native data engine: batch hydration and validation plans.";
    if (!fill_process_record())
        throw nb::python_error();

    // nanobind's functions take the call shapes that the entry points hand on, and refuse the
    // rest with their TypeError; the docstrings and text signatures are the entry points' (`doc`).
    m.def("noop", [] {});
    m.def("uuid_from_string", &uuid_from_string, "s"_a.none(false));
    m.def("convert", &convert, "code"_a, "raw"_a.none());
    dv::add_function_entry<NoopCall>(m);
    dv::add_function_entry<UuidFromStringCall>(m);
    dv::add_function_entry<ConvertCall>(m);

    nb::module_ type_code = add_namespace(m, "TypeCode", "Type codes shared by both plans.");
    add_members(type_code, type_codes);
    nb::module_ container_kind = add_namespace(m, "ContainerKind", "Container shapes for FieldPlan fields.");
    add_members(container_kind, container_kinds);
    nb::module_ flags = add_namespace(m, "FieldFlags", "Per-field flag bits for FieldPlan.");
    add_members(flags, field_flags);

    dv::bind_class_once<dv::FieldPlan>(m, "FieldPlan", &dv::bind_field_plan);

    nb::module_ columns = add_namespace(m, "ColumnFlags", "Per-column flag bits for RowPlan.");
    add_members(columns, column_flags);

    dv::bind_class_once<dv::RowPlan>(m, "RowPlan", &dv::bind_row_plan);
}
