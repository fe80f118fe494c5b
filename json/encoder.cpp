// Python objects to compact JSON text, written straight into an output buffer; the `dumps` body.
#include "json/encoder.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "json/frame_stack.h"
#include "json/number_format.h"

namespace dv {
namespace {

constexpr std::size_t max_depth = 1024;

// ----------------------------------------------------------------------------------------------
// Strings

enum EscapeClass : std::uint8_t { copy = 0, short_escape = 1, unicode_escape = 2 };

constexpr std::array<std::uint8_t, 256> make_escape_classes() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = unicode_escape;
    for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'})
        table[c] = short_escape;
    return table;
}

constexpr std::array<char, 256> make_escape_letters() {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}

constexpr std::array<std::uint8_t, 256> escape_classes = make_escape_classes();
constexpr std::array<char, 256> escape_letters = make_escape_letters();
constexpr char hex_digits[] = "0123456789abcdef";

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

/// Non-zero when some byte of the word may be below 0x20, a quotation mark or a backslash. The
/// lowest flagged byte is always a real one; bytes above it may be false alarms. The three
/// subtract-and-mask tests share their final mask: a byte at or above 0x80 is never flagged.
inline std::uint64_t escape_candidates(std::uint64_t word) {
    std::uint64_t control = word - byte_ones * 0x20;
    std::uint64_t quote = (word ^ (byte_ones * 0x22)) - byte_ones;
    std::uint64_t backslash = (word ^ (byte_ones * 0x5C)) - byte_ones;
    return (control | quote | backslash) & ~word & byte_highs;
}

/// First index at or after `from` whose byte needs an escape, deciding each byte by the table.
inline std::size_t first_escape_from(const char *text, std::size_t from, std::size_t length) {
    for (; from < length; ++from)
        if (escape_classes[static_cast<unsigned char>(text[from])] != copy)
            return from;
    return length;
}

[[gnu::always_inline]] inline std::size_t find_escape_inline(const char *text, std::size_t length) {
    std::size_t i = 0;
    // Two words per step; a word is looked at byte by byte only when it reports a candidate.
    for (; i + 16 <= length; i += 16) {
        std::uint64_t first;
        std::uint64_t second;
        std::memcpy(&first, text + i, 8);
        std::memcpy(&second, text + i + 8, 8);
        if (escape_candidates(first) | escape_candidates(second))
            break;
    }
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        if (escape_candidates(word))
            return first_escape_from(text, i, length);
    }
    if (i == length)
        return length;
    if (length < 8)
        return first_escape_from(text, i, length);
    // The tail of fewer than 8 bytes is tested as the last word of the text, which overlaps
    // bytes already known to be clean.
    std::uint64_t tail;
    std::memcpy(&tail, text + length - 8, 8);
    return escape_candidates(tail) ? first_escape_from(text, i, length) : length;
}

/// Writes a str's UTF-8 form as a JSON string. ASCII strings are read from their storage directly,
/// which is the UTF-8 form the interpreter would hand out for them.
inline bool write_str_object(PyObject *str, OutputBuffer &buffer) {
    const char *text;
    Py_ssize_t length;
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        text = static_cast<const char *>(PyUnicode_DATA(str));
        length = PyUnicode_GET_LENGTH(str);
    } else {
        text = PyUnicode_AsUTF8AndSize(str, &length);
        if (!text)
            return false;
    }
    return write_string(text, static_cast<std::size_t>(length), buffer);
}

/// Appends a literal of up to 8 bytes after one reservation.
inline bool write_literal(const char *text, std::size_t length, OutputBuffer &buffer) {
    if (!buffer.reserve(8))
        return false;
    std::memcpy(buffer.data + buffer.len, text, 8);
    buffer.len += length;
    return true;
}

inline bool raise_depth() {
    PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
    return false;
}

// ----------------------------------------------------------------------------------------------
// The pass

