// Datetimes, dates, times, UUIDs and Decimals as text: the `standard_default` hook, and the text
// that `dumps` writes itself for them when that hook is its `default`.
#include "json/standard_values.h"

#include <nanobind/nanobind.h>

// Only the header's accessors of the values' layout are used here, not its C API variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#ifdef Py_GIL_DISABLED
#include <atomic>
#endif
#include <cassert>
#include <cstdint>
#include <cstring>

#include "common/call_shortcut.h"
#include "common/process_ref.h"
#include "common/standard_library.h"
#include "json/number_format.h"

namespace nb = nanobind;

namespace dv {
namespace {

// ------------------------------------------------------------------------------------------------
// The process record, filled when the module executes

/// The JSON engine's process record: the standard library's objects that the hook and the
/// in-place texts need, those both engines read and this engine's own. Filled before any function
/// of the module exists (importing runs Python code, which a `dumps` pass must not do on its own)
/// and only read afterwards, so that the first call takes the same path as every later one.
struct ProcessRecord : StandardLibrary {
    ProcessRef<> utcoffset; ///< `timezone.utcoffset`, a method of C code
    ProcessRef<> isoformat; ///< the method name, interned
    /// `decimal_type` again when str() of its exact instances is C code (`has_fixed_native_str`).
    ProcessRef<PyTypeObject> native_decimal;
};

constinit ProcessRecord record;

/// Whether str() of `type`'s exact instances is a slot of C code that cannot be replaced: its own
/// `__str__` is the wrapper of a C slot and the type is immutable. True of the C implementation of
/// `decimal.Decimal`, whose slot only reads the thread's decimal context.
bool has_fixed_native_str(PyTypeObject *type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || !type->tp_str)
        return false;
    nb::object dict = nb::steal(PyType_GetDict(type));
    PyObject *method = dict ? PyDict_GetItemString(dict.ptr(), "__str__") : nullptr;
    return method && Py_IS_TYPE(method, &PyWrapperDescr_Type);
}

/// `type` as a class object.
inline PyObject *as_object(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }

// ------------------------------------------------------------------------------------------------
// When str() of a UUID runs no Python code

/// `uuid.UUID` is a Python class: str() slices `self.hex`, a property returning
/// `self.bytes.hex()`, and `bytes` is a property returning `self.int.to_bytes(16)`. For an exact
/// instance whose `int` slot holds an exact int below 2**128 that is the 8-4-4-4-12 lower-case
/// hex of the int, as long as those three methods are the module's own. Python code can change
/// that without touching an instance in two ways, both checked before every use:
/// - an attribute of the class (`__str__`, `hex`, `bytes`, `int`, `__getattribute__`,
///   `__getattr__`): any change resets the class's version tag, which must be the tag under which
///   `decide` last looked (`decide` runs in `standard_default`, never inside a `dumps` pass,
///   because giving up the objects of the previous decision can run finalisers);
/// - a function's `__code__`: the code of each function in use must be the module's own.
/// A property re-initialised in place (`UUID.hex.__init__(f)`) is not followed: the interpreter's
/// own specialised attribute reads keep calling the getter they saw, so str() has no single answer
/// then.
struct UuidText {
    // The module's own methods, taken when the class is first met and only if they come from the
    // module's file under their own names (a class patched before that has none, and the shortcut
    // is never taken); kept for the process.
    ProcessRef<> str_code;
    ProcessRef<> hex_code;
    ProcessRef<> bytes_code;
    Py_ssize_t getter_offset = 0; ///< where a property keeps its getter

    // The last decision: taken under version tag `tag` (0: none yet); when `holds`, the objects
    // the class held then (owned, so that no other object can take their addresses).
    unsigned int tag = 0;
    bool holds = false;
    ProcessRef<> str_function;
    ProcessRef<> hex_getter;
    ProcessRef<> bytes_getter;
};

constinit UuidText uuid_text;

#ifdef Py_GIL_DISABLED
/// Where the GIL is off, every decision after the first methods are taken is a record of its own,
/// published whole for the threads that read it while another may be deciding again: the last
/// decision's objects in `uuid_text` are not used. A record is never freed, nor the objects it
/// holds (a reader may still be looking at one): the class changes rarely, if ever, once an
/// application runs.
struct UuidDecision {
    unsigned int tag;
    PyObject *str_function; ///< owned, never given up, like the other two
    PyObject *hex_getter;
    PyObject *bytes_getter;
};
std::atomic<const UuidDecision *> uuid_decision{nullptr};
/// Makes deciders take turns.
PyMutex uuid_deciding = {};
#endif

/// The code of a plain Python function, or null.
PyObject *code_of(PyObject *function) {
    return function && Py_IS_TYPE(function, &PyFunction_Type) ? PyFunction_GET_CODE(function) : nullptr;
}

/// The getter of a plain property, read where the property keeps it; null for anything else.
PyObject *getter_of(PyObject *property) {
    if (!property || !Py_IS_TYPE(property, &PyProperty_Type))
        return nullptr;
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(property) + uuid_text.getter_offset);
}

