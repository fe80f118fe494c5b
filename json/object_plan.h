// Model classes as JSON: `ObjectPlan`'s fields, how an instance's values are read, and the
// lookup of a plan by exact type.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/step_result.h"
#include "json/dict_members.h"

namespace dv {

/// The bytes copied at once for a member's text up to that length.
constexpr std::size_t member_block = 32;

/// One attribute of a planned class and the text written before its value.
struct PlanField {
    nanobind::object attr; ///< the attribute's name, an interned exact str
    /// `,"key":` with the key escaped, `member_length` bytes written from its second byte for the
    /// first member, then zeros to at least `member_block` + 1 bytes, so that a short text is
    /// copied in one fixed-size block from either start. Empty for a value plan's attribute.
    std::string member;
    std::size_t member_length = 0;
    /// Where a `__slots__` member of that name keeps its value in the instance, or -1 when the
    /// value is the instance dict's entry.
    Py_ssize_t slot_offset = -1;
    /// The dict entry where the last instance held it: the first one tried.
    mutable std::size_t hint = 0;
};

/// The fields of one model class, in `add` order, or, for a wrapper class, the one attribute
/// whose value stands for the instance. Applies to instances of exactly that class.
class ObjectPlan {
public:
    /// `ObjectPlan(cls, value=None)`: TypeError unless `cls` is a class that `dumps` does not write
    /// itself and no metaclass; `value`, when not None, is a str.
    ObjectPlan(nanobind::handle cls, nanobind::handle value);

    /// `add(attr, key=None)`: appends a field written under `key` (`attr` when None). ValueError
    /// on a value plan and for a key that a field has already; TypeError for a member of another
    /// kind than `__slots__` makes; UnicodeEncodeError for a key without a UTF-8 form.
    void add(nanobind::handle attr, nanobind::handle key);

    std::size_t size() const { return fields_.size(); }
    PyTypeObject *type() const { return reinterpret_cast<PyTypeObject *>(cls_.ptr()); }
    bool writes_value() const { return value_.attr.is_valid(); }
    const std::vector<PlanField> &fields() const { return fields_; }
    /// The value of a value plan's attribute in `instance` as a new reference; null when it is
    /// absent, or with `failed` set to true and MemoryError set. Runs no Python code.
    PyObject *read_value(PyObject *instance, bool &failed) const;

    /// Reads every field of `instance` (whose exact type is this plan's) as an owned reference,
    /// appended to `out` in field order: `Ok`; `Fallback` with `out` as it was when a field is
    /// absent; `Error` with MemoryError set when `out` cannot grow. Runs no Python code.
    /// Python errors declined: none (it never sets one to decline).
    template <typename Stack>
    StepResult read_fields(PyObject *instance, Stack &out) const;

    int traverse(visitproc visit, void *arg) const;
    void clear();

private:
    PlanField compile(nanobind::handle attr, nanobind::handle key) const;

    nanobind::object cls_;
    PlanField value_; ///< the attribute of a value plan; `attr` is null otherwise
    std::vector<PlanField> fields_;
};

/// The entry of `dict` (null: the instance has none) whose key has the text `attr`, as a new
/// reference, or null; `read_field` past its shortcut. Runs no Python code.
PyObject *read_dict_entry(PyObject *dict, PyObject *attr);

/// The instance's attribute dict (borrowed, held by the instance), or null when its class gives
/// it none. Runs no Python code; null with `failed` set to true and MemoryError set when the
/// dict of attributes the interpreter keeps inline cannot be made.
PyObject *instance_dict(PyObject *instance, bool &failed);

/// The value `field` has in `instance` as a new reference, or null when it is absent (no
/// exception set). `dict` is the instance's attribute dict or null, `lookup` made from it. Runs
/// no Python code: a dict's entries are found by the key's text, never by a key's own `__eq__`.
[[gnu::always_inline]] inline PyObject *read_field(PyObject *instance, PyObject *dict, const IdentityLookup &lookup,
                                                   const PlanField &field) {
    if (field.slot_offset >= 0) {
        PyObject *value;
        std::memcpy(&value, reinterpret_cast<char *>(instance) + field.slot_offset, sizeof value);
        return Py_XNewRef(value); // an unset member holds null
    }
    if (lookup.usable()) [[likely]] {
        if (PyObject *value = lookup.find(field.attr.ptr(), field.hint))
            return Py_NewRef(value);
    }
    return read_dict_entry(dict, field.attr.ptr());
}

inline PyObject *ObjectPlan::read_value(PyObject *instance, bool &failed) const {
    PyObject *dict = value_.slot_offset >= 0 ? nullptr : instance_dict(instance, failed);
    if (failed)
        return nullptr;
    return read_field(instance, dict, IdentityLookup(dict), value_);
}

template <typename Stack>
StepResult ObjectPlan::read_fields(PyObject *instance, Stack &out) const {
    bool failed = false;
    PyObject *dict = instance_dict(instance, failed);
    if (failed)
        return StepResult::Error;
    IdentityLookup lookup(dict);
    std::size_t base = out.size();
    for (const PlanField &field : fields_) {
        PyObject *value = read_field(instance, dict, lookup, field);
        if (!value) {
            while (out.size() > base)
                out.pop();
            return StepResult::Fallback;
        }
        if (!out.push(nanobind::steal(value)))
            return StepResult::Error;
    }
    return StepResult::Ok;
}

/// The plans of one encoder by exact class: an open-addressing table of type pointers, so that
/// a lookup is a multiply, a shift and a compare or two.
class PlanTable {
public:
    /// Takes copies of `plans` (a sequence of ObjectPlan): later `add` calls do not reach an
    /// encoder already made. ValueError when two plans are for one class.
    explicit PlanTable(nanobind::handle plans);

    /// The plan for objects of exactly `type`, or null.
    [[gnu::always_inline]] const ObjectPlan *find(PyTypeObject *type) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(type) & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.type == type)
                return slot.plan;
            if (!slot.type)
                return nullptr;
        }
    }

    int traverse(visitproc visit, void *arg) const;
    void clear();

private:
    struct Slot {
        PyTypeObject *type = nullptr;
        const ObjectPlan *plan = nullptr;
    };
    static std::size_t hash(PyTypeObject *type) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(type) >> 4) * 0x9E3779B97F4A7C15ull >> 32);
    }

    std::vector<ObjectPlan> plans_;
    std::vector<Slot> slots_; ///< a power of two, at least twice the plans: never full
};

} // namespace dv
