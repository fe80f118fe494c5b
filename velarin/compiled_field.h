// One field of a validation plan, compiled: what `FieldPlan.add` received, as validation reads it.
#pragma once

#include <cstdint>
#include <nanobind/nanobind.h>

namespace dv {

namespace nb = nanobind;

class FieldPlan;

/// Everything validation needs for one field, as `FieldPlan.add` received it. An empty object
/// means "not set"; a negative limit means "no limit".
struct CompiledField {
    nb::object name;
    nb::object default_value;
    nb::object min_value;
    nb::object max_value;
    nb::object multiple_of;
    nb::object choices;
    nb::object enum_cls;
    nb::object enum_by_value;
    nb::object enum_by_name;
    std::int64_t min_length = -1;
    std::int64_t max_length = -1;
    std::int64_t min_items = -1;
    std::int64_t max_items = -1;
    std::int64_t max_digits = -1;
    std::int64_t decimal_places = -1;
    nb::object pattern;
    std::int64_t max_keys = -1;
    nb::object nested_plan;
    /// Native side of `nested_plan`, valid for as long as `nested_plan` is held.
    FieldPlan *nested = nullptr;
    std::uint8_t code = 0;
    std::uint8_t container = 0;
    std::uint8_t flags = 0;
};

} // namespace dv
