// The encoding pass: one loop over an explicit frame stack that writes Python objects as compact
// JSON into an output buffer. Included by encoder.cpp (`dumps`, no plans) and object_encoder.cpp
// (`Encoder.dumps`, with plans), each of which instantiates the pass it runs.
#pragma once

#include <nanobind/nanobind.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/step_result.h"
#include "common/depth_limit.h"
#include "json/dict_members.h"
#include "json/encoder.h"
#include "common/frame_stack.h"
#include "json/number_format.h"
#include "json/object_plan.h"
#include "json/output_buffer.h"
#include "json/standard_values.h"
#include "json/string_escape.h"

namespace dv {
// Each including file has its own copy: the passes are not shared between translation units.
namespace {

namespace nb = nanobind;

/// Members of a dict frame left to write when Python code may have changed the dict: the walk
/// then goes on until `PyDict_Next` reports the end.
constexpr Py_ssize_t unknown_remaining = PY_SSIZE_T_MAX;

/// One JSON object or array that is open. Its parent (or the caller, for the outermost one)
/// keeps the container alive while no Python code runs; before the `default` hook runs, the pass
/// takes a reference to every open container (see `EncodePass::held_`), so that a hook dropping
/// one from the graph cannot free it under the encoder.
struct EncodeFrame {
    PyObject *container;
    Py_ssize_t position; ///< the dict's cursor, the next element's index, or the next field's
    Py_ssize_t remaining; ///< members of a dict not yet written, or `unknown_remaining`
    std::uint8_t is_object; ///< `array_frame`, `dict_frame` or `planned_frame`
    std::uint8_t has_items;
};

/// What an `EncodeFrame` walks: a list or tuple, a dict, or a planned instance's fields (written
/// as a JSON object from the values read when it was opened; see `EncodePass::PlannedState::snapshot`).
constexpr std::uint8_t array_frame = 0, dict_frame = 1, planned_frame = 2;

/// The plan and the first of the values of a planned instance whose frame is open.
struct PlannedFrame {
    const ObjectPlan *plan;
    std::size_t base; ///< index of its first field's value in `EncodePass::PlannedState::snapshot`
};

/// What writing the members of the innermost open container did: failed, opened a container
/// of one of them (its frame is on top now), or wrote them all and the closing bracket.
enum class Progress { failed, opened, closed };

/// The write position of a pass and the end of the buffer's room, kept in locals of the loop so
/// that they stay in registers; the buffer's `len` is brought up to date only before code that
/// writes through the buffer itself (growth, long or escaped strings, the hook).
struct Cursor {
    char *pos;
    char *end;
};

/// Room reserved before each member or element, before its type is known: a comma and any
/// scalar but a str (a literal, a 64-bit int, a float). A key's reservation adds its own length.
constexpr std::size_t scalar_room = 1 + format_scratch;

/// What `write_value` did: failed, wrote a scalar, opened a container, wrote the hook's result
/// (Python code ran, so containers being walked may have changed), or, from `write_scalar`
#if defined(DRAVIK_VECTOR_BLOCKS)
/// An exact str of 1 to 16 ASCII characters, which `put_short_ascii` writes when it needs no escape.
inline bool is_short_ascii(PyObject *obj) {
    return Py_IS_TYPE(obj, &PyUnicode_Type) && PyUnicode_IS_COMPACT_ASCII(obj)
           && static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)) - 1 < block_size;
}

/// Room for a comma and a short text with its quotes (`put_short_ascii` stores whole blocks).
constexpr std::ptrdiff_t short_ascii_room = 2 + block_size + 2;
#endif

/// An exact int whose value fits its one internal digit: written by `put_compact_long`.
inline bool is_compact_int(PyObject *obj) {
    return Py_IS_TYPE(obj, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj));
}

/// only, nothing (not a plain scalar).
enum Written : int { failed = 0, scalar = 1, opened = 2, scalar_after_python = 3, not_plain = 4 };

/// The item array of a list or tuple.
inline PyObject **list_items(PyObject *container, bool is_list) {
    return is_list ? reinterpret_cast<PyListObject *>(container)->ob_item
                   : reinterpret_cast<PyTupleObject *>(container)->ob_item;
}

