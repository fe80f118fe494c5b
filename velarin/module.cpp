// The `dravik._velarin` module: constant namespaces, module functions and plan classes.
#include <nanobind/nanobind.h>

#include "velarin/decimal_text.h"
#include "velarin/direct_calls.h"
#include "velarin/field_plan.h"
#include "velarin/iso_datetime.h"
#include "velarin/reference_cache.h"
#include "velarin/row_plan.h"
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

constexpr Member type_codes[] = {
    {"PASSTHROUGH", 0}, {"STR", 1},   {"INT", 2},     {"FLOAT", 3},  {"BOOL", 4},
    {"DATE", 5},        {"DATETIME", 6}, {"TIME", 7}, {"DECIMAL", 8}, {"UUID", 9},
    {"JSON", 10},       {"BYTES", 11}, {"DURATION", 14}, {"CHOICE", 15}, {"ENUM", 17},
    {"NESTED", 18},     {"UNSUPPORTED", 255},
};
constexpr Member container_kinds[] = {{"NONE", 0}, {"LIST", 1}, {"SET", 2}, {"TUPLE", 3}, {"DICT", 4}};
constexpr Member field_flags[] = {{"REQUIRED", 1},  {"ALLOW_NULL", 2}, {"HAS_DEFAULT", 4},
                                  {"READ_ONLY", 8}, {"TRIM", 16},      {"ALLOW_BLANK", 32}};
constexpr Member column_flags[] = {{"FK_WRAP", 1}, {"NULLABLE", 2}};

nb::object uuid_from_string(nb::handle s) {
    nb::object result = dv::fast_uuid_from_str(s.ptr());
    if (result)
        return result;
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::none();
}

nb::object convert(int32_t code, nb::handle raw) {
    nb::object result = dv::convert_value(static_cast<std::uint8_t>(code), raw.ptr());
    if (!result)
        throw nb::python_error();
    return result;
}

} // namespace

NB_MODULE(_velarin, m) {
    m.attr("__doc__") = "Dravik native data engine: batch hydration and validation plans.";
    if (!dv::ensure_references() || !dv::ensure_iso_datetime() || !dv::ensure_direct_calls()
        || !dv::ensure_decimal_text())
        throw nb::python_error();

    m.def("noop", [] {}, "Do nothing. Used to measure the Python<->native call cost.");
    m.def("uuid_from_string", &uuid_from_string, "s"_a.none(false),
          "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.");
    m.def("convert", &convert, "code"_a, "raw"_a.none(),
          "Convert one value by TypeCode. Parity-test entry point.");

    nb::module_ type_code = add_namespace(m, "TypeCode", "Type codes shared by both plans.");
    add_members(type_code, type_codes);
    nb::module_ container_kind = add_namespace(m, "ContainerKind", "Container shapes for FieldPlan fields.");
    add_members(container_kind, container_kinds);
    nb::module_ flags = add_namespace(m, "FieldFlags", "Per-field flag bits for FieldPlan.");
    add_members(flags, field_flags);

    dv::bind_field_plan(m);

    nb::module_ columns = add_namespace(m, "ColumnFlags", "Per-column flag bits for RowPlan.");
    add_members(columns, column_flags);

    dv::bind_row_plan(m);
}
