// The encoding pass: the walk over an explicit frame stack that writes Python objects through the
// one cursor. `dumps` and `Encoder.dumps` each instantiate only their own passes
// (json/encode_whole.h), in their own files: in one file, the four passes together outgrew the
// compiler's inlining budget, and `dumps` of a list of 1000 ints took 10% more instructions. An
// Encoder's passes also take json/planned_walk.h, the walk of planned instances.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/depth_limit.h"
#include "common/frame_stack.h"
#include "common/step_result.h"
#include "json/dict_members.h"
#include "json/encode_frame.h"
#include "json/number_format.h"
#include "json/object_plan.h"
#include "json/standard_values.h"
#include "json/string_escape.h"

namespace dv {

namespace nb = nanobind;

/// What the pass is made of; only `EncodePass` is meant to be used from outside.
namespace encoding {

/// One encoding pass: a loop over an explicit frame stack, plus the objects the hook returned.
/// Whatever it still owns is released when it ends, on success and on failure alike. Every
/// writer takes the caller's cursor; the pass that writes a hook's result writes through it too.
///
/// A pass with a hook and one without are two types, so that no function is called with the
/// cursor from within its own calls: the compiler then sees that the cursor stays local to
/// `dumps` and keeps it in registers. Handed to a call that could reach back to it, the cursor
/// would be stored and loaded again around every byte written (any byte store may alias it),
/// which cost the dict-heavy documents 8 to 10% of their time.
///
/// A `planned` pass is an Encoder's: an object whose exact type has one of its plans is written by
/// that plan. `dumps` runs the passes without, which have no trace of plans (tested at run time,
/// they cost `dumps` 2 to 3% of its instructions).
template <bool with_hook, bool planned = false>
class EncodePass {
public:
    explicit EncodePass(PyObject *default_hook, const PlanTable *plans = nullptr)
        : hook_(default_hook), standard_hook_(with_hook && is_standard_default(default_hook)), plans_(plans) {}
    EncodePass(const EncodePass &) = delete;
    EncodePass &operator=(const EncodePass &) = delete;

    /// Writes `value` whole at the cursor: true, or false with an exception set. Inlined into
    /// `dumps`, whose local cursor then stays in registers, and into `apply_hook`, whose nested
    /// pass writes through the outer one's cursor.
    [[gnu::always_inline]] bool write_whole(Cursor &c, PyObject *value) {
        if (!c.reserve(scalar_room) || !write_value(c, value))
            return false;
        while (!frames_.empty()) {
            // Write the members of the innermost open container until one of them opens a
            // container of its own (the loop then goes on with that one) or none is left (the
            // container's frame is then closed).
            EncodeFrame &frame = frames_.top();
            bool written;
            if constexpr (planned) {
                written = frame.kind == EncodeFrame::Kind::Dict      ? write_members(c, frame)
                          : frame.kind == EncodeFrame::Kind::Planned ? write_fields(c, frame)
                                                                     : write_elements(c, frame);
            } else {
                written = frame.kind == EncodeFrame::Kind::Dict ? write_members(c, frame) : write_elements(c, frame);
            }
            if (!written)
                return false;
        }
        return true;
    }

private:
    /// Writes the members of the dict on top from where its frame stands, until a member opens
    /// a frame or the dict is closed. False with an exception set.
    [[gnu::always_inline]] bool write_members(Cursor &c, EncodeFrame &frame) {
        const std::size_t depth = frames_.size();
        PyObject *container = frame.container;
        PyObject *key;
        PyObject *item;
        Py_ssize_t position = frame.position;
        Py_ssize_t remaining = frame.remaining;
        std::uint8_t has_items = frame.has_items;
        // While no Python code runs the dict keeps its size and its table: the walk reads the
        // table directly and stops after the last member instead of searching for the end. Once
        // Python code may have run, `PyDict_Next` decides both.
        ContainerSection section;
        section.enter(container);
#ifdef Py_GIL_DISABLED
        // Under the dict's section its table is the dict's own, whoever changed it before.
        DictMembers members(container, container);
#else
        DictMembers members(container, remaining == unknown_remaining ? nullptr : container);
#endif
        while (remaining && members.next(position, key, item)) {
            --remaining;
            // Key and item are borrowed: nothing runs Python code before the item is written,
            // or owned when it is handed to the hook.
#ifdef Py_GIL_DISABLED
            // Owned while this member is written, as soon as the dict's section may be left.
            nb::object held_item;
            if (!Py_IS_TYPE(key, &PyUnicode_Type) || !utf8_ready(key)) [[unlikely]] {
                nb::object held_key = nb::borrow(key);
                held_item = nb::borrow(item);
                section.leave();
                bool written_key = write_member_key(c, key, has_items);
                section.enter(container);
                python_ran_ = true; // the dict is read afresh after its item
                if (!written_key)
                    return false;
            } else if (!write_member_key(c, key, has_items)) {
                return false;
            }
#else
            if (!write_member_key(c, key, has_items))
                return false;
#endif
            has_items = 1;
            // `write_value` in its two halves, so that the walk looks at its frames only after a
            // value that is not a plain scalar.
            PyTypeObject *type = Py_TYPE(item);
            StepResult scalar = write_scalar(c, item, type);
            if (scalar != StepResult::Ok) [[unlikely]] {
                if (scalar == StepResult::Error)
                    return false;
#ifdef Py_GIL_DISABLED
                // An exact dict only opens its frame, which runs nothing: the section stays.
                const bool leaves = type != &PyDict_Type;
                if (leaves) {
                    if (!held_item)
                        held_item = nb::borrow(item);
                    section.leave();
                }
#endif
                if (!write_compound(c, item, type))
                    return false;
                if (opened_frame(depth, position, remaining))
                    return true;
#ifdef Py_GIL_DISABLED
                if (leaves) {
                    section.enter(container);
                    python_ran_ = true; // other threads may have changed the dict meanwhile
                }
#else
                if (python_ran_) {
                    // The hook ran: it may have replaced the table or changed the size.
                    python_ran_ = false;
                    remaining = unknown_remaining;
                    members = DictMembers(container, nullptr);
                }
#endif
            }
#ifdef Py_GIL_DISABLED
            if (python_ran_) [[unlikely]] {
                // The section was left: the table may have been replaced, the size changed.
                python_ran_ = false;
                remaining = unknown_remaining;
                members = DictMembers(container, container);
            }
#endif
        }
        section.leave();
        if (!c.reserve(1))
            return false;
        c.put('}');
        pop_frame();
        return true;
    }

