// The frames of the encoding pass, and the room it reserves before each value.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "json/number_format.h"
#include "json/object_plan.h"
#include "json/string_escape.h"

namespace dv {
namespace encoding {

/// Members of a dict frame left to write when Python code may have changed the dict: the walk
/// then goes on until `PyDict_Next` reports the end.
constexpr Py_ssize_t unknown_remaining = PY_SSIZE_T_MAX;

/// One JSON object or array that is open. Its parent (or the caller, for the outermost one)
/// keeps the container alive while no Python code runs; before the `default` hook runs, the pass
/// takes a reference to every open container (see `EncodePass::held_`), so that a hook dropping
/// one from the graph cannot free it under the encoder.
struct EncodeFrame {
    /// What a frame walks: a list or tuple, a dict, or a planned instance's fields (written as a
    /// JSON object from the values read when it was opened; see `EncodePass::PlannedState`).
    enum class Kind : std::uint8_t { Array, Dict, Planned };

    PyObject *container;
    Py_ssize_t position; ///< the dict's cursor, the next element's index, or the next field's
    Py_ssize_t remaining; ///< members of a dict not yet written, or `unknown_remaining`
    Kind kind;
    std::uint8_t has_items; ///< 1 once a member or element is written: the next one takes a comma

    /// A dict whose `{` is written and none of whose `size` members is.
    static EncodeFrame dict(PyObject *dict, Py_ssize_t size) { return {dict, 0, size, Kind::Dict, 0}; }
    /// A list or tuple written up to the element at `position`.
    static EncodeFrame array_at(PyObject *array, Py_ssize_t position, bool has_items) {
        return {array, position, 0, Kind::Array, static_cast<std::uint8_t>(has_items)};
    }
    /// A planned instance whose object is written up to the field at `position`.
    static EncodeFrame fields_at(PyObject *instance, Py_ssize_t position) {
        return {instance, position, 0, Kind::Planned, static_cast<std::uint8_t>(position != 0)};
    }
};

/// Where the GIL is off, the critical section of the list or dict a walk reads: held while the
/// walk reads its items or members in place, left before anything that may run Python code or
/// take another critical section (which could suspend this one), and entered again after, when
/// the walk reads its container afresh. Tuples are immutable and take none. With the GIL it is
/// nothing.
class ContainerSection {
public:
    ContainerSection() = default;
    ContainerSection(const ContainerSection &) = delete;
    ContainerSection &operator=(const ContainerSection &) = delete;
#ifdef Py_GIL_DISABLED
    ~ContainerSection() { leave(); }
    void enter(PyObject *container) {
        if (!PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_TUPLE_SUBCLASS)) {
            PyCriticalSection_Begin(&section_, container);
            held_ = true;
        }
    }
    void leave() {
        if (held_) {
            held_ = false;
            PyCriticalSection_End(&section_);
        }
    }

private:
    PyCriticalSection section_;
    bool held_ = false;
#else
    void enter(PyObject *) {}
    void leave() {}
#endif
};

/// The plan and the first of the values of a planned instance whose frame is open.
struct PlannedFrame {
    const ObjectPlan *plan;
    std::size_t base; ///< index of its first field's value in `EncodePass::PlannedState::snapshot`
};

/// Room reserved before each member or element, before its type is known: a comma and any
/// scalar but a str (a literal, a 64-bit int, a float), or a short text. A key's reservation
/// adds its own length.
constexpr std::size_t scalar_room = 1 + format_scratch;
static_assert(scalar_room >= 1 + short_text_room);

/// An exact int whose value fits its one internal digit: written by `put_compact_long`.
inline bool is_compact_int(PyObject *obj) {
    return Py_IS_TYPE(obj, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj));
}

/// The size of a list or tuple read outside its section: where the GIL is off, a relaxed atomic
/// load, as the list's own writers store it.
inline Py_ssize_t unlocked_size(PyObject *container) {
#ifdef Py_GIL_DISABLED
    return __atomic_load_n(&reinterpret_cast<PyVarObject *>(container)->ob_size, __ATOMIC_RELAXED);
#else
    return Py_SIZE(container);
#endif
}

/// The item array of a list or tuple.
inline PyObject **list_items(PyObject *container, bool is_list) {
    return is_list ? reinterpret_cast<PyListObject *>(container)->ob_item
                   : reinterpret_cast<PyTupleObject *>(container)->ob_item;
}

} // namespace encoding
} // namespace dv