/// The code of `function` when it is the one named `qualname` in the file `filename`, else null.
PyObject *own_code(PyObject *function, const char *qualname, PyObject *filename) {
    auto *code = reinterpret_cast<PyCodeObject *>(code_of(function));
    if (!code || PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) != 0
        || PyUnicode_Compare(code->co_filename, filename) != 0)
        return nullptr;
    return reinterpret_cast<PyObject *>(code);
}

/// Takes the module's own methods of `cls`; `filename` is the module's `__file__`. Leaves them
/// null when the class does not have them. Runs no Python code.
void take_uuid_methods(PyTypeObject *cls, PyObject *filename) {
    nb::object fget = nb::steal(PyObject_GetAttrString(as_object(&PyProperty_Type), "fget"));
    nb::object dict = nb::steal(PyType_GetDict(cls));
    if (!fget || !dict) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t getter_offset = member_offset(fget.ptr(), &PyProperty_Type, MemberUse::read);
    if (getter_offset < 0 || record.uuid_int_offset < 0
        || PyDict_GetItemString(dict.ptr(), "int") != record.uuid_int_slot.get())
        return;
    uuid_text.getter_offset = getter_offset;
    PyObject *str_code = own_code(PyDict_GetItemString(dict.ptr(), "__str__"), "UUID.__str__", filename);
    PyObject *hex_code = own_code(getter_of(PyDict_GetItemString(dict.ptr(), "hex")), "UUID.hex", filename);
    PyObject *bytes_code = own_code(getter_of(PyDict_GetItemString(dict.ptr(), "bytes")), "UUID.bytes", filename);
    if (!str_code || !hex_code || !bytes_code)
        return;
    uuid_text.hex_code.reset(Py_NewRef(hex_code));
    uuid_text.bytes_code.reset(Py_NewRef(bytes_code));
    uuid_text.str_code.reset(Py_NewRef(str_code));
}

/// Whether the decision in force still describes `type` (the exact UUID class) and says yes.
/// Reads only; never runs Python code.
inline bool uuid_text_holds(PyTypeObject *type) {
    const UuidText &u = uuid_text;
#ifdef Py_GIL_DISABLED
    const UuidDecision *d = uuid_decision.load(std::memory_order_acquire);
    // A function's code may be replaced meanwhile: only its address is compared.
    return d && d->str_function && __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED) == d->tag
           && __atomic_load_n(&reinterpret_cast<PyFunctionObject *>(d->str_function)->func_code, __ATOMIC_RELAXED) == u.str_code
           && __atomic_load_n(&reinterpret_cast<PyFunctionObject *>(d->hex_getter)->func_code, __ATOMIC_RELAXED) == u.hex_code
           && __atomic_load_n(&reinterpret_cast<PyFunctionObject *>(d->bytes_getter)->func_code, __ATOMIC_RELAXED) == u.bytes_code;
#else
    return u.holds && type->tp_version_tag == u.tag && code_of(u.str_function) == u.str_code
           && code_of(u.hex_getter) == u.hex_code && code_of(u.bytes_getter) == u.bytes_code;
#endif
}

#ifdef Py_GIL_DISABLED
/// The tag under which the decision in force was taken; 0 when none was.
inline unsigned int uuid_decision_tag() {
    const UuidDecision *d = uuid_decision.load(std::memory_order_acquire);
    return d ? d->tag : 0;
}

