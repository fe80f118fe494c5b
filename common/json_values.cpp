// Python objects from the nodes of a parsed JSON document: one walk with a frame stack.
#include "common/json_values.h"

#include <nanobind/nanobind.h>

#include <cstdint>

#include "common/depth_limit.h"
#include "common/frame_stack.h"
#include "common/json_document.h"
#include "common/utf8_str.h"

namespace nb = nanobind;

namespace dv {
namespace {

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
/// set; every container still open is released with the stack. Kept out of line: inlined into the
/// decoder's entry, whose frame holds the short-document block, the loop compiled to more
/// instructions per value.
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

PyObject *json_value(yyjson_val *node) {
    if (!unsafe_yyjson_is_ctn(node))
        return convert_scalar(node);
    if (is_flat(node))
        return build_flat(node, 1);
    return walk(node);
}

} // namespace dv
