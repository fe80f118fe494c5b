// The planned walk of an Encoder's passes: instances written by the ObjectPlan of their exact
// class, whole while their values need no frame, through a frame of their fields after that.
#pragma once

#include <cassert>
#include <cstring>
#include <vector>

#include "common/depth_limit.h"
#include "common/frame_stack.h"
#include "common/lookup.h"
#include "common/step_result.h"
#include "json/encode_pass.h"
#include "json/object_plan.h"

namespace dv {
namespace encoding {

/// Empties the borrowed values of the instance being opened on every way out.
struct BorrowedValues {
    FrameStack<PyObject *> &values;
    void clear() {
        while (!values.empty())
            values.pop();
    }
    ~BorrowedValues() { clear(); }
};

/// Writes the fields of the planned instance on top from where its frame stands, from the
/// values read when it was opened, until a value opens a frame or the object is closed: a
/// hook that changes the instance meanwhile changes nothing of what is written, as when
/// `dumps` writes a dict made of the fields beforehand. False with an exception set.
template <bool with_hook, bool planned>
inline bool EncodePass<with_hook, planned>::write_fields(Cursor &c, EncodeFrame &frame) {
    const std::size_t depth = frames_.size();
    const PlannedFrame planned_frame_now = planned_.frames.top();
    const std::vector<PlanField> &fields = planned_frame_now.plan->fields();
    auto count = static_cast<Py_ssize_t>(fields.size());
    Py_ssize_t position = frame.position;
    std::size_t skip = frame.has_items ? 0 : 1; // the comma before the first member
    while (position < count) {
        const PlanField &field = fields[static_cast<std::size_t>(position)];
        // Owned by the snapshot until the frame is closed; the snapshot moves only when a
        // planned instance is opened, and then this walk has returned.
        PyObject *item = planned_.snapshot[planned_frame_now.base + static_cast<std::size_t>(position)].ptr();
        ++position;
        if (!put_member(c, field, skip))
            return false;
        skip = 0;
        PyTypeObject *type = Py_TYPE(item);
        StepResult scalar = write_scalar(c, item, type);
        if (scalar != StepResult::Ok) [[unlikely]] {
            if (scalar == StepResult::Error || !write_compound(c, item, type))
                return false;
            if (opened_frame(depth, position))
                return true;
            // The values are the snapshot's: nothing to read afresh after a hook.
            python_ran_ = false;
        }
    }
    if (!c.reserve(1))
        return false;
    c.put('}');
    pop_frame();
    return true;
}

/// A value whose exact type has a plan: opens its JSON object (`{}` whole for a plan without
/// fields), or writes the value a wrapper stands for; an instance lacking a planned attribute
/// is written as `dumps` writes it (`write_rest`). The caller reserved `scalar_room`. False
/// with an exception set.
template <bool with_hook, bool planned>
inline bool EncodePass<with_hook, planned>::write_planned(Cursor &c, PyObject *value, const ObjectPlan &plan) {
    if (!plan.writes_value())
        return open_planned(c, value, plan);
    // A wrapper: the value of its one attribute, followed through wrappers of wrappers, is
    // written in its place. `value` is held by the caller, each value after it by `inner`: no
    // Python code runs until the last one is written. A chain longer than the nesting limit
    // (a wrapper that holds itself) fails as too deep a document would.
    nb::object inner;
    const ObjectPlan *current = &plan;
    for (std::size_t hops = 0; current && current->writes_value(); ++hops) {
        if (hops == max_depth) {
            raise_depth();
            return false;
        }
        FieldValue next;
        Lookup found = current->read_value(value, next);
        if (found == Lookup::Error)
            return false;
        if (found == Lookup::Missing) {
            // Absent: this wrapper is written by the rules that `dumps` has for it.
            current = nullptr;
            break;
        }
        inner = nb::borrow(value_ptr(next));
        value = value_ptr(next);
        current = plans_->find(Py_TYPE(value));
    }
    // The value by the dispatch, without calling back into it (the cursor stays local).
    const std::size_t depth = frames_.size();
    PyTypeObject *type = Py_TYPE(value);
    StepResult scalar = write_scalar(c, value, type);
    if (scalar != StepResult::Fallback)
        return scalar == StepResult::Ok;
    bool written;
    if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type)
        written = open(c, value, type == &PyDict_Type);
    else if (current)
        written = open_planned(c, value, *current);
    else
        written = write_rest(c, value, type);
    // The container just opened may be held by nothing but `inner`: the pass holds it (and
    // every frame below, as before a hook) until its frame is closed.
    return written && (frames_.size() == depth || hold_open_containers());
}

/// Writes `,"key":` of `field`, without its comma when `skip` is 1, and leaves `scalar_room`
/// for its value: the bytes written, or 0 with MemoryError set.
template <bool with_hook, bool planned>
inline std::size_t EncodePass<with_hook, planned>::put_member(Cursor &c, const PlanField &field, std::size_t skip) {
    std::size_t length = field.member_length - skip;
    const char *text = field.member.data() + skip;
    if (length <= member_block) [[likely]] {
        // One fixed-size copy instead of a call: the text is padded for it.
        if (!c.reserve(member_block + scalar_room))
            return 0;
        std::memcpy(c.pos, text, member_block);
    } else {
        if (!c.reserve(length + scalar_room))
            return 0;
        std::memcpy(c.pos, text, length);
    }
    c.pos += length;
    return length;
}

/// Reads the fields of a planned instance and writes its object: whole while its values are
/// plain scalars, then through its frame from the first value that is not. When one is absent,
/// the instance is written as `dumps` writes it: a subclass of a JSON type (a named tuple) from
/// its own storage, anything else by the hook. The caller reserved `scalar_room`. False with
/// an exception set.
///
/// The values are found, borrowed, before anything is written, so that an absent attribute
/// is found before the object's text has begun. Scalars, standard values and wrappers of
/// them (`write_in_place`) are written on the spot, as no Python code runs until a value
/// needs more: a page of instances then costs no frame, reference or
/// return to the main loop per instance (1000 instances of 4 fields: 31 ns each before, like
/// 20 instances' each, where msgspec's Structs take 28).
template <bool with_hook, bool planned>
inline bool EncodePass<with_hook, planned>::open_planned(Cursor &c, PyObject *value, const ObjectPlan &plan) {
    FrameStack<PyObject *> &values = planned_.values;
    assert(values.empty()); // an instance's values are given up before another is opened
#ifdef Py_GIL_DISABLED
    // Held until the instance is written or its frame holds its values: no other thread changes
    // it meanwhile, and what is written on the spot needs no reference. Everything written under
    // it runs no Python code and takes no other critical section (`write_in_place`).
    InstanceLock lock(value);
    if (lock.failed())
        return false;
#endif
    BorrowedValues release{values};
    // Before the nesting limit: an instance written as `dumps` writes it counts as `dumps`
    // counts it.
    StepResult read = plan.read_fields(value, values);
    if (read != StepResult::Ok) {
        release.clear();
#ifdef Py_GIL_DISABLED
        lock.release(); // the hook may run
#endif
        return read == StepResult::Fallback && write_rest(c, value, Py_TYPE(value));
    }
    if (frames_.size() >= max_depth) {
        raise_depth();
        return false;
    }
    const std::vector<PlanField> &fields = plan.fields();
    if (fields.empty()) {
        c.append("{}", 2);
        return true;
    }
    c.put('{');
    for (std::size_t position = 0; position < fields.size(); ++position) {
        std::size_t length = put_member(c, fields[position], position == 0);
        if (!length)
            return false;
        PyObject *item = values[position];
        StepResult scalar = write_scalar(c, item, Py_TYPE(item));
        if (scalar == StepResult::Fallback)
            scalar = write_in_place(c, item, Py_TYPE(item));
        if (scalar == StepResult::Ok) [[likely]]
            continue;
        if (scalar == StepResult::Error)
            return false;
        // The frame writes this member again, its key included.
        c.pos -= length;
        return open_fields(value, plan, position);
    }
    if (!c.reserve(1))
        return false;
    c.put('}');
    return true;
}

/// A value of an instance being written whole that is no plain scalar: a standard value
/// written in place of `standard_default`, or a wrapper whose value is a plain scalar or such
/// a standard value (a foreign key whose row was not loaded), written on the spot, as neither
/// runs Python code; declines every other value, which the instance's frame then writes by the
/// dispatch. The caller reserved `scalar_room`.
/// Python errors declined: none (it declines on the value's type alone).
template <bool with_hook, bool planned>
inline StepResult EncodePass<with_hook, planned>::write_in_place(Cursor &c, PyObject *value, PyTypeObject *type) {
    // A plan comes before the standard values, as in the dispatch.
    const ObjectPlan *plan = plans_->find(type);
    if (!plan)
        return write_standard_in_place(c, value, type);
#ifdef Py_GIL_DISABLED
    // Where the GIL is off this runs under the instance's sections: a wrapper's own sections
    // would suspend them. Its frame writes it.
    return StepResult::Fallback;
#else
    if (!plan->writes_value())
        return StepResult::Fallback;
    // Held by the wrapper as well: giving it up frees nothing.
    FieldValue found_value;
    Lookup found = plan->read_value(value, found_value);
    if (found != Lookup::Found) // absent: its frame writes the wrapper as `dumps` would
        return found == Lookup::Error ? StepResult::Error : StepResult::Fallback;
    nb::object inner = nb::borrow(value_ptr(found_value));
    PyTypeObject *inner_type = Py_TYPE(inner.ptr());
    StepResult written = write_scalar(c, inner.ptr(), inner_type);
    if (written != StepResult::Fallback || plans_->find(inner_type))
        return written;
    return write_standard_in_place(c, inner.ptr(), inner_type);
#endif
}

/// `write_standard` when the hook is `standard_default`; declines otherwise.
/// Python errors declined: none (it declines on the value alone).
template <bool with_hook, bool planned>
inline StepResult EncodePass<with_hook, planned>::write_standard_in_place(Cursor &c, PyObject *value, PyTypeObject *type) {
#ifdef Py_GIL_DISABLED
    // A Decimal's text is made by its own `str()`, which reads the thread's context, and a UUID's
    // is read under its own section: out of the instance's sections, by its frame.
    if (type == native_decimal_type() || standard_text_locks(type))
        return StepResult::Fallback;
#endif
    if (with_hook && standard_hook_)
        return write_standard(c, value, type);
    return StepResult::Fallback;
}

/// Opens the frame of a planned instance whose object is written up to the field at
/// `position`, after taking a reference to each of its values (`planned_.values`): from here
/// on Python code may run (a hook for one of them) before the others are written. False with
/// MemoryError set.
template <bool with_hook, bool planned>
inline bool EncodePass<with_hook, planned>::open_fields(PyObject *value, const ObjectPlan &plan, std::size_t position) {
    FrameStack<nb::object> &snapshot = planned_.snapshot;
    std::size_t base = snapshot.size();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!snapshot.push(nb::borrow(planned_.values[i]))) {
            while (snapshot.size() > base)
                snapshot.pop();
            return false;
        }
    }
    if (!planned_.frames.push(PlannedFrame{&plan, base})) {
        while (snapshot.size() > base)
            snapshot.pop();
        return false;
    }
    if (!push_frame(EncodeFrame::fields_at(value, static_cast<Py_ssize_t>(position)))) {
        pop_planned();
        return false;
    }
    return true;
}

/// Gives up the snapshot of the planned instance on top.
template <bool with_hook, bool planned>
inline void EncodePass<with_hook, planned>::pop_planned() {
    std::size_t base = planned_.frames.top().base;
    while (planned_.snapshot.size() > base)
        planned_.snapshot.pop();
    planned_.frames.pop();
}

} // namespace encoding
} // namespace dv