/// One JSON object or array that is open. The pass owns a reference to the container so that a
/// `default` hook dropping it from the graph cannot free it under the encoder.
struct EncodeFrame {
    PyObject *container;
    Py_ssize_t position;
    std::uint8_t is_object;
    std::uint8_t has_items;
};

/// One encoding pass: a loop over an explicit frame stack, plus the objects the hook returned.
/// Whatever it still owns is released when it ends, on success and on failure alike.
class EncodePass {
public:
    EncodePass(PyObject *default_hook, OutputBuffer &buffer) : hook_(default_hook), out_(buffer) {}
    EncodePass(const EncodePass &) = delete;
    EncodePass &operator=(const EncodePass &) = delete;

    ~EncodePass() {
        for (std::size_t i = 0; i < frames_.size(); ++i)
            Py_DECREF(frames_[i].container);
        for (std::size_t i = 0; i < results_.size(); ++i)
            Py_DECREF(results_[i]);
    }

    /// Returns 0 on success, 1 on failure (an exception may be missing after a failed growth).
    int run(PyObject *value) {
        if (!write_value(value))
            return 1;
        while (!frames_.empty()) {
            // Write the members of the innermost open container until one of them opens a
            // container of its own (the loop then continues with that one) or none is left.
            EncodeFrame &frame = frames_.top();
            PyObject *container = frame.container;
            std::size_t depth = frames_.size();
            if (frame.is_object) {
                PyObject *key;
                PyObject *item;
                while (PyDict_Next(container, &frame.position, &key, &item)) {
                    if (frame.has_items && !out_.put(','))
                        return 1;
                    frame.has_items = 1;
                    // Key and item are borrowed: nothing runs Python code before the item is
                    // written, or owned when it is handed to the hook.
                    if (!encode_key(key) || !out_.put(':') || !write_value(item))
                        return 1;
                    if (frames_.size() != depth)
                        goto next;
                }
                if (!out_.put('}'))
                    return 1;
            } else {
                bool is_list = PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS);
                // The size is read afresh for every element: a hook may have shrunk the list.
                while (frame.position < Py_SIZE(container)) {
                    PyObject *item = is_list ? PyList_GET_ITEM(container, frame.position)
                                             : PyTuple_GET_ITEM(container, frame.position);
                    ++frame.position;
                    if (frame.has_items && !out_.put(','))
                        return 1;
                    frame.has_items = 1;
                    if (!write_value(item))
                        return 1;
                    if (frames_.size() != depth)
                        goto next;
                }
                if (!out_.put(']'))
                    return 1;
            }
            frames_.pop();
            Py_DECREF(container);
        next:;
        }
        return 0;
    }

