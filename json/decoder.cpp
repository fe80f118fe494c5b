// JSON text to Python objects: one yyjson parse, then one walk of its document with a frame stack.
#include "json/decoder.h"

#include <yyjson.h>

#include <cstdint>
#include <cstring>

#include "json/frame_stack.h"

namespace dv {
namespace {

constexpr std::size_t max_depth = 1024;
constexpr std::size_t max_raw_number = 1023;

/// One array or object still being filled.
struct DecodeFrame {
    PyObject *container; ///< owned until handed to the parent (or returned)
    yyjson_val *node;
    yyjson_obj_iter obj;
    yyjson_arr_iter arr;
    std::uint8_t is_object;
    const char *key_ptr; ///< key in the parent object; null when the parent is an array or none
    std::size_t key_len;
};

using DecodeStack = FrameStack<DecodeFrame>;

/// Frees the yyjson document on every way out of a decode.
struct DocumentOwner {
    yyjson_doc *doc;
    ~DocumentOwner() { yyjson_doc_free(doc); }
};

bool is_ascii(const char *text, std::size_t length) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t i = 0;
    std::uint64_t seen = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        seen |= word;
    }
    for (; i < length; ++i)
        seen |= static_cast<unsigned char>(text[i]);
    return (seen & high_bits) == 0;
}

/// A str from UTF-8 bytes. ASCII text (keys and most strings) is copied straight into a new
/// compact str, which is what the strict UTF-8 decoder would build for it.
PyObject *make_str(const char *text, std::size_t length) {
    if (is_ascii(text, length)) {
        PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (str && length)
            std::memcpy(PyUnicode_DATA(str), text, length);
        return str;
    }
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "strict");
}

/// A number that fits neither 64-bit integer type nor a finite double, kept as text by yyjson:
/// an exact int, or else a float (infinity for an overflowing real).
PyObject *convert_raw_number(const char *text, std::size_t length) {
    if (length == 0 || length > max_raw_number) {
        PyErr_SetString(PyExc_ValueError, "number too long to decode");
        return nullptr;
    }
    char digits[max_raw_number + 1];
    std::memcpy(digits, text, length);
    digits[length] = '\0';
    if (PyObject *integer = PyLong_FromString(digits, nullptr, 10))
        return integer;
    PyErr_Clear();
    PyObject *str = PyUnicode_FromStringAndSize(digits, static_cast<Py_ssize_t>(length));
    if (!str)
        return nullptr;
    PyObject *real = PyFloat_FromString(str);
    Py_DECREF(str);
    return real;
}