    /// Writes the elements of the list or tuple on top from where its frame stands, until an
    /// element opens a frame or the container is closed. False with an exception set.
    [[gnu::always_inline]] bool write_elements(Cursor &c, EncodeFrame &frame) {
        const std::size_t depth = frames_.size();
        PyObject *container = frame.container;
        bool is_list = PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS);
        // Items, size and position live in locals: stores into the output could alias the
        // frame. They are read afresh after any Python code ran (a hook may have shrunk the list
        // or moved its items), and where the GIL is off after the list's section was left.
        ContainerSection section;
        section.enter(container);
        PyObject **items = list_items(container, is_list);
        Py_ssize_t size = Py_SIZE(container);
        Py_ssize_t position = frame.position;
        std::size_t comma = frame.has_items;
        while (position < size) {
            PyObject *item = items[position++];
            if (!c.reserve(scalar_room))
                return false;
            // The comma is stored always and kept only after the first element.
            *c.pos = ',';
            c.pos += comma;
            comma = 1;
            PyTypeObject *type = Py_TYPE(item);
            StepResult scalar = write_scalar(c, item, type);
            if (scalar != StepResult::Ok) [[unlikely]] {
#ifdef Py_GIL_DISABLED
                if (scalar == StepResult::Error)
                    return false;
                // An exact dict only opens its frame, which runs nothing: the section stays.
                const bool leaves = type != &PyDict_Type;
                nb::object held_item;
                if (leaves) {
                    held_item = nb::borrow(item);
                    section.leave();
                }
                if (!write_compound(c, item, type))
                    return false;
                if (opened_frame(depth, position))
                    return true;
                if (leaves) {
                    section.enter(container);
                    python_ran_ = true; // other threads may have changed the list meanwhile
                }
#else
                if (scalar == StepResult::Error || !write_compound(c, item, type))
                    return false;
                if (opened_frame(depth, position))
                    return true;
#endif
                if (python_ran_) {
                    python_ran_ = false;
                    items = list_items(container, is_list);
                    size = Py_SIZE(container);
                }
            }
        }
        section.leave();
        if (!c.reserve(1))
            return false;
        c.put(']');
        pop_frame();
        return true;
    }