private:
    /// Writes a scalar completely, or opens a container (its frame is then on top).
    [[gnu::always_inline]] bool write_value(PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyUnicode_Type)
            return write_str_object(value, out_);
        if (value == Py_None)
            return write_literal("null\0\0\0\0", 4, out_);
        if (value == Py_True)
            return write_literal("true\0\0\0\0", 4, out_);
        if (value == Py_False)
            return write_literal("false\0\0\0", 5, out_);
        if (type == &PyLong_Type) {
            if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value)))
                return write_int64(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(value)), out_);
            return write_pylong(value, out_);
        }
        if (type == &PyFloat_Type)
            return write_pyfloat(value, out_);
        if (type == &PyDict_Type)
            return open(value, true);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return open(value, false);
        return write_other(value, type);
    }

    /// Subclasses of the JSON types, then the hook, then the type error.
    bool write_other(PyObject *value, PyTypeObject *type) {
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(value, out_);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return write_pylong(value, out_);
        if (PyType_IsSubtype(type, &PyFloat_Type))
            return write_pyfloat(value, out_);
        if (flags & Py_TPFLAGS_DICT_SUBCLASS)
            return open(value, true);
        if (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS))
            return open(value, false);
        if (hook_)
            return apply_hook(value);
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
        return false;
    }

    bool open(PyObject *container, bool is_object) {
        if (frames_.size() >= max_depth)
            return raise_depth();
        if (!out_.put(is_object ? '{' : '['))
            return false;
        if (!frames_.push(EncodeFrame{container, 0, static_cast<std::uint8_t>(is_object), 0})) {
            PyErr_NoMemory();
            return false;
        }
        Py_INCREF(container);
        return true;
    }

    /// Calls the hook and writes its result by a nested pass without a hook.
    bool apply_hook(PyObject *value) {
        // The hook may drop the value from the graph while it runs.
        Py_INCREF(value);
        PyObject *result = PyObject_CallOneArg(hook_, value);
        Py_DECREF(value);
        if (!result)
            return false;
        if (!results_.push(result)) {
            Py_DECREF(result);
            PyErr_NoMemory();
            return false;
        }
        return encode_value(result, nullptr, out_) == 0;
    }

    bool encode_key(PyObject *key) {
        PyTypeObject *type = Py_TYPE(key);
        if (type == &PyUnicode_Type)
            return write_str_object(key, out_);
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(key, out_);
        if (key == Py_True)
            return write_literal("\"true\"\0\0", 6, out_);
        if (key == Py_False)
            return write_literal("\"false\"\0", 7, out_);
        if (key == Py_None)
            return write_literal("\"null\"\0\0", 6, out_);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return out_.put('"') && write_pylong(key, out_) && out_.put('"');
        if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type))
            return out_.put('"') && write_pyfloat(key, out_) && out_.put('"');
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type->tp_name);
        return false;
    }

    PyObject *hook_;
    OutputBuffer &out_;
    FrameStack<EncodeFrame> frames_;
    FrameStack<PyObject *> results_; ///< owned, released in the order obtained
};

/// Hands the buffer back to the pool (or frees it) when the `dumps` call ends.
struct PooledBuffer {
    OutputBuffer buffer = BufferPool::acquire();
    ~PooledBuffer() { BufferPool::dispose(buffer); }
};

} // namespace

std::size_t find_escape(const char *text, std::size_t length) {
    return find_escape_inline(text, length);
}

bool write_string(const char *text, std::size_t length, OutputBuffer &buffer) {
    if (!buffer.reserve(length + 2))
        return false;
    buffer.data[buffer.len++] = '"';
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = start + find_escape_inline(text + start, length - start);
        std::memcpy(buffer.data + buffer.len, text + start, stop - start);
        buffer.len += stop - start;
        if (stop == length)
            break;
        unsigned char byte = static_cast<unsigned char>(text[stop]);
        bool is_short = escape_classes[byte] == short_escape;
        std::size_t escape_length = is_short ? 2 : 6;
        // Room for this escape, the rest of the text and the closing quote.
        if (!buffer.reserve(escape_length + (length - stop - 1) + 1))
            return false;
        char *out = buffer.data + buffer.len;
        out[0] = '\\';
        if (is_short) {
            out[1] = escape_letters[byte];
        } else {
            std::memcpy(out + 1, "u00", 3);
            out[4] = hex_digits[byte >> 4];
            out[5] = hex_digits[byte & 0xF];
        }
        buffer.len += escape_length;
        start = stop + 1;
    }
    buffer.data[buffer.len++] = '"';
    return true;
}

int encode_value(PyObject *value, PyObject *default_hook, OutputBuffer &buffer) {
    EncodePass pass(default_hook, buffer);
    if (pass.run(value) == 0)
        return 0;
    // Growing the buffer sets no exception of its own.
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return 1;
}

PyObject *dumps(PyObject *obj, PyObject *default_hook) {
    PooledBuffer pooled;
    pooled.buffer.len = 0;
    if (encode_value(obj, default_hook, pooled.buffer) != 0)
        return nullptr;
    return PyBytes_FromStringAndSize(pooled.buffer.data, static_cast<Py_ssize_t>(pooled.buffer.len));
}

} // namespace dv