/// Converts one non-container node. Returns a new reference, or null with an exception set.
PyObject *convert_scalar(yyjson_val *node) {
    switch (yyjson_get_tag(node)) {
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC:
        return make_str(yyjson_get_str(node), yyjson_get_len(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT:
        return PyLong_FromUnsignedLongLong(yyjson_get_uint(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT:
        return PyLong_FromLongLong(yyjson_get_sint(node));
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL:
        return PyFloat_FromDouble(yyjson_get_real(node));
    case YYJSON_TYPE_NULL | YYJSON_SUBTYPE_NONE:
        Py_RETURN_NONE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE:
        Py_RETURN_TRUE;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE:
        Py_RETURN_FALSE;
    case YYJSON_TYPE_RAW | YYJSON_SUBTYPE_NONE:
        return convert_raw_number(yyjson_get_raw(node), yyjson_get_len(node));
    default:
        PyErr_SetString(PyExc_ValueError, "unsupported JSON value");
        return nullptr;
    }
}

/// Opens a frame for an array or object node. Arrays are created with their final length and
/// filled by index; a list is only handed out once every slot is set.
bool push_frame(DecodeStack &stack, yyjson_val *node, const char *key_ptr, std::size_t key_len) {
    if (stack.size() >= max_depth) {
        PyErr_SetString(PyExc_ValueError, "Maximum JSON nesting depth exceeded");
        return false;
    }
    DecodeFrame frame;
    frame.node = node;
    frame.key_ptr = key_ptr;
    frame.key_len = key_len;
    frame.is_object = yyjson_is_obj(node);
    if (frame.is_object) {
        frame.container = PyDict_New();
        yyjson_obj_iter_init(node, &frame.obj);
    } else {
        frame.container = PyList_New(static_cast<Py_ssize_t>(yyjson_arr_size(node)));
        yyjson_arr_iter_init(node, &frame.arr);
    }
    if (!frame.container)
        return false;
    if (!stack.push(frame)) {
        Py_DECREF(frame.container);
        PyErr_NoMemory();
        return false;
    }
    return true;
}

/// Stores a finished child in the top frame's container and releases the decoder's reference to
/// it, also on failure.
bool store(DecodeFrame &frame, const char *key_ptr, std::size_t key_len, PyObject *value) {
    if (!frame.is_object) {
        // The array cursor has already moved past the child.
        PyList_SET_ITEM(frame.container, static_cast<Py_ssize_t>(frame.arr.idx - 1), value);
        return true;
    }
    PyObject *key = make_str(key_ptr, key_len);
    if (!key) {
        Py_DECREF(value);
        return false;
    }
    int status = PyDict_SetItem(frame.container, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return status == 0;
}

/// Walks a container root without recursion. Returns a new reference, or null with an exception
/// set after releasing every container still on the stack.
PyObject *walk(yyjson_val *root) {
    DecodeStack stack;
    if (push_frame(stack, root, nullptr, 0)) {
        for (;;) {
            DecodeFrame *top = &stack.top();
            yyjson_val *child = nullptr;
            const char *key_ptr = nullptr;
            std::size_t key_len = 0;
            // Scalars are stored at once; the first container child opens a frame and the loop
            // comes back to this frame when that child is finished.
            if (top->is_object) {
                while (yyjson_val *key = yyjson_obj_iter_next(&top->obj)) {
                    yyjson_val *val = yyjson_obj_iter_get_val(key);
                    key_ptr = yyjson_get_str(key);
                    key_len = yyjson_get_len(key);
                    if (yyjson_is_ctn(val)) {
                        child = val;
                        break;
                    }
                    PyObject *value = convert_scalar(val);
                    if (!value || !store(*top, key_ptr, key_len, value))
                        goto failure;
                }
            } else {
                while (yyjson_val *val = yyjson_arr_iter_next(&top->arr)) {
                    if (yyjson_is_ctn(val)) {
                        child = val;
                        key_ptr = nullptr;
                        key_len = 0;
                        break;
                    }
                    PyObject *value = convert_scalar(val);
                    if (!value)
                        goto failure;
                    PyList_SET_ITEM(top->container, static_cast<Py_ssize_t>(top->arr.idx - 1), value);
                }
            }
            if (child) {
                if (!push_frame(stack, child, key_ptr, key_len))
                    goto failure;
                continue;
            }
            // The top container is finished: hand it to its parent, or return it.
            PyObject *done = top->container;
            key_ptr = top->key_ptr;
            key_len = top->key_len;
            stack.pop();
            if (stack.empty())
                return done;
            if (!store(stack.top(), key_ptr, key_len, done))
                goto failure;
        }
    }
failure:
    // No container on the stack is stored in a parent yet, so each is freed whole.
    for (std::size_t i = 0; i < stack.size(); ++i)
        Py_DECREF(stack[i].container);
    return nullptr;
}

} // namespace

PyObject *decode_json(const char *data, std::size_t length) {
    if (length == 0) {
        PyErr_SetString(PyExc_ValueError, "Expecting value: empty input");
        return nullptr;
    }
    yyjson_read_err err;
    // Without the in-situ flag yyjson reads the text and never writes it.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(data), length, YYJSON_READ_BIGNUM_AS_RAW,
                                       nullptr, &err);
    if (!doc) {
        PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)", err.msg, err.pos + 1,
                     err.pos);
        return nullptr;
    }
    DocumentOwner owner{doc};
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        PyErr_SetString(PyExc_ValueError, "Expecting value");
        return nullptr;
    }
    if (!yyjson_is_ctn(root))
        return convert_scalar(root);
    return walk(root);
}

} // namespace dv