    /// After a member or element written by `write_compound`: whether it opened a frame (the main
    /// loop then goes on with that one), in which case the frame of the walk that wrote it (at
    /// `depth`; it may have moved when the stack grew) records where that walk resumes: at
    /// `position`, with `remaining` members left (read by dict frames only), its comma due.
    [[gnu::always_inline]] bool opened_frame(std::size_t depth, Py_ssize_t position,
                                             Py_ssize_t remaining = 0) {
        if (frames_.size() == depth)
            return false;
        EncodeFrame &parent = frames_[depth - 1];
        parent.position = position;
        parent.remaining = remaining;
        parent.has_items = 1;
        return true;
    }

    /// Writes a string after the caller reserved length + 2 + `after` bytes; an escaped text goes
    /// on through the string writer, and `after` bytes are reserved again behind it. False with
    /// MemoryError set.
    [[gnu::always_inline]] bool write_string_leaving(Cursor &c, const char *text, std::size_t length,
                                                     std::size_t after) {
        assert(c.room() >= length + 2 + after);
        if (!long_text(length)) [[likely]] {
            std::size_t clean;
            if (char *end = put_clean_string(text, length, c.pos, clean)) [[likely]] {
                c.pos = end;
                return true;
            }
            // Go on from the first escape: the quote and the text before it are in place.
            c.pos += 1 + clean;
            return write_string_rest(text, length, clean, c) && c.reserve(after);
        }
        return write_string(text, length, c) && c.reserve(after);
    }

    /// The dispatch on a value's type: writes a scalar completely (`write_scalar`), or else
    /// opens a container, writes a standard value or hands the value to the rules for other types
    /// and the hook (`write_compound`). The caller reserved `scalar_room`, of which a comma may
    /// have taken one byte since. False with an exception set.
    [[gnu::always_inline]] bool write_value(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        StepResult scalar = write_scalar(c, value, type);
        if (scalar != StepResult::Fallback)
            return scalar == StepResult::Ok;
        return write_compound(c, value, type);
    }

    /// Every value that is not a plain scalar: opens a container (its frame is then on top; an
    /// empty one is written whole), writes a standard value in place of
    /// `standard_default`, or goes on to `write_other`. False with an exception set.
    [[gnu::always_inline]] bool write_compound(Cursor &c, PyObject *value, PyTypeObject *type) {
        if (type == &PyDict_Type)
            return open(c, value, true);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return open(c, value, false);
        if constexpr (planned) {
            if (const ObjectPlan *plan = plans_->find(type))
                return write_planned(c, value, *plan);
        }
        return write_rest(c, value, type);
    }

    /// `write_compound` past the exact containers and the plans: a standard value in place of
    /// `standard_default`, or `write_other`. False with an exception set.
    [[gnu::always_inline]] bool write_rest(Cursor &c, PyObject *value, PyTypeObject *type) {
        if (with_hook && standard_hook_) {
            StepResult standard = write_standard(c, value, type);
            if (standard != StepResult::Fallback)
                return standard == StepResult::Ok;
        }
        return write_other(c, value, type);
    }

