// yyjson's parse of one JSON text as both engines read it: the document, the errors `loads`
// reports for it, and the conversion of its scalars.
#pragma once

#include <Python.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdint>

#include "common/utf8_str.h"

namespace dv {

/// The longest raw number (text that fits neither 64-bit integer type nor a finite double) that
/// is converted; longer ones raise "number too long to decode".
inline constexpr std::size_t max_raw_number = 1023;

/// Bump allocation over the calling thread's parse block, for the document of any input: yyjson
/// takes the text's copy, then the value array, and grows the value array last, so it grows in
/// place; nothing is freed before the whole block goes. What does not fit spills to the heap (a
/// chunk at a time, freed with the document), so the block needs no worst-case estimate up front:
/// yyjson's (13 bytes per input byte and 256 more) sent every text over 1240 bytes to the heap,
/// where an 80-field body of 1545 bytes needs 6 KB (measured: its heap calls cost 10% of an
/// `execute_json`). A thread whose document spilled has its block grown to what that one needed,
/// up to `largest`, before its next parse. The block is never on the call stack: the caller may
/// be running with little of it left (deep in recursion through C code), and the interpreter only
/// allows native code a small margin below its last recursion check, which a validation that runs
/// Python code comes back to.
struct BlockPool {
    static constexpr std::size_t first_size = 16384;
    /// The largest block a thread keeps: yyjson's first value array for a text of N bytes holds
    /// N/6 values of 16 bytes, so with the text's copy a document of up to 140 KB of JSON fits.
    static constexpr std::size_t largest = 1 << 19;
    static constexpr std::size_t align = 16;
    /// Heap chunks live at once: the text's copy and the value array, each when it did not fit.
    static constexpr std::size_t most_spilled = 2;

    unsigned char *block = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t spilled_bytes = 0; ///< asked of the heap by this document, whether freed or not
    void *spilled[most_spilled];   ///< the first `spilled_count` hold chunks or null (freed)
    std::uint8_t spilled_count = 0;
    bool *taken = nullptr; ///< the calling thread's flag that `block` holds a document, while it does

    static void *allocate(void *ctx, std::size_t n);
    static void *reallocate(void *ctx, void *ptr, std::size_t old_n, std::size_t n);
    static void release(void *ctx, void *ptr);

    /// Gives the block back to the thread; a document that spilled frees its chunks and has the
    /// block grown first.
    void finish() {
        if (spilled_bytes) [[unlikely]]
            finish_spilled();
        *taken = false;
        taken = nullptr;
    }

private:
    [[gnu::cold]] void *spill(std::size_t n);
    [[gnu::cold]] void finish_spilled();
    void **spilled_slot(void *ptr);
};

/// yyjson's parse of one input and the memory it lives in, released with this object. The input
/// is read into the calling thread's parse block (what does not fit spills to the heap): in the
/// common case no heap call and nothing to free. The block serves one document at a time; a parse
/// started while it is taken (by Python code that a validation or a collection runs, calling
/// `loads` again), and, as a safety net, one whose chunks the pool could not hold, use yyjson's
/// default allocator. The text is only read during construction: yyjson works on its own copy,
/// and every string of the document points into memory owned here.
class ParsedDocument {
public:
    ParsedDocument(const char *data, std::size_t length);
    ParsedDocument(const ParsedDocument &) = delete;
    ParsedDocument &operator=(const ParsedDocument &) = delete;
    ~ParsedDocument() {
        if (pool_.taken)
            pool_.finish();
        else
            yyjson_doc_free(doc_);
    }

    /// The root of the document, or null with the ValueError that `loads` raises: yyjson's
    /// message and byte position for text it refused, "Expecting value" for a document without
    /// a root.
    yyjson_val *root() const;
    yyjson_doc *doc() const { return doc_; }

private:
    yyjson_doc *read(const char *data, std::size_t length, const yyjson_alc *alc);

    BlockPool pool_; ///< `taken` set while this document holds the thread's parse block
    yyjson_doc *doc_;
    yyjson_read_err err_;
};

/// Sets the ValueError of an input of no bytes, which is never parsed.
[[gnu::cold]] void raise_empty_input();

/// Sets the ValueError of a raw number longer than `max_raw_number` bytes.
[[gnu::cold]] void raise_number_too_long();

/// Whether a raw number of `length` bytes is converted rather than refused.
inline bool raw_number_fits(std::size_t length) { return length != 0 && length <= max_raw_number; }

/// A raw number: an integer (beyond 64 bits) as an exact int, or the ValueError that `int()`
/// raises for it beyond the interpreter's limit of digits; a real (beyond a double's range) as an
/// infinity. A new reference, or null with an exception set.
PyObject *convert_raw_number(const char *text, std::size_t length);

/// Converts one non-container node as `loads` does. A new reference, or null with an exception set.
inline PyObject *convert_scalar(yyjson_val *node) {
    switch (unsafe_yyjson_get_tag(node)) {
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC:
        return str_from_utf8(unsafe_yyjson_get_str(node), unsafe_yyjson_get_len(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT:
        return PyLong_FromUnsignedLongLong(unsafe_yyjson_get_uint(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT:
        return PyLong_FromLongLong(unsafe_yyjson_get_sint(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL:
        return PyFloat_FromDouble(unsafe_yyjson_get_real(node));
    case YYJSON_TYPE_NULL | YYJSON_SUBTYPE_NONE:
        Py_RETURN_NONE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE:
        Py_RETURN_TRUE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE:
        Py_RETURN_FALSE;
    case YYJSON_TYPE_RAW | YYJSON_SUBTYPE_NONE:
        return convert_raw_number(unsafe_yyjson_get_raw(node), unsafe_yyjson_get_len(node));
    default:
        PyErr_SetString(PyExc_ValueError, "unsupported JSON value");
        return nullptr;
    }
}

} // namespace dv
