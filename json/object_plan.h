// Model classes as JSON: `ObjectPlan`'s fields, how an instance's values are read, and the
// lookup of a plan by exact type.
#pragma once

#include <nanobind/nanobind.h>

#ifdef Py_GIL_DISABLED
#include <atomic>
#endif
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/lookup.h"
#include "common/step_result.h"
#include "json/dict_members.h"

namespace dv {

/// The bytes copied at once for a member's text up to that length.
constexpr std::size_t member_block = 32;

/// A value plan's value as read from an instance: borrowed with the GIL, as nothing changes the
/// instance until Python code runs; referenced where the GIL is off, before the critical sections
/// it was read under end, as another thread may replace it at any moment after.
#ifdef Py_GIL_DISABLED
using FieldValue = nanobind::object;
inline FieldValue held_value(PyObject *value) { return nanobind::borrow(value); }
inline PyObject *value_ptr(const FieldValue &value) { return value.ptr(); }
#else
using FieldValue = PyObject *;
inline FieldValue held_value(PyObject *value) { return value; }
inline PyObject *value_ptr(FieldValue value) { return value; }
#endif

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
    Py_hash_t hash = -1; ///< of `attr`
    /// The last key object with the text of `attr` that a read found where identity did not
    /// (`attr` until then): instance dicts filled from one list of names, or by `loads`, are keyed
    /// by such equal strs, the same ones instance after instance, and are then found by identity.
    /// Where the GIL is off it stays `attr`: two threads replacing it at once would release one
    /// object twice, and an equal key is then found by its text at the hint.
    mutable nanobind::object alias;
    /// The dict entry where the last instance read held it: the first one tried. Written by every
    /// read that finds it elsewhere, under the interpreter lock; where the GIL is off, as a
    /// relaxed atomic word (any thread's last entry is as good a guess as another's).
    mutable std::size_t hint = 0;
};

/// The fields of one model class, in `add` order, or, for a wrapper class, the one attribute
/// whose value stands for the instance. Applies to instances of exactly that class.
class ObjectPlan {
public:
    /// `ObjectPlan(cls, value=None)`: TypeError unless `cls` is a class that `dumps` does not write
    /// itself and no metaclass; `value`, when not None, is a str.
    ObjectPlan(nanobind::handle cls, nanobind::handle value);
#ifdef Py_GIL_DISABLED
    /// The copy an Encoder takes, made while no `add` runs on `other`.
    ObjectPlan(const ObjectPlan &other);
    ObjectPlan &operator=(const ObjectPlan &) = delete;
    /// `len(plan)`, read while no `add` runs.
    std::size_t locked_size() const {
        nanobind::ft_lock_guard guard(fields_lock_.mutex);
        return fields_.size();
    }
#endif

    /// `add(attr, key=None)`: appends a field written under `key` (`attr` when None). ValueError
    /// on a value plan and for a key that a field has already; TypeError for a member of another
    /// kind than `__slots__` makes; UnicodeEncodeError for a key without a UTF-8 form.
    void add(nanobind::handle attr, nanobind::handle key);

    std::size_t size() const { return fields_.size(); }
    PyTypeObject *type() const { return reinterpret_cast<PyTypeObject *>(cls_.ptr()); }
    bool writes_value() const { return value_.attr.is_valid(); }
    const std::vector<PlanField> &fields() const { return fields_; }
    /// The value of a value plan's attribute in `instance`: `Found` with `value` set to it
    /// (borrowed, valid until Python code runs), `Missing` when it is absent, `Error` with
    /// MemoryError set. Runs no Python code.
    Lookup read_value(PyObject *instance, FieldValue &value) const;

    /// Reads every field of `instance` (whose exact type is this plan's) as a borrowed reference,
    /// appended to `out` in field order: `Ok`; `Fallback` with `out` as it was when a field is
    /// absent; `Error` with MemoryError set when `out` cannot grow. Runs no Python code; the
    /// values stay valid until some does, and where the GIL is off while the caller holds the
    /// instance's `InstanceLock`.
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
#ifdef Py_GIL_DISABLED
    /// Makes `add` and the copies Encoders take exclude each other; a copy has a lock of its own.
    struct FieldsLock {
        FieldsLock() = default;
        FieldsLock(const FieldsLock &) {}
        mutable nanobind::ft_mutex mutex;
    };
    FieldsLock fields_lock_;
#endif
};