    /// Writes a str, a machine-size int, a float or a literal of an exact type completely; for
    /// anything else writes nothing and declines. Runs no Python code. The caller reserved
    /// `scalar_room`, of which a comma may have taken one byte since.
    /// Python errors declined: none (it declines on the value's type alone).
    [[gnu::always_inline]] StepResult write_scalar(Cursor &c, PyObject *value, PyTypeObject *type) {
        assert(c.room() >= format_scratch); // a comma may have taken one
        if (type == &PyUnicode_Type) {
            if (char *end = put_short_text(value, c.pos)) {
                c.pos = end;
                return StepResult::Ok;
            }
#ifdef Py_GIL_DISABLED
            // Made by the rules for other types, out of the container's section.
            if (!utf8_ready(value)) [[unlikely]]
                return StepResult::Fallback;
#endif
            Py_ssize_t length;
            const char *text = utf8_of(value, length);
            if (!text || !c.reserve(static_cast<std::size_t>(length) + 2)
                || !write_string_leaving(c, text, static_cast<std::size_t>(length), 0))
                return StepResult::Error;
            return StepResult::Ok;
        }
        // Numbers before the literals: they come in long runs (arrays of coordinates, of ids).
        if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
            c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(value), c.pos);
            return StepResult::Ok;
        }
        if (type == &PyFloat_Type) {
            char *end = put_double(PyFloat_AS_DOUBLE(value), c.pos);
            if (!end) [[unlikely]] {
                raise_non_finite_float();
                return StepResult::Error;
            }
            c.pos = end;
            return StepResult::Ok;
        }
        // Literals are stored as whole words; only their own bytes are kept.
        if (value == Py_None) {
            std::memcpy(c.pos, "null\0\0\0\0", 8);
            c.pos += 4;
            return StepResult::Ok;
        }
        if (value == Py_True) {
            std::memcpy(c.pos, "true\0\0\0\0", 8);
            c.pos += 4;
            return StepResult::Ok;
        }
        if (value == Py_False) {
            std::memcpy(c.pos, "false\0\0\0", 8);
            c.pos += 5;
            return StepResult::Ok;
        }
        return StepResult::Fallback;
    }

    /// Large ints, subclasses of the JSON types, then the hook, then the type error. False with
    /// an exception set.
    bool write_other(Cursor &c, PyObject *value, PyTypeObject *type) {
        if (type == &PyLong_Type)
            return write_pylong(value, c);
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(value, c);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return write_pylong(value, c);
        if (PyType_IsSubtype(type, &PyFloat_Type))
            return write_pyfloat(value, c);
        // The room an empty container's brackets need.
        if (flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS))
            return c.reserve(2) && open(c, value, (flags & Py_TPFLAGS_DICT_SUBCLASS) != 0);
        if constexpr (with_hook)
            return apply_hook(c, value);
        raise_not_serializable(type);
        return false;
    }

    /// With `standard_default` as the hook: the text it would return, written as a JSON string
    /// without calling it, for the values whose text needs no Python code; declines every other
    /// value, which goes on to the ordinary rules and the hook call. None of the types it writes
    /// matches an earlier rule (none is a str, int, float, dict, list or tuple, nor a subclass of
    /// one), so taking them here first keeps the order of the rules.
    /// Python errors declined: none (it declines on the value alone).
    ///
    /// The hook call itself was the cost: a page of 20 records holding two datetimes, a date, a
    /// UUID and a Decimal each took 668k instructions with a hook written in Python (the call,
    /// `isoformat()` or `str()`, the str made and freed), 55k written here (orjson 110k, with
    /// `default=str` for the Decimals). A Decimal still goes through its C `str()`, about 400 of
    /// the roughly 700 instructions it costs.
    [[gnu::noinline]] StepResult write_standard(Cursor &c, PyObject *value, PyTypeObject *type) {
        if (type == native_decimal_type()) {
            // The C slot itself, as str() calls it: it reads the thread's decimal context.
            nb::object text = nb::steal(type->tp_str(value));
            if (!text)
                return StepResult::Error;
            Py_ssize_t length;
            const char *utf8 = utf8_of(text.ptr(), length);
            if (!utf8 || !c.reserve(static_cast<std::size_t>(length) + 2)
                || !write_string_leaving(c, utf8, static_cast<std::size_t>(length), 0))
                return StepResult::Error;
            return StepResult::Ok;
        }
        if (!c.reserve(standard_text_room + 2))
            return StepResult::Error;
        char *end = put_standard_text(value, type, c.pos + 1);
        if (!end)
            return StepResult::Fallback;
        *c.pos = '"';
        *end = '"';
        c.pos = end + 1;
        return StepResult::Ok;
    }

    /// Writes an empty container whole; otherwise writes the opening bracket, and for a dict
    /// pushes its frame, for a list or tuple writes what it can without one. The caller reserved
    /// two bytes. False with an exception set.
    [[gnu::always_inline]] bool open(Cursor &c, PyObject *container, bool is_object) {
        if (frames_.size() >= max_depth) {
            raise_depth();
            return false;
        }
        if (is_object) {
            if (PyDict_GET_SIZE(container) == 0) {
                c.append("{}", 2);
                return true;
            }
            c.put('{');
            return push_frame(EncodeFrame::dict(container, PyDict_GET_SIZE(container)));
        }
        if (unlocked_size(container) == 0) {
            c.append("[]", 2);
            return true;
        }
        c.put('[');
        return write_list_items(c, container);
    }

    /// Writes the elements of an open list or tuple on the spot while they need no frame, then
    /// its closing bracket; at the first element that does, pushes the frame at that element
    /// (the main loop goes on from there). False with an exception set. Out of line: inlined
    /// into every caller it costs the main loop more than the call.
    [[gnu::noinline]] bool write_list_items(Cursor &c, PyObject *container) {
        ContainerSection section;
        section.enter(container);
        Py_ssize_t size = Py_SIZE(container);
        PyObject **items = list_items(container, PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS));
        for (Py_ssize_t position = 0; position < size; ++position) {
            if (!c.reserve(scalar_room))
                return false;
            std::size_t comma = position != 0;
            *c.pos = ',';
            c.pos += comma;
            PyObject *item = items[position];
            // Runs of short texts (names, tags, codes) first, while none needs an escape; then
            // ints, as arrays of ids and counts are long runs of them.
            if (char *end = put_short_text(item, c.pos)) {
                c.pos = end;
                while (position + 1 < size && c.room() >= 1 + short_text_room
                       && (end = put_short_text(items[position + 1], c.pos + 1))) {
                    *c.pos = ',';
                    c.pos = end;
                    ++position;
                }
                continue;
            }
            if (is_compact_int(item)) {
                c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(item), c.pos);
                // The rest of the run in a tighter loop: a comma, a sign and 10 digits at most each.
                while (position + 1 < size && c.room() >= 12 && is_compact_int(items[position + 1])) {
                    *c.pos++ = ',';
                    c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(items[++position]), c.pos);
                }
                continue;
            }
            StepResult written = write_member_of_whole(c, item);
            if (written != StepResult::Ok) {
                if (written == StepResult::Error)
                    return false;
                // The element is written by the main loop, its comma included.
                c.pos -= comma;
                return push_frame(EncodeFrame::array_at(container, position, comma != 0));
            }
        }
        section.leave();
        if (!c.reserve(1))
            return false;
        c.put(']');
        return true;
    }

    /// `write_scalar`, and an empty exact dict, list or tuple as well: inside a container that
    /// is being written whole, such a value needs no frame either (unless it would pass the
    /// nesting limit, which the main loop then reports). Declines every value that needs a frame
    /// or the other rules.
    /// Python errors declined: none (it declines on the value's type alone).
    [[gnu::always_inline]] StepResult write_member_of_whole(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        StepResult written = write_scalar(c, value, type);
        if (written != StepResult::Fallback || frames_.size() + 1 >= max_depth)
            return written;
        if (type == &PyDict_Type) {
            if (PyDict_GET_SIZE(value) != 0)
                return StepResult::Fallback;
            std::memcpy(c.pos, "{}", 2);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            if (unlocked_size(value) != 0)
                return StepResult::Fallback;
            std::memcpy(c.pos, "[]", 2);
        } else {
            return StepResult::Fallback;
        }
        c.pos += 2;
        return StepResult::Ok;
    }

    /// Opens `frame`; false with MemoryError set. Where the GIL is off the pass takes a reference to
    /// its container at once: another thread may drop it from the graph at any moment.
    [[gnu::always_inline]] bool push_frame(const EncodeFrame &frame) {
#ifdef Py_GIL_DISABLED
        return frames_.push(frame) && hold_open_containers();
#else
        return frames_.push(frame);
#endif
    }

    /// Closes the innermost frame, and gives up the pass's reference to its container if it holds one.
    [[gnu::always_inline]] void pop_frame() {
        if (held_.size() == frames_.size()) [[unlikely]]
            held_.pop();
        if constexpr (planned) {
            if (frames_.top().kind == EncodeFrame::Kind::Planned)
                pop_planned();
        }
        frames_.pop();
    }

    // --- planned instances: an Encoder's passes only, defined in json/planned_walk.h ---------

    /// The walk of a planned instance's frame, as `write_members` is a dict's.
    [[gnu::always_inline]] bool write_fields(Cursor &c, EncodeFrame &frame);
    /// A value whose exact type has a plan: its object, or the value a wrapper stands for.
    bool write_planned(Cursor &c, PyObject *value, const ObjectPlan &plan);
    /// `,"key":` of a field, and room for its value.
    [[gnu::always_inline]] std::size_t put_member(Cursor &c, const PlanField &field, std::size_t skip);
    /// An instance's object, whole while its values need no frame.
    bool open_planned(Cursor &c, PyObject *value, const ObjectPlan &plan);
    /// A value of an instance being written whole that no Python code is needed for.
    StepResult write_in_place(Cursor &c, PyObject *value, PyTypeObject *type);
    /// `write_standard` when the hook is `standard_default`.
    StepResult write_standard_in_place(Cursor &c, PyObject *value, PyTypeObject *type);
    /// The frame of an instance written up to a field.
    bool open_fields(PyObject *value, const ObjectPlan &plan, std::size_t position);
    /// Gives up the snapshot of the planned instance on top.
    void pop_planned();

    /// Takes a reference to the container of every open frame that the pass does not hold yet;
    /// false with MemoryError set.
    bool hold_open_containers() {
        while (held_.size() < frames_.size()) {
            if (!held_.push(nb::borrow(frames_[held_.size()].container)))
                return false;
        }
        return true;
    }

    /// Calls the hook and writes its result by a nested pass without a hook, after marking every
    /// open frame's size unknown (for the walks it resumes) and setting `python_ran_` (for the
    /// walk that called it); false with an exception set.
    [[gnu::noinline]] bool apply_hook(Cursor &c, PyObject *value) {
        // The hook may drop the value or any open container from the graph, and change the
        // containers' sizes, while it runs.
        if (!hold_open_containers())
            return false;
        for (std::size_t i = 0; i < frames_.size(); ++i)
            frames_[i].remaining = unknown_remaining;
        python_ran_ = true;
        nb::object argument = nb::borrow(value);
        nb::object result = nb::steal(PyObject_CallOneArg(hook_, argument.ptr()));
        if (!result)
            return false;
        PyObject *written = result.ptr();
        if (!results_.push(std::move(result)))
            return false;
        EncodePass<false> nested(nullptr);
        return nested.write_whole(c, written);
    }

    /// Writes the comma (after the first member), the key and the colon, and leaves room for the
    /// value (`scalar_room` less a comma): one reservation for all of it when the key is an exact
    /// str. False with an exception set.
    [[gnu::always_inline]] bool write_member_key(Cursor &c, PyObject *key, std::uint8_t has_items) {
        if (Py_TYPE(key) == &PyUnicode_Type) [[likely]] {
            Py_ssize_t length;
            const char *text = utf8_of(key, length);
            if (!text)
                return false;
            auto size = static_cast<std::size_t>(length);
            if (!c.reserve(size + 3 + scalar_room))
                return false;
            *c.pos = ',';
            c.pos += has_items;
            char *end;
            if (is_short_ascii(key, size) && (end = put_short_ascii(text, size, c.pos)))
                c.pos = end;
            else if (!write_string_leaving(c, text, size, scalar_room))
                return false;
        } else {
            if (!c.reserve(1))
                return false;
            *c.pos = ',';
            c.pos += has_items;
            if (!encode_key(c, key) || !c.reserve(1 + scalar_room))
                return false;
        }
        c.put(':');
        return true;
    }

    /// Any key but an exact str; false with an exception set.
    bool encode_key(Cursor &c, PyObject *key) {
        PyTypeObject *type = Py_TYPE(key);
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(key, c);
        if (key == Py_True)
            return c.write("\"true\"", 6);
        if (key == Py_False)
            return c.write("\"false\"", 7);
        if (key == Py_None)
            return c.write("\"null\"", 6);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return c.write("\"", 1) && write_pylong(key, c) && c.write("\"", 1);
        if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type))
            return c.write("\"", 1) && write_pyfloat(key, c) && c.write("\"", 1);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type->tp_name);
        return false;
    }

    PyObject *hook_;     ///< null without `with_hook`
    bool standard_hook_; ///< the hook is `standard_default`, told once per pass
    /// Set by each hook call; the walk that writes the value clears it when it reads its container
    /// afresh. Left set, it only makes a later walk read its container afresh once more.
    bool python_ran_ = false;
    FrameStack<EncodeFrame> frames_;
    /// References to the containers of the outermost frames, one per frame from the bottom up:
    /// taken before a hook runs and given up with their frames, so never more than `frames_`.
    FrameStack<nb::object> held_;
    FrameStack<nb::object> results_; ///< kept until the pass ends
    /// What only a `planned` pass has.
    struct PlannedState {
        FrameStack<PlannedFrame> frames; ///< one per open frame of `Kind::Planned`, innermost on top
        /// The field values of every open planned instance, read when it was opened.
        FrameStack<nb::object> snapshot;
        /// The values of the instance being opened, borrowed while no Python code runs (and
        /// where the GIL is off, while the pass holds the instance's `InstanceLock`).
        FrameStack<PyObject *> values;
    };
    struct NoPlans {};
    [[no_unique_address]] std::conditional_t<planned, PlannedState, NoPlans> planned_;
    const PlanTable *plans_; ///< an Encoder's plans; null in a pass that is not `planned`
};


} // namespace encoding

using encoding::EncodePass;

} // namespace dv