/// One encoding pass: a loop over an explicit frame stack, plus the objects the hook returned.
/// Whatever it still owns is released when it ends, on success and on failure alike. `Planned`
/// passes are an Encoder's, with plans; `dumps` runs the other instantiation, which has no trace
/// of them: with the plans tested at run time, `dumps` took 2 to 3% more instructions (a page of
/// records with standard values, github_events.json); compiled out, it takes exactly what it took
/// before them.
template <bool Planned>
class EncodePass {
public:
    EncodePass(PyObject *default_hook, const PlanTable *plans, OutputBuffer &buffer)
        : hook_(default_hook), standard_hook_(default_hook && is_standard_default(default_hook)), out_(buffer),
          plans_(plans) {}
    EncodePass(const EncodePass &) = delete;
    EncodePass &operator=(const EncodePass &) = delete;

    /// Writes `value` whole: `Ok`, or `Error` with an exception set.
    /// Python errors declined: none (it never declines).
    StepResult run(PyObject *value) {
        Cursor c = cursor();
        if (!room(c, scalar_room) || write_value(c, value) == failed)
            return StepResult::Error;
        while (!frames_.empty()) {
            // Write the members of the innermost open container until one of them opens a
            // container of its own (the loop then continues with that one) or none is left.
            EncodeFrame &frame = frames_.top();
            Progress progress;
            if (frame.is_object) {
                if constexpr (Planned)
                    progress = frame.is_object == dict_frame ? write_members(c, frame) : write_fields(c, frame);
                else
                    progress = write_members(c, frame);
            } else
                progress = write_elements(c, frame);
            if (progress != Progress::closed) {
                if (progress == Progress::failed)
                    return StepResult::Error;
                continue;
            }
            pop_frame();
        }
        commit(c);
        return StepResult::Ok;
    }

private:
    /// Writes the members of the dict on top from where its frame stands.
    [[gnu::always_inline]] Progress write_members(Cursor &c, EncodeFrame &frame) {
        PyObject *container = frame.container;
        PyObject *key;
        PyObject *item;
        Py_ssize_t position = frame.position;
        Py_ssize_t remaining = frame.remaining;
        std::uint8_t has_items = frame.has_items;
        // While no Python code runs the dict keeps its size and its table: the walk reads the
        // table directly and stops after the last member instead of searching for the end. Once
        // Python code may have run, `PyDict_Next` decides both.
        DictMembers members(container, remaining == unknown_remaining ? nullptr : container);
        while (remaining && members.next(position, key, item)) {
            --remaining;
            // Key and item are borrowed: nothing runs Python code before the item is written,
            // or owned when it is handed to the hook.
            if (!write_member_key(c, key, has_items))
                return Progress::failed;
            has_items = 1;
            Written written = write_value(c, item);
            if (written != scalar) [[unlikely]] {
                if (written == failed)
                    return Progress::failed;
                if (written == opened) {
                    // `frame` may have moved when the stack grew.
                    EncodeFrame &parent = frames_[frames_.size() - 2];
                    parent.position = position;
                    parent.remaining = remaining;
                    parent.has_items = 1;
                    return Progress::opened;
                }
                // The hook may have replaced the table or changed the size.
                remaining = unknown_remaining;
                members = DictMembers(container, nullptr);
            }
        }
        if (!room(c, 1))
            return Progress::failed;
        *c.pos++ = '}';
        return Progress::closed;
    }

