// JSON text to Python objects: one yyjson parse, then one walk of its document with a frame stack.
#include "json/decoder.h"

#include <nanobind/nanobind.h>
#include <yyjson.h>

#include <cstdint>
#include <cstring>

#include "json/depth_limit.h"
#include "json/frame_stack.h"
#include "json/utf8_str.h"

namespace nb = nanobind;

namespace dv {
namespace {

constexpr std::size_t max_raw_number = 1023;

/// One array or object still being filled. Its children are read straight from yyjson's value
/// array, which holds them in document order: a scalar takes one slot and a container spans
/// `unsafe_yyjson_get_next` slots, so `next` alone walks the members without an iterator.
struct DecodeFrame {
    nb::object container;  ///< released with the frame unless handed to the parent (or returned)
    yyjson_val *next;      ///< next element, or next key of an object (its value follows it)
    std::size_t remaining; ///< elements or members not yet read
    std::size_t index;     ///< list slot of the next element
    const char *key_ptr;   ///< key in the parent object; null when the parent is an array or none
    std::size_t key_len;
    std::uint8_t is_object;
};

using DecodeStack = FrameStack<DecodeFrame>;

/// Bump allocation over a block on the call stack, for the document of a short input: yyjson
/// takes the text's copy, then the value array, and grows the value array last, so it grows in
/// place; nothing is freed before the whole block goes.
struct StackPool {
    static constexpr std::size_t size = 4096;
    static constexpr std::size_t align = 16;

    alignas(align) unsigned char block[size];
    std::size_t used = 0;

    static std::size_t round_up(std::size_t n) { return (n + align - 1) & ~(align - 1); }

    static void *allocate(void *ctx, std::size_t n) {
        auto *pool = static_cast<StackPool *>(ctx);
        n = round_up(n);
        if (n > size - pool->used)
            return nullptr;
        void *p = pool->block + pool->used;
        pool->used += n;
        return p;
    }
    static void *reallocate(void *ctx, void *ptr, std::size_t old_n, std::size_t n) {
        auto *pool = static_cast<StackPool *>(ctx);
        auto *start = static_cast<unsigned char *>(ptr);
        if (start + round_up(old_n) == pool->block + pool->used) {
            std::size_t offset = static_cast<std::size_t>(start - pool->block);
            if (round_up(n) > size - offset)
                return nullptr;
            pool->used = offset + round_up(n);
            return ptr;
        }
        void *moved = allocate(ctx, n);
        if (moved)
            std::memcpy(moved, ptr, old_n < n ? old_n : n);
        return moved;
    }
    static void release(void *, void *) {}
};

/// yyjson's parse of one input and the memory it lives in, released on every way out of a
/// decode. A short input is read into a block on the call stack, sized for its worst case: no
/// heap call and nothing to free. Longer inputs (and, as a safety net, any short one the block
/// turns out too small for) use yyjson's default allocator, which grows the value array as the
/// parse goes and so holds only what the document needs.
class ParsedDocument {
public:
    ParsedDocument(const char *data, std::size_t length) {
        std::size_t worst = yyjson_read_max_memory_usage(length, YYJSON_READ_BIGNUM_AS_RAW);
        if (worst != 0 && worst <= StackPool::size) {
            yyjson_alc alc{&StackPool::allocate, &StackPool::reallocate, &StackPool::release, &pool_};
            doc_ = read(data, length, &alc);
            if (doc_ || err_.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
                pooled_ = true;
                return;
            }
        }
        doc_ = read(data, length, nullptr);
    }
    ParsedDocument(const ParsedDocument &) = delete;
    ParsedDocument &operator=(const ParsedDocument &) = delete;
    ~ParsedDocument() {
        if (!pooled_)
            yyjson_doc_free(doc_);
    }

    /// The document, or null when yyjson refused the text (see `error`).
    yyjson_doc *doc() const { return doc_; }
    const yyjson_read_err &error() const { return err_; }

private:
    yyjson_doc *read(const char *data, std::size_t length, const yyjson_alc *alc) {
        // Without the in-situ flag yyjson reads the text and never writes it.
        return yyjson_read_opts(const_cast<char *>(data), length, YYJSON_READ_BIGNUM_AS_RAW, alc, &err_);
    }