/// `decide_uuid_text` where the GIL is off: one decider at a time, the decision published as a
/// new record. Reads the class dict through the calls that hand out references.
void decide_uuid_text(PyTypeObject *type) {
    const UuidText &u = uuid_text;
    if (!u.str_code)
        return;
    PyMutex_Lock(&uuid_deciding);
    const bool tagged = PyUnstable_Type_AssignVersionTag(type) && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
    const unsigned int tag = tagged ? __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED) : 0; // a class change stores it meanwhile
    // Published records are never freed: one is made only when the class's version differs from
    // the current record's. Another thread decided for this version meanwhile, or the class still
    // has no tag (its versions used up) and has no decision already: nothing new to publish.
    if (const UuidDecision *current = uuid_decision.load(std::memory_order_acquire); current && current->tag == tag) {
        PyMutex_Unlock(&uuid_deciding);
        return;
    }
    auto *d = new (std::nothrow) UuidDecision{0, nullptr, nullptr, nullptr};
    if (d && tagged) {
        d->tag = tag;
        nb::object dict = nb::steal(PyType_GetDict(type));
        PyObject *str_function = nullptr;
        PyObject *hex = nullptr;
        PyObject *bytes = nullptr;
        PyObject *int_slot = nullptr;
        // The class's own dict comes first in its lookup order; its keys are exact strs, so these
        // lookups run no Python code.
        if (dict && PyDict_GetItemStringRef(dict.ptr(), "__str__", &str_function) >= 0
            && PyDict_GetItemStringRef(dict.ptr(), "hex", &hex) >= 0
            && PyDict_GetItemStringRef(dict.ptr(), "bytes", &bytes) >= 0
            && PyDict_GetItemStringRef(dict.ptr(), "int", &int_slot) >= 0) {
            PyObject *hex_getter = getter_of(hex);
            PyObject *bytes_getter = getter_of(bytes);
            if (type->tp_getattro == PyObject_GenericGetAttr && int_slot == record.uuid_int_slot.get()
                && code_of(str_function) == u.str_code && code_of(hex_getter) == u.hex_code
                && code_of(bytes_getter) == u.bytes_code) {
                // Kept with the record: a property's getter is fixed once it is made.
                d->str_function = Py_NewRef(str_function);
                d->hex_getter = Py_NewRef(hex_getter);
                d->bytes_getter = Py_NewRef(bytes_getter);
            }
        }
        PyErr_Clear();
        Py_XDECREF(str_function);
        Py_XDECREF(hex);
        Py_XDECREF(bytes);
        Py_XDECREF(int_slot);
    }
    if (d)
        uuid_decision.store(d, std::memory_order_release);
    PyMutex_Unlock(&uuid_deciding);
}
#else

