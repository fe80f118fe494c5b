// The data engine's integer constants: type codes, container kinds and flag bits. Each list below
// is the one place that names and numbers them; the enums and the module's constant namespaces
// are both made from it.
#pragma once

#include <cstdint>

// X(name, value) per member, in the order the module sets them.
#define DV_TYPE_CODES(X)                                                                            \
    X(PASSTHROUGH, 0) X(STR, 1) X(INT, 2) X(FLOAT, 3) X(BOOL, 4) X(DATE, 5) X(DATETIME, 6)           \
    X(TIME, 7) X(DECIMAL, 8) X(UUID, 9) X(JSON, 10) X(BYTES, 11) X(DURATION, 14) X(CHOICE, 15)       \
    X(ENUM, 17) X(NESTED, 18) X(UNSUPPORTED, 255)
#define DV_CONTAINER_KINDS(X) X(NONE, 0) X(LIST, 1) X(SET, 2) X(TUPLE, 3) X(DICT, 4)
#define DV_FIELD_FLAGS(X)                                                                           \
    X(REQUIRED, 1) X(ALLOW_NULL, 2) X(HAS_DEFAULT, 4) X(READ_ONLY, 8) X(TRIM, 16) X(ALLOW_BLANK, 32)
#define DV_COLUMN_FLAGS(X) X(FK_WRAP, 1) X(NULLABLE, 2)

namespace dv {

#define DV_ENUMERATOR(name, value) name = value,
#define DV_CONTAINER_ENUMERATOR(name, value) CONTAINER_##name = value,

enum TypeCode : std::uint8_t { DV_TYPE_CODES(DV_ENUMERATOR) };

/// Prefixed natively: `NONE` and the others are too common as bare names.
enum ContainerKind : std::uint8_t { DV_CONTAINER_KINDS(DV_CONTAINER_ENUMERATOR) };

enum FieldFlags : std::uint8_t { DV_FIELD_FLAGS(DV_ENUMERATOR) };

enum ColumnFlags : std::uint8_t { DV_COLUMN_FLAGS(DV_ENUMERATOR) };

#undef DV_ENUMERATOR
#undef DV_CONTAINER_ENUMERATOR

} // namespace dv