/// The instance's attribute dict: `Found` with `dict` set to it (borrowed, held by the instance),
/// `Missing` when its class gives it none, `Error` with MemoryError set when the dict of
/// attributes the interpreter keeps inline cannot be made. Runs no Python code.
Lookup instance_dict(PyObject *instance, PyObject *&dict);

/// The entry of `dict` whose key is a str (or a str subclass) with the text `attr`, the first in
/// the dict's order, borrowed, or null; for the tables `StrKeyTable` cannot read. Runs
/// no Python code: keys are compared by their text, never by their own `__eq__`.
PyObject *find_by_text(PyObject *dict, PyObject *attr);

/// Where the attribute values of one instance are found: the table of its attributes (the values
/// it keeps inline, or its dict's), or else its dict through the public calls. Made once per
/// instance, used while no Python code runs.
class InstanceAttributes {
public:
    /// Finds the attributes of `instance`: `Found`, `Missing` when it has none (every field is
    /// then absent), `Error` with MemoryError set when its dict cannot be made.
    Lookup open(PyObject *instance) {
        table_ = StrKeyTable::of_instance(instance, dict_);
        if (table_.usable() || dict_)
            return Lookup::Found;
        Lookup found = instance_dict(instance, dict_);
        if (found == Lookup::Found)
            table_ = StrKeyTable::of_dict(dict_);
        return found;
    }

    /// The value of the dict entry named by `field`, borrowed, or null when it is absent (no
    /// exception set). Runs no Python code.
    [[gnu::always_inline]] PyObject *find(const PlanField &field) {
        if (table_.usable()) [[likely]] {
            PyObject *found_key = nullptr;
#ifdef Py_GIL_DISABLED
            // Threads sharing the Encoder read and move the hint at once (see `PlanField`).
            std::atomic_ref<std::size_t> shared_hint(field.hint);
            std::size_t hint = shared_hint.load(std::memory_order_relaxed);
            PyObject *value = table_.find(field.attr.ptr(), field.attr.ptr(), field.hash, hint, found_key);
            if (found_key) [[unlikely]]
                shared_hint.store(hint, std::memory_order_relaxed);
#else
            PyObject *value = table_.find(field.attr.ptr(), field.alias.ptr(), field.hash, field.hint, found_key);
            // An exact str: dropping the alias before runs no Python code.
            if (found_key && found_key != field.attr.ptr()) [[unlikely]]
                field.alias = nanobind::borrow(found_key);
#endif
            return value;
        }
        return find_public(field.attr.ptr());
    }

private:
    /// `find` without reading the table: a hashed lookup when every key of the dict is an exact
    /// str (told once per instance), as no key's `__eq__` can then run; a search by text otherwise.
    PyObject *find_public(PyObject *attr);

    StrKeyTable table_;
    PyObject *dict_ = nullptr; ///< borrowed from the instance; null when it has none
    /// Whether every key of `dict_` is an exact str: unknown until a field needs it.
    enum class Keys : std::uint8_t { unknown, exact_str, other } keys_ = Keys::unknown;
};

/// The value of the `__slots__` member `field` names in `instance`, borrowed, or null when it is
/// unset.
[[gnu::always_inline]] inline PyObject *read_slot(PyObject *instance, const PlanField &field) {
    PyObject *value;
    std::memcpy(&value, reinterpret_cast<char *>(instance) + field.slot_offset, sizeof value);
    return value; // an unset member holds null
}

/// The value `field` has in `instance`, borrowed, or null when it is absent (no exception set).
/// `attributes` is made from the instance. Runs no Python code: a dict's entries are found by the
/// key's text, never by a key's own `__eq__`.
[[gnu::always_inline]] inline PyObject *read_field(PyObject *instance, InstanceAttributes &attributes,
                                                   const PlanField &field) {
    if (field.slot_offset >= 0)
        return read_slot(instance, field);
    return attributes.find(field);
}