/// Looks at the UUID class again after it changed (or on first use). Runs outside any `dumps`
/// pass only: giving up the previous decision's objects can run their finalisers.
void decide_uuid_text(PyTypeObject *type) {
    UuidText &u = uuid_text;
    nb::object previous[] = {nb::borrow(u.str_function.get()), nb::borrow(u.hex_getter.get()),
                             nb::borrow(u.bytes_getter.get())};
    u.str_function.reset(nullptr);
    u.hex_getter.reset(nullptr);
    u.bytes_getter.reset(nullptr);
    u.holds = false;
    u.tag = 0;
    // Without a tag a change could not be seen: no decision then, and the next call looks again.
    if (!u.str_code || !PyUnstable_Type_AssignVersionTag(type) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        return;
    u.tag = type->tp_version_tag;
    // The class's own dict comes first in its lookup order; its keys are exact strs, so these
    // lookups run no Python code.
    PyObject *dict = type->tp_dict;
    PyObject *str_function = PyDict_GetItemString(dict, "__str__");
    PyObject *hex_getter = getter_of(PyDict_GetItemString(dict, "hex"));
    PyObject *bytes_getter = getter_of(PyDict_GetItemString(dict, "bytes"));
    if (type->tp_getattro != PyObject_GenericGetAttr || PyDict_GetItemString(dict, "int") != record.uuid_int_slot.get()
        || code_of(str_function) != u.str_code || code_of(hex_getter) != u.hex_code
        || code_of(bytes_getter) != u.bytes_code)
        return;
    u.str_function.reset(Py_NewRef(str_function));
    u.hex_getter.reset(Py_NewRef(hex_getter));
    u.bytes_getter.reset(Py_NewRef(bytes_getter));
    u.holds = true;
    // `previous` is released here, after the new decision is complete.
}
#endif

/// The value of an exact int in [0, 2**128) as two 64-bit halves; false for any other value.
/// Reads the digits as the interpreter stores them. The public conversions cost more than the
/// rest of the UUID's text: a list of 1000 UUIDs took 17 µs read here, 23 µs through
/// `PyLong_Export` and 32 µs through `PyLong_AsNativeBytes` (2027-01-02).
bool read_uint128(PyObject *number, std::uint64_t &high, std::uint64_t &low) {
    const auto *n = reinterpret_cast<const PyLongObject *>(number);
    constexpr std::uintptr_t negative = 2; // the sign field: 0 positive, 1 zero, 2 negative
    std::uintptr_t tag = n->long_value.lv_tag;
    if ((tag & _PyLong_SIGN_MASK) == negative)
        return false;
#if PyLong_SHIFT == 30
    // Up to five digits, the fifth below 2**8: read without a loop, the missing ones as zeros.
    const digit *d = n->long_value.ob_digit;
    std::uint64_t digits[5] = {};
    switch (tag >> _PyLong_NON_SIZE_BITS) {
        case 5: digits[4] = d[4]; [[fallthrough]];
        case 4: digits[3] = d[3]; [[fallthrough]];
        case 3: digits[2] = d[2]; [[fallthrough]];
        case 2: digits[1] = d[1]; [[fallthrough]];
        case 1: digits[0] = d[0]; [[fallthrough]];
        case 0: break;
        default: return false;
    }
    if (digits[4] >> 8)
        return false;
    low = digits[0] | digits[1] << 30 | digits[2] << 60;
    high = digits[2] >> 4 | digits[3] << 26 | digits[4] << 56;
    return true;
#else
    unsigned __int128 value = 0;
    for (std::uintptr_t i = tag >> _PyLong_NON_SIZE_BITS; i-- > 0;) {
        if (value >> (128 - PyLong_SHIFT))
            return false;
        value = (value << PyLong_SHIFT) | n->long_value.ob_digit[i];
    }
    high = static_cast<std::uint64_t>(value >> 64);
    low = static_cast<std::uint64_t>(value);
    return true;
#endif
}

// ------------------------------------------------------------------------------------------------
// The texts

/// The 8 lower-case hex digits of `value`, the first in the lowest byte: each nibble spread to a
/// byte of its own, then the bytes turned into digits or letters in parallel.
inline std::uint64_t eight_hex_digits(std::uint32_t value) {
    std::uint64_t x = value;
    x = ((x & 0xFFFF0000ULL) << 16) | (x & 0xFFFFULL);
    x = ((x & 0x0000FF000000FF00ULL) << 8) | (x & 0x000000FF000000FFULL);
    x = ((x & 0x00F000F000F000F0ULL) << 4) | (x & 0x000F000F000F000FULL);
    x = __builtin_bswap64(x); // byte i held nibble i from the lowest; the first digit is the highest
    std::uint64_t letters = ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    return x + 0x3030303030303030ULL + letters * ('a' - '0' - 10);
}

/// `xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx` of a 128-bit value (36 bytes; the stores stay within 36).
char *put_uuid(std::uint64_t high, std::uint64_t low, char *out) {
    std::uint64_t a = eight_hex_digits(static_cast<std::uint32_t>(high >> 32));
    std::uint64_t b = eight_hex_digits(static_cast<std::uint32_t>(high));
    std::uint64_t c = eight_hex_digits(static_cast<std::uint32_t>(low >> 32));
    std::uint64_t d = eight_hex_digits(static_cast<std::uint32_t>(low));
    auto b_high = static_cast<std::uint32_t>(b);
    auto b_low = static_cast<std::uint32_t>(b >> 32);
    auto c_high = static_cast<std::uint32_t>(c);
    auto c_low = static_cast<std::uint32_t>(c >> 32);
    std::memcpy(out, &a, 8);
    out[8] = '-';
    std::memcpy(out + 9, &b_high, 4);
    out[13] = '-';
    std::memcpy(out + 14, &b_low, 4);
    out[18] = '-';
    std::memcpy(out + 19, &c_high, 4);
    out[23] = '-';
    std::memcpy(out + 24, &c_low, 4);
    std::memcpy(out + 28, &d, 8);
    return out + 36;
}

/// The two digits of `value` (below 100).
inline char *put_two_digits(unsigned value, char *out) {
    assert(value < 100);
    std::memcpy(out, &detail::digit_pairs[value], 2);
    return out + 2;
}

/// The six digits of a microsecond count (below 10^6).
inline char *put_six_digits(unsigned value, char *out) {
    out = put_two_digits(value / 10000, out);
    out = put_two_digits(value / 100 % 100, out);
    return put_two_digits(value % 100, out);
}

/// `YYYY-MM-DD` (years 1 to 9999).
inline char *put_date(const PyObject *value, char *out) {
    auto year = static_cast<unsigned>(PyDateTime_GET_YEAR(value));
    out = put_two_digits(year / 100, out);
    out = put_two_digits(year % 100, out);
    *out++ = '-';
    out = put_two_digits(static_cast<unsigned>(PyDateTime_GET_MONTH(value)), out);
    *out++ = '-';
    return put_two_digits(static_cast<unsigned>(PyDateTime_GET_DAY(value)), out);
}

/// `HH:MM:SS`, then `.ffffff` unless the microseconds are 0.
inline char *put_clock(int hour, int minute, int second, int microsecond, char *out) {
    out = put_two_digits(static_cast<unsigned>(hour), out);
    *out++ = ':';
    out = put_two_digits(static_cast<unsigned>(minute), out);
    *out++ = ':';
    out = put_two_digits(static_cast<unsigned>(second), out);
    if (microsecond) {
        *out++ = '.';
        out = put_six_digits(static_cast<unsigned>(microsecond), out);
    }
    return out;
}

/// The offset text `isoformat()` appends for `tzinfo`: nothing for None, `+HH:MM` (with `:SS`
/// and `.ffffff` when they are not 0) for a `datetime.timezone`, whose `utcoffset` is C code;
/// null for any other tzinfo, whose `utcoffset` may be Python code.
char *put_zone(PyObject *tzinfo, char *out) {
    if (tzinfo == Py_None)
        return out;
    // The singleton of every zero offset without a name: most aware values carry it.
    if (tzinfo == record.utc) {
        std::memcpy(out, "+00:00", 6);
        return out + 6;
    }
    if (Py_TYPE(tzinfo) != reinterpret_cast<PyTypeObject *>(record.timezone_type.get()))
        return nullptr;
    PyObject *arguments[] = {tzinfo, Py_None};
    // A new reference to the timedelta the zone holds: releasing it never frees it.
    nb::object offset = nb::steal(PyObject_Vectorcall(record.utcoffset, arguments, 2, nullptr));
    if (!offset || !PyObject_TypeCheck(offset.ptr(), reinterpret_cast<PyTypeObject *>(record.timedelta_type.get()))) {
        PyErr_Clear(); // left to `isoformat()`, which raises what it raises
        return nullptr;
    }
    // Stored normalised: days carry the sign, seconds and microseconds are not negative.
    std::int64_t total = (std::int64_t{PyDateTime_DELTA_GET_DAYS(offset.ptr())} * 86400
                          + PyDateTime_DELTA_GET_SECONDS(offset.ptr())) * 1000000
                         + PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
    *out++ = total < 0 ? '-' : '+';
    std::uint64_t magnitude = total < 0 ? 0 - static_cast<std::uint64_t>(total) : static_cast<std::uint64_t>(total);
    auto microseconds = static_cast<unsigned>(magnitude % 1000000);
    auto seconds = static_cast<unsigned>(magnitude / 1000000);
    // A zone's offset lies strictly within a day.
    out = put_two_digits(seconds / 3600, out);
    *out++ = ':';
    out = put_two_digits(seconds / 60 % 60, out);
    if (microseconds || seconds % 60) {
        *out++ = ':';
        out = put_two_digits(seconds % 60, out);
    }
    if (microseconds) {
        *out++ = '.';
        out = put_six_digits(microseconds, out);
    }
    return out;
}

/// A new str of the ASCII text from `text` to `end`, or null with an exception set.
PyObject *ascii_str(const char *text, const char *end) {
    auto length = static_cast<Py_ssize_t>(end - text);
    PyObject *str = PyUnicode_New(length, 127);
    if (str)
        std::memcpy(PyUnicode_DATA(str), text, static_cast<std::size_t>(length));
    return str;
}

} // namespace

