// The Python classes `ObjectPlan` and `Encoder`: the binding of the planned encoder.
#pragma once

#include <nanobind/nanobind.h>

namespace dv {

/// Registers the `ObjectPlan` class on the module.
void bind_object_plan(nanobind::module_ &m);

/// Registers the `Encoder` class on the module.
void bind_encoder(nanobind::module_ &m);

} // namespace dv
