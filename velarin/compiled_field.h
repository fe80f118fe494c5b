// One field of a validation plan, compiled: what `FieldPlan.add` received, as validation reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nanobind/nanobind.h>

namespace dv {

namespace nb = nanobind;

class FieldPlan;

/// Everything validation needs for one field, as `FieldPlan.add` received it. An empty object
/// means "not set"; a negative limit means "no limit".
///
/// What the walk reads of every field (its name, codes and flags, and whether its value has
/// bounds, a divisor, a length or a pattern) comes first, in 64 bytes: spread over the record, it
/// took three cache lines a field, and a walk of 80 plain fields missed the first-level cache 88
/// times a call where msgspec's decode of the same body missed none; 46 so (cachegrind). Records
/// aligned to whole lines missed 18 times, but took a fifth more memory for no time measured.
struct CompiledField {
    nb::object name;
    std::uint8_t code = 0;
    std::uint8_t container = 0;
    std::uint8_t flags = 0;
    nb::object min_value;
    nb::object max_value;
    nb::object multiple_of;
    nb::object pattern;
    std::int64_t min_length = -1;
    std::int64_t max_length = -1;
    // The 64 bytes that every walk reads end here.
    nb::object default_value;
    nb::object nested_plan;
    /// Native side of `nested_plan`, valid for as long as `nested_plan` is held.
    FieldPlan *nested = nullptr;
    nb::object choices;
    nb::object enum_cls;
    nb::object enum_by_value;
    nb::object enum_by_name;
    std::int64_t min_items = -1;
    std::int64_t max_items = -1;
    std::int64_t max_digits = -1;
    std::int64_t decimal_places = -1;
    std::int64_t max_keys = -1;
};

static_assert(offsetof(CompiledField, max_length) + sizeof(std::int64_t) == 64,
              "the members every walk reads fill the first 64 bytes");

} // namespace dv