char *put_standard_text(PyObject *value, PyTypeObject *type, char *out) {
    // The layouts of datetimes, dates and times are read only when the C API builds those types.
    const PyObject *cls = as_object(type);
    if (cls == record.datetime_type) {
        if (!record.datetime_api_matches)
            return nullptr;
        out = put_date(value, out);
        *out++ = 'T';
        out = put_clock(PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                        PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value), out);
        return put_zone(PyDateTime_DATE_GET_TZINFO(value), out);
    }
    if (cls == record.uuid_type) {
        if (!uuid_text_holds(type))
            return nullptr;
        std::uint64_t high;
        std::uint64_t low;
#ifdef Py_GIL_DISABLED
        // `object.__setattr__` can still store another int into the slot, under the UUID's section.
        bool read = false;
        Py_BEGIN_CRITICAL_SECTION(value);
        PyObject *number = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(value) + record.uuid_int_offset);
        read = number && Py_IS_TYPE(number, &PyLong_Type) && read_uint128(number, high, low);
        Py_END_CRITICAL_SECTION();
        if (!read)
            return nullptr;
#else
        PyObject *number = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(value) + record.uuid_int_offset);
        if (!number || !Py_IS_TYPE(number, &PyLong_Type) || !read_uint128(number, high, low))
            return nullptr;