    /// Writes the elements of the list or tuple on top from where its frame stands.
    [[gnu::always_inline]] Progress write_elements(Cursor &c, EncodeFrame &frame) {
        PyObject *container = frame.container;
        bool is_list = PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS);
        // Items, size and position live in locals: stores into the output could alias the
        // frame. They are read afresh after any Python code ran (a hook may have shrunk the list
        // or moved its items).
        PyObject **items = list_items(container, is_list);
        Py_ssize_t size = Py_SIZE(container);
        Py_ssize_t position = frame.position;
        std::size_t comma = frame.has_items;
        while (position < size) {
            PyObject *item = items[position++];
            if (!room(c, scalar_room))
                return Progress::failed;
            // The comma is stored always and kept only after the first element.
            *c.pos = ',';
            c.pos += comma;
            comma = 1;
            Written written = write_value(c, item);
            if (written != scalar) [[unlikely]] {
                if (written == failed)
                    return Progress::failed;
                if (written == opened) {
                    // `frame` may have moved when the stack grew.
                    EncodeFrame &parent = frames_[frames_.size() - 2];
                    parent.position = position;
                    parent.has_items = 1;
                    return Progress::opened;
                }
                items = list_items(container, is_list);
                size = Py_SIZE(container);
            }
        }
        if (!room(c, 1))
            return Progress::failed;
        *c.pos++ = ']';
        return Progress::closed;
    }

    /// Writes the fields of the planned instance on top from where its frame stands, from the
    /// values read when it was opened: a hook that changes the instance meanwhile changes nothing
    /// of what is written, as when `dumps` writes a dict made of the fields beforehand.
    Progress write_fields(Cursor &c, EncodeFrame &frame) {
        const PlannedFrame planned = planned_.frames.top();
        const std::vector<PlanField> &fields = planned.plan->fields();
        auto count = static_cast<Py_ssize_t>(fields.size());
        Py_ssize_t position = frame.position;
        std::size_t skip = frame.has_items ? 0 : 1; // the comma before the first member
        while (position < count) {
            const PlanField &field = fields[static_cast<std::size_t>(position)];
            // Owned by the snapshot until the frame is closed; the stack moves only when a
            // planned instance is opened, and then this walk has returned.
            PyObject *item = planned_.snapshot[planned.base + static_cast<std::size_t>(position)].ptr();
            ++position;
            std::size_t length = field.member_length - skip;
            const char *text = field.member.data() + skip;
            if (length <= member_block) [[likely]] {
                // One fixed-size copy instead of a call: the text is padded for it.
                if (!room(c, member_block + scalar_room))
                    return Progress::failed;
                std::memcpy(c.pos, text, member_block);
            } else {
                if (!room(c, length + scalar_room))
                    return Progress::failed;
                std::memcpy(c.pos, text, length);
            }
            c.pos += length;
            skip = 0;
            Written written = write_value(c, item);
            if (written != scalar) [[unlikely]] {
                if (written == failed)
                    return Progress::failed;
                if (written == opened) {
                    EncodeFrame &parent = frames_[frames_.size() - 2];
                    parent.position = position;
                    parent.has_items = 1;
                    return Progress::opened;
                }
            }
        }
        if (!room(c, 1))
            return Progress::failed;
        *c.pos++ = '}';
        return Progress::closed;
    }

    /// A value whose exact type has a plan: opens its JSON object (`{}` whole for a plan without
    /// fields), or writes the value a wrapper stands for; an instance lacking a planned attribute
    /// goes to the hook. The caller reserved `scalar_room`.
    Written write_planned(Cursor &c, PyObject *value, const ObjectPlan &plan) {
        if (plan.writes_value())
            return write_wrapped(c, value, plan);
        if (frames_.size() >= max_depth) {
            raise_depth();
            return failed;
        }
        std::size_t base = planned_.snapshot.size();
        // The values are taken, as strong references, before anything is written: Python code
        // that runs later (a hook for one of them) cannot free one, and an absent attribute is
        // found before the object's text has begun.
        StepResult read = plan.read_fields(value, planned_.snapshot);
        if (read != StepResult::Ok)
            return read == StepResult::Error ? failed : write_by_hook_at(c, value);
        if (plan.size() == 0) {
            std::memcpy(c.pos, "{}", 2);
            c.pos += 2;
            return scalar;
        }
        if (!planned_.frames.push(PlannedFrame{&plan, base})) {
            while (planned_.snapshot.size() > base)
                planned_.snapshot.pop();
            return failed;
        }
        *c.pos++ = '{';
        Written written = push(value, Py_ssize_t{0}, Py_ssize_t{0}, planned_frame, std::uint8_t{0});
        if (written == failed)
            pop_planned();
        return written;
    }

    /// A wrapper: the value of its one attribute, followed through wrappers of wrappers, written
    /// in its place. A chain longer than the nesting limit (a wrapper that holds itself) fails as
    /// too deep a document would.
    Written write_wrapped(Cursor &c, PyObject *value, const ObjectPlan &plan) {
        // `value` is held by the caller, each value after it by `inner`: no Python code runs
        // until the last one is written.
        nb::object inner;
        const ObjectPlan *current = &plan;
        for (std::size_t hops = 0; current && current->writes_value(); ++hops) {
            if (hops == max_depth) {
                raise_depth();
                return failed;
            }
            bool read_failed = false;
            PyObject *next = current->read_value(value, read_failed);
            if (read_failed)
                return failed;
            if (!next)
                return write_by_hook_at(c, value);
            inner = nb::steal(next);
            value = next;
            current = plans_->find(Py_TYPE(value));
        }
        Written written = write_value(c, value);
        // The container just opened may be held by nothing but `inner`: the pass holds it (and
        // every frame below, as before a hook) until its frame is closed.
        if (written == opened && !hold_open_containers())
            return failed;
        return written;
    }

    /// A value with no JSON form of its own: the hook's result, or the type error.
    Written write_by_hook(PyObject *value) {
        if (hook_)
            return apply_hook(value) ? scalar_after_python : failed;
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", Py_TYPE(value)->tp_name);
        return failed;
    }

    /// `write_by_hook` from a cursor: the hook's result is written through the buffer.
    Written write_by_hook_at(Cursor &c, PyObject *value) {
        commit(c);
        Written written = write_by_hook(value);
        c = cursor();
        return written;
    }

    /// Gives up the snapshot of the planned instance on top.
    void pop_planned() {
        std::size_t base = planned_.frames.top().base;
        while (planned_.snapshot.size() > base)
            planned_.snapshot.pop();
        planned_.frames.pop();
    }

    Cursor cursor() const { return {out_.data + out_.len, out_.data + out_.cap}; }
    void commit(const Cursor &c) {
        assert(c.pos >= out_.data && c.pos <= c.end);
        out_.len = static_cast<std::size_t>(c.pos - out_.data);
    }

    /// Makes room for `n` bytes at the cursor; false with MemoryError set.
    [[gnu::always_inline]] bool room(Cursor &c, std::size_t n) {
        if (static_cast<std::size_t>(c.end - c.pos) >= n) [[likely]]
            return true;
        commit(c);
        if (!out_.grow(n))
            return false;
        c = cursor();
        return true;
    }

    /// Writes a string after the caller reserved length + 2 + `after` bytes; an escaped text goes
    /// through the buffer, and `after` bytes are made available again behind it. False with
    /// MemoryError set.
    [[gnu::always_inline]] bool put_string(Cursor &c, const char *text, std::size_t length, std::size_t after) {
        assert(static_cast<std::size_t>(c.end - c.pos) >= length + 2 + after);
        bool ok;
        if (!long_text(length)) [[likely]] {
            std::size_t clean;
            if (char *end = put_clean_string(c.pos, text, length, clean)) [[likely]] {
                c.pos = end;
                return true;
            }
            // Go on from the first escape: the quote and the text before it are in place.
            c.pos += 1 + clean;
            commit(c);
            ok = write_string_rest(text, length, clean, out_);
        } else {
            commit(c);
            ok = write_string(text, length, out_);
        }
        ok = ok && out_.reserve(after);
        c = cursor();
        return ok;
    }

    /// Writes a scalar completely, or opens a container (its frame is then on top). The caller
    /// reserved `scalar_room`, of which a comma may have taken one byte since.
    [[gnu::always_inline]] Written write_value(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        Written written = write_scalar(c, value, type);
        if (written != not_plain)
            return written;
        if (type == &PyDict_Type)
            return open(c, value, true);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return open(c, value, false);
        if constexpr (Planned) {
            if (const ObjectPlan *plan = plans_->find(type))
                return write_planned(c, value, *plan);
        }
        if (standard_hook_) {
            written = write_standard(c, value, type);
            if (written != not_plain)
                return written;
        }
        // Large ints, subclasses, the hook: written through the buffer.
        commit(c);
        written = write_other(value, type);
        c = cursor();
        return written;
    }

    /// Writes a str, a machine-size int, a float or a literal of an exact type completely; for
    /// anything else writes nothing and returns `not_plain`. Runs no Python code. The caller
    /// reserved `scalar_room`, of which a comma may have taken one byte since.
    [[gnu::always_inline]] Written write_scalar(Cursor &c, PyObject *value, PyTypeObject *type) {
        assert(static_cast<std::size_t>(c.end - c.pos) >= format_scratch); // a comma may have taken one
        if (type == &PyUnicode_Type) {
#if defined(DRAVIK_VECTOR_BLOCKS)
            if (PyUnicode_IS_COMPACT_ASCII(value)) {
                auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
                if (size - 1 < block_size) {
                    if (char *end = put_short_ascii(c.pos, static_cast<const char *>(PyUnicode_DATA(value)), size)) {
                        c.pos = end;
                        return scalar;
                    }
                }
            }
#endif
            Py_ssize_t length;
            const char *text = utf8_of(value, length);
            if (!text || !room(c, static_cast<std::size_t>(length) + 2) ||
                !put_string(c, text, static_cast<std::size_t>(length), 0))
                return failed;
            return scalar;
        }
        // Numbers before the literals: they come in long runs (arrays of coordinates, of ids).
        if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
            c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(value), c.pos);
            return scalar;
        }
        if (type == &PyFloat_Type) {
            char *end = put_double(PyFloat_AS_DOUBLE(value), c.pos);
            if (!end) [[unlikely]] {
                raise_non_finite_float();
                return failed;
            }
            c.pos = end;
            return scalar;
        }
        // Literals are stored as whole words; only their own bytes are kept.
        if (value == Py_None) {
            std::memcpy(c.pos, "null\0\0\0\0", 8);
            c.pos += 4;
            return scalar;
        }
        if (value == Py_True) {
            std::memcpy(c.pos, "true\0\0\0\0", 8);
            c.pos += 4;
            return scalar;
        }
        if (value == Py_False) {
            std::memcpy(c.pos, "false\0\0\0", 8);
            c.pos += 5;
            return scalar;
        }
        return not_plain;
    }

    /// Large ints, subclasses of the JSON types, then the hook, then the type error. `failed`
    /// with an exception set, like every `Written` function.
    Written write_other(PyObject *value, PyTypeObject *type) {
        if (type == &PyLong_Type)
            return write_pylong(value, out_) ? scalar : failed;
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(value, out_) ? scalar : failed;
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return write_pylong(value, out_) ? scalar : failed;
        if (PyType_IsSubtype(type, &PyFloat_Type))
            return write_pyfloat(value, out_) ? scalar : failed;
        if (flags & (Py_TPFLAGS_DICT_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) {
            Cursor c = cursor();
            // The room an empty container's brackets need.
            if (!room(c, 2))
                return failed;
            Written written = open(c, value, (flags & Py_TPFLAGS_DICT_SUBCLASS) != 0);
            commit(c);
            return written;
        }
        if (hook_)
            return apply_hook(value) ? scalar_after_python : failed;
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type->tp_name);
        return failed;
    }

    /// With `standard_default` as the hook: the text it would return, written as a JSON string
    /// without calling it, for the values whose text needs no Python code; `not_plain` for every
    /// other value, which goes on to the ordinary rules and the hook call. None of the types it
    /// writes matches an earlier rule (none is a str, int, float, dict, list or tuple, nor a
    /// subclass of one), so taking them here first keeps the order of the rules.
    ///
    /// The hook call itself was the cost: a page of 20 records holding two datetimes, a date, a
    /// UUID and a Decimal each took 668k instructions with a hook written in Python (the call,
    /// `isoformat()` or `str()`, the str made and freed), 55k written here (orjson 110k, with
    /// `default=str` for the Decimals). A Decimal still goes through its C `str()`, about 400 of
    /// the roughly 700 instructions it costs.
    [[gnu::noinline]] Written write_standard(Cursor &c, PyObject *value, PyTypeObject *type) {
        if (type == native_decimal_type()) {
            // The C slot itself, as str() calls it: it reads the thread's decimal context.
            nb::object text = nb::steal(type->tp_str(value));
            if (!text)
                return failed;
            Py_ssize_t length;
            const char *utf8 = utf8_of(text.ptr(), length);
            if (!utf8 || !room(c, static_cast<std::size_t>(length) + 2)
                || !put_string(c, utf8, static_cast<std::size_t>(length), 0))
                return failed;
            return scalar;
        }
        if (!room(c, standard_text_room + 2))
            return failed;
        char *end = put_standard_text(value, type, c.pos + 1);
        if (!end)
            return not_plain;
        *c.pos = '"';
        *end = '"';
        c.pos = end + 1;
        return scalar;
    }

    /// Writes an empty container whole; otherwise writes the opening bracket, and for a dict
    /// pushes its frame, for a list or tuple writes what it can without one. The caller reserved
    /// two bytes.
    [[gnu::always_inline]] Written open(Cursor &c, PyObject *container, bool is_object) {
        if (frames_.size() >= max_depth) {
            raise_depth();
            return failed;
        }
        if (is_object) {
            if (PyDict_GET_SIZE(container) == 0) {
                std::memcpy(c.pos, "{}", 2);
                c.pos += 2;
                return scalar;
            }
            *c.pos++ = '{';
            return push(container, Py_ssize_t{0}, PyDict_GET_SIZE(container), dict_frame, std::uint8_t{0});
        }
        if (Py_SIZE(container) == 0) {
            std::memcpy(c.pos, "[]", 2);
            c.pos += 2;
            return scalar;
        }
        *c.pos++ = '[';
        return write_list_items(c, container);
    }

    /// Writes the elements of an open list or tuple on the spot while they need no frame, then
    /// its closing bracket; at the first element that does, pushes the frame at that element
    /// (the main loop goes on from there) and returns `opened`. Out of line: inlined into every
    /// caller it costs the main loop more than the call.
    [[gnu::noinline]] Written write_list_items(Cursor &c, PyObject *container) {
        Py_ssize_t size = Py_SIZE(container);
        PyObject **items = list_items(container, PyType_FastSubclass(Py_TYPE(container), Py_TPFLAGS_LIST_SUBCLASS));
        for (Py_ssize_t position = 0; position < size; ++position) {
            if (!room(c, scalar_room))
                return failed;
            std::size_t comma = position != 0;
            *c.pos = ',';
            c.pos += comma;
            PyObject *item = items[position];
            // Ints first here: arrays of ids and counts are long runs of them.
#if defined(DRAVIK_VECTOR_BLOCKS)
            // Runs of short texts (names, tags, codes) likewise, while none needs an escape.
            if (is_short_ascii(item)) {
                char *end = put_short_ascii(c.pos, static_cast<const char *>(PyUnicode_DATA(item)),
                                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
                if (end) {
                    c.pos = end;
                    while (position + 1 < size && c.end - c.pos >= short_ascii_room && is_short_ascii(items[position + 1])) {
                        PyObject *next = items[position + 1];
                        *c.pos = ',';
                        end = put_short_ascii(c.pos + 1, static_cast<const char *>(PyUnicode_DATA(next)),
                                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(next)));
                        if (!end)
                            break;
                        c.pos = end;
                        ++position;
                    }
                    continue;
                }
            }
#endif
            if (is_compact_int(item)) {
                c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(item), c.pos);
                // The rest of the run in a tighter loop: a comma, a sign and 10 digits at most each.
                while (position + 1 < size && c.end - c.pos >= 12 && is_compact_int(items[position + 1])) {
                    *c.pos++ = ',';
                    c.pos = put_compact_long(reinterpret_cast<PyLongObject *>(items[++position]), c.pos);
                }
                continue;
            }
            Written written = write_member_of_whole(c, item);
            if (written != scalar) {
                if (written == failed)
                    return failed;
                // The element is written by the main loop, its comma included.
                c.pos -= comma;
                return push(container, position, Py_ssize_t{0}, array_frame, static_cast<std::uint8_t>(comma));
            }
        }
        if (!room(c, 1))
            return failed;
        *c.pos++ = ']';
        return scalar;
    }

    /// `write_scalar`, and an empty exact dict, list or tuple as well: inside a container that
    /// is being written whole, such a value needs no frame either (unless it would pass the
    /// nesting limit, which the main loop then reports).
    [[gnu::always_inline]] Written write_member_of_whole(Cursor &c, PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        Written written = write_scalar(c, value, type);
        if (written != not_plain || frames_.size() + 1 >= max_depth)
            return written;
        if (type == &PyDict_Type) {
            if (PyDict_GET_SIZE(value) != 0)
                return not_plain;
            std::memcpy(c.pos, "{}", 2);
        } else if (type == &PyList_Type || type == &PyTuple_Type) {
            if (Py_SIZE(value) != 0)
                return not_plain;
            std::memcpy(c.pos, "[]", 2);
        } else {
            return not_plain;
        }
        c.pos += 2;
        return scalar;
    }

    /// Closes the innermost frame, and gives up the pass's reference to its container if it holds one.
    [[gnu::always_inline]] void pop_frame() {
        if (held_.size() == frames_.size()) [[unlikely]]
            held_.pop();
        if constexpr (Planned) {
            if (frames_.top().is_object == planned_frame)
                pop_planned();
        }
        frames_.pop();
    }

    /// Opens a frame with the fields given (container, position, remaining, is_object, has_items):
    /// `opened`, or `failed` with MemoryError set.
    template <typename... Fields>
    Written push(Fields... fields) {
        return frames_.push(fields...) ? opened : failed;
    }

    /// Calls the hook and writes its result by a nested pass without a hook; false with an
    /// exception set.
    bool apply_hook(PyObject *value) {
        // The hook may drop the value or any open container from the graph, and change the
        // containers' sizes, while it runs.
        if (!hold_open_containers())
            return false;
        for (std::size_t i = 0; i < frames_.size(); ++i)
            frames_[i].remaining = unknown_remaining;
        nb::object argument = nb::borrow(value);
        nb::object result = nb::steal(PyObject_CallOneArg(hook_, argument.ptr()));
        if (!result)
            return false;
        PyObject *written = result.ptr();
        if (!results_.push(std::move(result)))
            return false;
        return encode_value(written, nullptr, out_) == StepResult::Ok;
    }

    /// Takes a reference to the container of every open frame that the pass does not hold yet;
    /// false with MemoryError set.
    bool hold_open_containers() {
        while (held_.size() < frames_.size()) {
            if (!held_.push(nb::borrow(frames_[held_.size()].container)))
                return false;
        }
        return true;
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
            if (!room(c, size + 3 + scalar_room))
                return false;
            *c.pos = ',';
            c.pos += has_items;
#if defined(DRAVIK_VECTOR_BLOCKS)
            char *end;
            if (PyUnicode_IS_COMPACT_ASCII(key) && size - 1 < block_size &&
                (end = put_short_ascii(c.pos, text, size))) {
                c.pos = end;
            } else if (!put_string(c, text, size, scalar_room)) {
                return false;
            }
#else
            if (!put_string(c, text, size, scalar_room))
                return false;
#endif
        } else {
            if (!room(c, 1))
                return false;
            *c.pos = ',';
            c.pos += has_items;
            commit(c);
            bool ok = encode_key(key) && out_.reserve(1 + scalar_room);
            c = cursor();
            if (!ok)
                return false;
        }
        *c.pos++ = ':';
        return true;
    }

    /// Appends a literal key of up to 8 bytes after one reservation; false with MemoryError set.
    bool write_literal(const char *text, std::size_t length) {
        if (!out_.reserve(8))
            return false;
        std::memcpy(out_.data + out_.len, text, 8);
        out_.len += length;
        return true;
    }

    /// Any key but an exact str, written through the buffer; false with an exception set.
    bool encode_key(PyObject *key) {
        PyTypeObject *type = Py_TYPE(key);
        unsigned long flags = PyType_GetFlags(type);
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS)
            return write_str_object(key, out_);
        if (key == Py_True)
            return write_literal("\"true\"\0\0", 6);
        if (key == Py_False)
            return write_literal("\"false\"\0", 7);
        if (key == Py_None)
            return write_literal("\"null\"\0\0", 6);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS)
            return out_.put('"') && write_pylong(key, out_) && out_.put('"');
        if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type))
            return out_.put('"') && write_pyfloat(key, out_) && out_.put('"');
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type->tp_name);
        return false;
    }

    PyObject *hook_;
    bool standard_hook_; ///< the hook is `standard_default`, told once per pass
    OutputBuffer &out_;
    FrameStack<EncodeFrame> frames_;
    /// References to the containers of the outermost frames, one per frame from the bottom up:
    /// taken before a hook runs and given up with their frames, so never more than `frames_`.
    FrameStack<nb::object> held_;
    FrameStack<nb::object> results_; ///< kept until the pass ends
    /// What only a `Planned` pass has.
    struct PlannedState {
        FrameStack<PlannedFrame> frames; ///< one per open `planned_frame`, innermost on top
        /// The field values of every open planned instance, read when it was opened.
        FrameStack<nb::object> snapshot;
    };
    struct NoPlans {};
    [[no_unique_address]] std::conditional_t<Planned, PlannedState, NoPlans> planned_;
    const PlanTable *plans_; ///< an Encoder's plans; null in a pass that is not `Planned`
};

/// Hands the buffer back to the pool (or frees it) when the `dumps` call ends.
struct PooledBuffer {
    OutputBuffer buffer = BufferPool::acquire();
    ~PooledBuffer() { BufferPool::dispose(buffer); }
};

} // namespace

} // namespace dv
