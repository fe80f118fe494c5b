// The data engine's integer constants: type codes, container kinds and flag bits.
#pragma once

#include <cstdint>

namespace dv {

enum TypeCode : std::uint8_t {
    PASSTHROUGH = 0,
    STR = 1,
    INT = 2,
    FLOAT = 3,
    BOOL = 4,
    DATE = 5,
    DATETIME = 6,
    TIME = 7,
    DECIMAL = 8,
    UUID = 9,
    JSON = 10,
    BYTES = 11,
    DURATION = 14,
    CHOICE = 15,
    ENUM = 17,
    NESTED = 18,
    UNSUPPORTED = 255,
};

enum ContainerKind : std::uint8_t {
    CONTAINER_NONE = 0,
    CONTAINER_LIST = 1,
    CONTAINER_SET = 2,
    CONTAINER_TUPLE = 3,
    CONTAINER_DICT = 4,
};

enum FieldFlags : std::uint8_t {
    REQUIRED = 1,
    ALLOW_NULL = 2,
    HAS_DEFAULT = 4,
    READ_ONLY = 8,
    TRIM = 16,
    ALLOW_BLANK = 32,
};

enum ColumnFlags : std::uint8_t {
    FK_WRAP = 1,
    NULLABLE = 2,
};

} // namespace dv
