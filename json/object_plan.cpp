// Model classes as JSON: `ObjectPlan`'s fields, how an instance's values are read, and the
// lookup of a plan by exact type.
#include "json/object_plan.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/standard_library.h"
#include "json/dict_members.h"
#include "json/output_buffer.h"
#include "json/string_escape.h"

namespace nb = nanobind;

namespace dv {
namespace {

/// Sets `type` with the message `PyErr_Format` makes of `format` (which takes %U and %R, as
/// nanobind's raisers do not) and throws it to the binding.
[[noreturn, gnu::cold]] void raise(PyObject *type, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw nb::python_error();
}

/// The classes whose instances the exact-type rules of `dumps` write before any plan is looked up.
bool written_by_dumps(PyObject *cls) {
    PyTypeObject *builtin[] = {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBool_Type, Py_TYPE(Py_None),
                               &PyDict_Type, &PyList_Type, &PyTuple_Type};
    for (PyTypeObject *type : builtin) {
        if (cls == reinterpret_cast<PyObject *>(type))
            return true;
    }
    return false;
}

/// An exact, interned copy of the str `name` (a str subclass's text included).
nb::object interned(nb::handle name) {
    PyObject *text = PyUnicode_CheckExact(name.ptr()) ? Py_NewRef(name.ptr()) : PyUnicode_FromObject(name.ptr());
    if (!text)
        throw nb::python_error();
    PyUnicode_InternInPlace(&text);
    return nb::steal(text);
}

void require_str(nb::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) {
        raise(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(value.ptr())->tp_name);
    }
}

/// The offset of the `__slots__` member named `attr` that the class's instances have, or -1. The
/// member is the one attribute lookup would find first; it counts only when its descriptor
/// belongs to the class or one of its bases, so that its offset is one of the instance's own
/// (a descriptor of an unrelated class copied into the class dict has another layout's offset).
/// The offset is part of the layout, which no later change to a class dict can alter. A member
/// of the instance's own layout of any other kind than `__slots__` makes (a C type's bool or int
/// member, or an object member that reads an unset value as None) is refused with TypeError:
/// read from the dict instead, or as absent, it would not be what the attribute shows.
Py_ssize_t slot_offset(PyTypeObject *type, PyObject *attr) {
    // Held: a key of a class dict that compares itself may assign `__bases__`, which replaces
    // the order.
    nb::object mro = nb::borrow(type->tp_mro);
    if (!mro)
        return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.ptr(), i));
        nb::object dict = nb::steal(PyType_GetDict(base));
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict.ptr(), attr, &found) < 0)
            throw nb::python_error();
        if (!found)
            continue;
        nb::object descriptor = nb::steal(found);
        if (!Py_IS_TYPE(found, &PyMemberDescr_Type) || !PyType_IsSubtype(type, PyDescr_TYPE(found)))
            return -1;
        Py_ssize_t offset = member_offset(found, type, MemberUse::slot);
        if (offset < 0) {
            raise(PyExc_TypeError, "ObjectPlan reads only members as __slots__ makes them, not %s.%U",
                  PyDescr_TYPE(found)->tp_name, attr);
        }
        return offset;
    }
    return -1;
}

} // namespace

ObjectPlan::ObjectPlan(nb::handle cls, nb::handle value) {
    if (!PyType_Check(cls.ptr())) {
        raise(PyExc_TypeError, "ObjectPlan needs a class, not %s", Py_TYPE(cls.ptr())->tp_name);
    }
    if (written_by_dumps(cls.ptr())) {
        raise(PyExc_TypeError, "dumps writes %s itself: it takes no ObjectPlan",
              reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name);
    }
    // The instances of a metaclass are classes, whose attribute dicts are no instance dicts: a
    // static class keeps its own elsewhere, and asking for it would write a new one into the
    // class object.
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), &PyType_Type)) {
        raise(PyExc_TypeError, "ObjectPlan writes no classes: %s is a metaclass",
              reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name);
    }
    cls_ = nb::borrow(cls);
    if (!value.is_none()) {
        require_str(value, "value");
        value_ = compile(value, nb::handle());
    }
}

#ifdef Py_GIL_DISABLED
ObjectPlan::ObjectPlan(const ObjectPlan &other) {
    nb::ft_lock_guard guard(other.fields_lock_.mutex);
    cls_ = other.cls_;
    value_ = other.value_;
    fields_ = other.fields_;
}
#endif

PlanField ObjectPlan::compile(nb::handle attr, nb::handle key) const {
    PlanField field;
    field.attr = interned(attr);
    field.hash = PyObject_Hash(field.attr.ptr()); // a str's: cannot fail
    field.alias = field.attr;
    field.slot_offset = slot_offset(type(), field.attr.ptr());
    if (!key.is_valid())
        return field;
    // Escaped once here, as `dumps` escapes a key.
    OutputBuffer buffer;
    Cursor c(buffer);
    if (!c.write(",", 1) || !write_str_object(key.ptr(), c) || !c.write(":", 1))
        throw nb::python_error();
    nb::object text = nb::steal(buffer.finish(c.pos));
    if (!text)
        throw nb::python_error();
    auto length = static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr()));
    field.member.assign(PyBytes_AS_STRING(text.ptr()), length);
    field.member_length = length;
    field.member.resize(std::max(length, member_block) + 1, '\0');
    return field;
}

