// The Python classes `FieldPlan` and `RowPlan`: the binding of the two plan engines.
#pragma once

#include <nanobind/nanobind.h>

namespace dv {

/// Registers the `FieldPlan` class on the module.
void bind_field_plan(nanobind::module_ &m);

/// Registers the `RowPlan` class on the module.
void bind_row_plan(nanobind::module_ &m);

} // namespace dv
