// The outcome of finding a value by key or by attribute, in both engines.
#pragma once

#include <cstdint>

namespace dv {

/// What a lookup found: the value, nothing under that key or attribute, or an error (a key's
/// hash or comparison raised, memory ran out), which is then set.
enum class Lookup : std::uint8_t { Found, Missing, Error };

} // namespace dv