    StackPool pool_;
    bool pooled_ = false;
    yyjson_doc *doc_;
    yyjson_read_err err_;
};

/// A number that fits neither 64-bit integer type nor a finite double, kept as text by yyjson:
/// an exact int, or else a float (infinity for an overflowing real).
[[gnu::noinline]] PyObject *convert_raw_number(const char *text, std::size_t length) {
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
    nb::object str = nb::steal(PyUnicode_FromStringAndSize(digits, static_cast<Py_ssize_t>(length)));
    if (!str)
        return nullptr;
    return PyFloat_FromString(str.ptr());
}

/// Converts one non-container node. Returns a new reference, or null with an exception set.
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

/// Opens a frame for an array or object node. Arrays are created with their final length and
/// filled by index; a list is only handed out once every slot is set. False with an exception set.
bool push_frame(DecodeStack &stack, yyjson_val *node, const char *key_ptr, std::size_t key_len) {
    if (stack.size() >= max_depth) {
        raise_depth();
        return false;
    }
    DecodeFrame frame;
    frame.next = unsafe_yyjson_get_first(node);
    frame.remaining = unsafe_yyjson_get_len(node);
    frame.index = 0;
    frame.key_ptr = key_ptr;
    frame.key_len = key_len;
    frame.is_object = unsafe_yyjson_is_obj(node);
    frame.container = nb::steal(frame.is_object ? PyDict_New() : PyList_New(static_cast<Py_ssize_t>(frame.remaining)));
    if (!frame.container)
        return false;
    // Until its last slot is filled the list holds NULLs, and any allocation may run the collector
    // and its callbacks: out of the collector's sight, no Python code can reach it half-filled.
    // Released half-filled, a list skips its empty slots.
    if (!frame.is_object)
        PyObject_GC_UnTrack(frame.container.ptr());
    return stack.push(std::move(frame));
}

/// Stores `value` under the key node's text in `dict`; false with an exception set.
bool store_member(PyObject *dict, const char *key_ptr, std::size_t key_len, nb::object value) {
    nb::object key = nb::steal(str_from_utf8(key_ptr, key_len));
    return key && PyDict_SetItem(dict, key.ptr(), value.ptr()) == 0;
}

/// Whether every member of a container node is a scalar or an empty container, which take one
/// slot each of the value array that holds a container's members after it.
inline bool is_flat(yyjson_val *node) {
    auto slots = static_cast<std::size_t>(unsafe_yyjson_get_next(node) - node) - 1;
    std::size_t members = unsafe_yyjson_get_len(node);
    return slots == (unsafe_yyjson_is_obj(node) ? 2 * members : members);
}

/// Converts a member of a flat container: a scalar, or an empty container one level below it.
inline PyObject *convert_flat_member(yyjson_val *node, std::size_t open_levels) {
    if (!unsafe_yyjson_is_ctn(node)) [[likely]]
        return convert_scalar(node);
    if (open_levels >= max_depth) {
        raise_depth();
        return nullptr;
    }
    return unsafe_yyjson_is_obj(node) ? PyDict_New() : PyList_New(0);
}

/// Builds a flat container whole, without a frame. `open_levels` counts the containers open
/// once this one is, itself included. A new reference, or null with an exception set.
PyObject *build_flat(yyjson_val *node, std::size_t open_levels) {
    std::size_t members = unsafe_yyjson_get_len(node);
    yyjson_val *member = unsafe_yyjson_get_first(node);
    if (unsafe_yyjson_is_obj(node)) {
        nb::object dict = nb::steal(PyDict_New());
        if (!dict)
            return nullptr;
        for (std::size_t i = 0; i < members; ++i, member += 2) {
            PyObject *value = convert_flat_member(member + 1, open_levels);
            if (!value || !store_member(dict.ptr(), unsafe_yyjson_get_str(member), unsafe_yyjson_get_len(member),
                                        nb::steal(value)))
                return nullptr;
        }
        return dict.release().ptr();
    }
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(members)));
    if (!list)
        return nullptr;
    // Out of the collector's sight until every slot is filled, as in the walk.
    PyObject_GC_UnTrack(list.ptr());
    for (std::size_t i = 0; i < members; ++i, ++member) {
        PyObject *item = convert_flat_member(member, open_levels);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    PyObject_GC_Track(list.ptr());
    return list.release().ptr();
}

/// A member met by the walk: a scalar or a flat container, converted on the spot for the caller
/// to store; or a container that needs a frame of its own, left in `child` (null returned).
/// Null with `child` unset is a failure, with an exception set.
inline PyObject *convert_in_walk(yyjson_val *node, const DecodeStack &stack, yyjson_val *&child) {
    if (!unsafe_yyjson_is_ctn(node))
        return convert_scalar(node);
    if (!is_flat(node)) {
        child = node;
        return nullptr;
    }
    if (stack.size() >= max_depth) {
        raise_depth();
        return nullptr;
    }
    return build_flat(node, stack.size() + 1);
}

/// Walks a container root without recursion. Returns a new reference, or null with an exception
/// set; every container still open is released with the stack. Kept out of the caller, whose frame
/// holds the short-document block: inlined there, the loop compiled to more instructions per value.
[[gnu::noinline]] PyObject *walk(yyjson_val *root) {
    DecodeStack stack;
    if (!push_frame(stack, root, nullptr, 0))
        return nullptr;
    for (;;) {
        DecodeFrame *top = &stack.top();
        yyjson_val *child = nullptr;
        const char *key_ptr = nullptr;
        std::size_t key_len = 0;
        // Scalars are stored at once; the first container child opens a frame and the loop
        // comes back to this frame when that child is finished.
        if (top->is_object) {
            PyObject *dict = top->container.ptr();
            while (top->remaining) {
                yyjson_val *key = top->next;
                yyjson_val *val = key + 1;
                --top->remaining;
                top->next = unsafe_yyjson_get_next(val);
                key_ptr = unsafe_yyjson_get_str(key);
                key_len = unsafe_yyjson_get_len(key);
                PyObject *value = convert_in_walk(val, stack, child);
                if (child)
                    break;
                if (!value || !store_member(dict, key_ptr, key_len, nb::steal(value)))
                    return nullptr;
            }
        } else {
            PyObject *list = top->container.ptr();
            while (top->remaining) {
                yyjson_val *val = top->next;
                --top->remaining;
                top->next = unsafe_yyjson_get_next(val);
                PyObject *value = convert_in_walk(val, stack, child);
                if (child)
                    break;
                if (!value)
                    return nullptr;
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(top->index++), value);
            }
        }
        if (child) {
            if (!push_frame(stack, child, key_ptr, key_len))
                return nullptr;
            continue;
        }
        // The top container is finished: hand it to its parent, or return it.
        nb::object done = std::move(top->container);
        if (!top->is_object)
            PyObject_GC_Track(done.ptr());
        key_ptr = top->key_ptr;
        key_len = top->key_len;
        stack.pop();
        if (stack.empty())
            return done.release().ptr();
        DecodeFrame &parent = stack.top();
        if (parent.is_object) {
            if (!store_member(parent.container.ptr(), key_ptr, key_len, std::move(done)))
                return nullptr;
        } else {
            PyList_SET_ITEM(parent.container.ptr(), static_cast<Py_ssize_t>(parent.index++), done.release().ptr());
        }
    }
}

} // namespace

PyObject *decode_json(const char *data, std::size_t length) {
    if (length == 0) {
        PyErr_SetString(PyExc_ValueError, "Expecting value: empty input");
        return nullptr;
    }
    // An empty object, array or string is a whole body of its own often enough (a POST without
    // fields) that it skips setting up a parse: the same value the parse would give.
    if (length == 2) {
        if (data[0] == '{' && data[1] == '}')
            return PyDict_New();
        if (data[0] == '[' && data[1] == ']')
            return PyList_New(0);
        if (data[0] == '"' && data[1] == '"')
            return PyUnicode_New(0, 0);
    }
    ParsedDocument parsed(data, length);
    yyjson_doc *doc = parsed.doc();
    if (!doc) {
        const yyjson_read_err &err = parsed.error();
        PyErr_Format(PyExc_ValueError, "%s: line 1 column %zu (char %zu)", err.msg, err.pos + 1,
                     err.pos);
        return nullptr;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) {
        PyErr_SetString(PyExc_ValueError, "Expecting value");
        return nullptr;
    }
    if (!yyjson_is_ctn(root))
        return convert_scalar(root);
    if (is_flat(root))
        return build_flat(root, 1);
    return walk(root);
}

} // namespace dv