void ObjectPlan::add(nb::handle attr, nb::handle key) {
    if (writes_value()) {
        raise(PyExc_ValueError, "an ObjectPlan with value writes that one attribute and takes no fields");
    }
    require_str(attr, "attr");
    if (!key.is_none())
        require_str(key, "key");
    PlanField field = compile(attr, key.is_none() ? attr : key);
#ifdef Py_GIL_DISABLED
    // Taken after compiling: looking the name up in the class dicts may run a key's `__eq__`,
    // which may call `add` itself.
    nb::ft_lock_guard guard(fields_lock_.mutex);
#endif
    // A key is written as its escaped text: two fields with one text would write one member twice.
    for (const PlanField &other : fields_) {
        if (other.member_length == field.member_length
            && std::memcmp(other.member.data(), field.member.data(), field.member_length) == 0) {
            nb::object text = interned(key.is_none() ? attr : key);
            raise(PyExc_ValueError, "two fields under the key %R", text.ptr());
        }
    }
    fields_.push_back(std::move(field));
}

int ObjectPlan::traverse(visitproc visit, void *arg) const {
    Py_VISIT(cls_.ptr());
    return 0;
}

void ObjectPlan::clear() {
    // The names are strs, which hold nothing; the class may hold this plan.
    cls_.reset();
    fields_.clear();
    value_ = PlanField();
}

Lookup instance_dict(PyObject *instance, PyObject *&dict) {
    PyTypeObject *type = Py_TYPE(instance);
    if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return Lookup::Missing;
    // Makes the dict of an instance that keeps its attributes inline, and returns the instance's
    // own otherwise; the instance keeps it, so the reference is given back at once.
    dict = PyObject_GenericGetDict(instance, nullptr);
    if (!dict)
        return Lookup::Error;
    Py_DECREF(dict);
    return Lookup::Found;
}

PyObject *find_by_text(PyObject *dict, PyObject *attr) {
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (key == attr || (PyUnicode_Check(key) && PyUnicode_Compare(key, attr) == 0))
            return value;
    }
    return nullptr;
}

PyObject *InstanceAttributes::find_public(PyObject *attr) {
    if (!dict_)
        return nullptr;
    if (keys_ == Keys::unknown) {
        // Tables that hold keys of other types are made only by writing into `__dict__` itself,
        // never by attribute assignment.
        keys_ = Keys::exact_str;
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        while (PyDict_Next(dict_, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                keys_ = Keys::other;
                break;
            }
        }
    }
    if (keys_ == Keys::other)
        return find_by_text(dict_, attr);
    // Only a key's own `__eq__` can fail a lookup of an exact str whose hash is cached (or run
    // Python code), and no key here has one.
    return PyDict_GetItemWithError(dict_, attr);
}

PlanTable::PlanTable(nb::handle plans) {
    nb::object items = nb::steal(PySequence_Fast(plans.ptr(), "Encoder takes a sequence of ObjectPlan"));
    if (!items)
        throw nb::python_error();
#ifdef Py_GIL_DISABLED
    // The caller's own list, which another thread may change meanwhile: read from a copy made
    // under its lock.
    if (PyList_Check(items.ptr()) && !(items = nb::steal(PyList_AsTuple(items.ptr()))))
        throw nb::python_error();
#endif
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    plans_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (!nb::isinstance<ObjectPlan>(item)) {
            raise(PyExc_TypeError, "Encoder takes ObjectPlan objects, not %s", Py_TYPE(item.ptr())->tp_name);
        }
        // Made by `ObjectPlan.__new__` alone, or by a subclass whose `__init__` skips ObjectPlan's.
        if (!nb::inst_ready(item)) {
            raise(PyExc_TypeError, "Encoder takes initialised ObjectPlan objects");
        }
        plans_.push_back(nb::cast<const ObjectPlan &>(item));
    }
    std::size_t size = 2;
    while (size < 2 * plans_.size())
        size *= 2;
    slots_.assign(size, Slot{});
    for (const ObjectPlan &plan : plans_) {
        PyTypeObject *type = plan.type();
        if (find(type)) {
            raise(PyExc_ValueError, "two ObjectPlans for the class %s", type->tp_name);
        }
        std::size_t mask = size - 1;
        std::size_t i = hash(type) & mask;
        while (slots_[i].type)
            i = (i + 1) & mask;
        slots_[i] = Slot{type, &plan};
    }
}

int PlanTable::traverse(visitproc visit, void *arg) const {
    for (const ObjectPlan &plan : plans_) {
        if (int status = plan.traverse(visit, arg))
            return status;
    }
    return 0;
}

void PlanTable::clear() {
    slots_.assign(2, Slot{});
    plans_.clear();
}

} // namespace dv