#endif
        return put_uuid(high, low, out);
    }
    if (cls == record.date_type)
        return record.datetime_api_matches ? put_date(value, out) : nullptr;
    if (cls == record.time_type && record.datetime_api_matches) {
        out = put_clock(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                        PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value), out);
        return put_zone(PyDateTime_TIME_GET_TZINFO(value), out);
    }
    return nullptr;
}

PyTypeObject *native_decimal_type() { return record.native_decimal; }

#ifdef Py_GIL_DISABLED
bool standard_text_locks(PyTypeObject *type) { return as_object(type) == record.uuid_type; }
#endif

bool load_standard_values() {
    if (!load_standard_library(record)
        || !record.utcoffset.reset(PyObject_GetAttrString(record.timezone_type, "utcoffset"))
        || !record.isoformat.reset(PyUnicode_InternFromString("isoformat")))
        return false;
    auto *decimal = reinterpret_cast<PyTypeObject *>(record.decimal_type.get());
    record.native_decimal.reset(has_fixed_native_str(decimal) ? reinterpret_cast<PyTypeObject *>(Py_NewRef(decimal)) : nullptr);
    nb::object module = nb::steal(PyImport_ImportModule("uuid"));
    if (!module)
        return false;
    nb::object filename = nb::steal(PyObject_GetAttrString(module.ptr(), "__file__"));
    if (!filename)
        PyErr_Clear(); // a module without a file: its methods are never taken for its own
    auto *uuid = reinterpret_cast<PyTypeObject *>(record.uuid_type.get());
    if (filename && PyUnicode_Check(filename.ptr()))
        take_uuid_methods(uuid, filename.ptr());
    // Decided now, so that the first UUID is written in place like every later one.
    decide_uuid_text(uuid);
    return true;
}

PyObject *standard_default(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    const PyObject *cls = as_object(type);
    char text[standard_text_room];
    if (cls == record.datetime_type || cls == record.date_type || cls == record.time_type) {
        if (char *end = put_standard_text(value, type, text))
            return ascii_str(text, end);
        return PyObject_CallMethodNoArgs(value, record.isoformat);
    }
    // A datetime is a date too: one method name serves both.
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(record.date_type.get()))
        || PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(record.time_type.get())))
        return PyObject_CallMethodNoArgs(value, record.isoformat);
    if (cls == record.uuid_type) {
#ifdef Py_GIL_DISABLED
        unsigned int tag = uuid_decision_tag();
        if (tag == 0 || __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED) != tag)
            decide_uuid_text(type);
#else
        if (uuid_text.tag == 0 || type->tp_version_tag != uuid_text.tag)
            decide_uuid_text(type);
#endif
        if (char *end = put_standard_text(value, type, text))
            return ascii_str(text, end);
        return PyObject_Str(value);
    }
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(record.uuid_type.get()))
        || PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(record.decimal_type.get())))
        return PyObject_Str(value);
    raise_not_serializable(type);
    return nullptr;
}

void raise_not_serializable(PyTypeObject *type) {
    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
}

} // namespace dv