#ifdef Py_GIL_DISABLED
/// Where the GIL is off, the critical sections an instance's fields are read under while it
/// lives: the instance's (its `__slots__` members and the values it keeps inline are stored under
/// it) and, when it has a dict, that dict's as well (every store into the dict takes it), the
/// dict referenced meanwhile. Values read under it are borrowed until it ends. The dict that
/// `InstanceAttributes::open` would ask for is made here, under the instance's section, so that
/// every dict the read looks into is one locked here.
class InstanceLock {
public:
    explicit InstanceLock(PyObject *instance) {
        PyCriticalSection_Begin(&one_, instance);
        for (;;) {
            PyObject *dict = current_dict(instance);
            if (dict) {
                dict_ = nanobind::borrow(dict); // held while the instance's section is
            } else if (makes_dict(instance)) {
                dict = PyObject_GenericGetDict(instance, nullptr);
                if (!dict) {
                    failed_ = true;
                    return;
                }
                dict_ = nanobind::steal(dict);
            } else {
                return;
            }
            PyCriticalSection_End(&one_);
            PyCriticalSection2_Begin(&two_, instance, dict);
            // Another thread may have given the instance another dict between the two sections:
            // it is stored into under its own lock, which is the one to hold.
            if (current_dict(instance) == dict) {
                both_ = true;
                return;
            }
            PyCriticalSection2_End(&two_);
            dict_.reset(); // out of the sections: the last reference may run finalizers
            PyCriticalSection_Begin(&one_, instance);
        }
    }
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    ~InstanceLock() { release(); }

    /// True with MemoryError set when the instance's dict could not be made: nothing is to be
    /// read then.
    bool failed() const { return failed_; }

    /// Ends the sections early (before Python code runs).
    void release() {
        if (!held_)
            return;
        held_ = false;
        if (both_)
            PyCriticalSection2_End(&two_);
        else
            PyCriticalSection_End(&one_);
    }

private:
    /// The instance's dict, or null; read under the instance's section, as every store of it takes
    /// that section.
    static PyObject *current_dict(PyObject *instance) {
        if (PyType_HasFeature(Py_TYPE(instance), Py_TPFLAGS_MANAGED_DICT)) {
            return __atomic_load_n(reinterpret_cast<PyObject **>(reinterpret_cast<char *>(instance)
                                                                 + dict_layout::managed_dict_offset),
                                   __ATOMIC_ACQUIRE);
        }
        if (PyObject **slot = _PyObject_GetDictPtr(instance))
            return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        return nullptr;
    }
    /// Whether `InstanceAttributes::open` asks for the dict of `instance`, which has none yet:
    /// its class gives it one, and it keeps no values inline where they are read.
    static bool makes_dict(PyObject *instance) {
        PyTypeObject *type = Py_TYPE(instance);
        if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
            return false;
        return !StrKeyTable::reads_inline_values(instance);
    }

    PyCriticalSection one_;
    PyCriticalSection2 two_;
    bool both_ = false;
    bool held_ = true;
    bool failed_ = false;
    nanobind::object dict_;
};
#endif

inline Lookup ObjectPlan::read_value(PyObject *instance, FieldValue &value) const {
#ifdef Py_GIL_DISABLED
    InstanceLock lock(instance);
    if (lock.failed())
        return Lookup::Error;
#endif
    if (value_.slot_offset >= 0) {
        value = held_value(read_slot(instance, value_));
    } else {
        InstanceAttributes attributes;
        if (attributes.open(instance) == Lookup::Error)
            return Lookup::Error;
        value = held_value(attributes.find(value_));
    }
    return value ? Lookup::Found : Lookup::Missing;
}

template <typename Stack>
StepResult ObjectPlan::read_fields(PyObject *instance, Stack &out) const {
    InstanceAttributes attributes;
    if (attributes.open(instance) == Lookup::Error)
        return StepResult::Error;
    std::size_t base = out.size();
    for (const PlanField &field : fields_) {
        PyObject *value = read_field(instance, attributes, field);
        if (!value) {
            while (out.size() > base)
                out.pop();
            return StepResult::Fallback;
        }
        if (!out.push(value))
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
