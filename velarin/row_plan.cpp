// The hydration plan: row dicts to model instances in one native call.
#include "velarin/row_plan.h"

#include <new>
#include <optional>
#include <utility>

#include "velarin/decimal_text.h"
#include "velarin/direct_calls.h"
#include "velarin/ordered_lookup.h"
#include "velarin/private_api.h"
#include "velarin/process_record.h"
#include "velarin/type_codes.h"
#include "velarin/value_conversion.h"

namespace dv {
namespace {

/// Makes one instance with the cached `__new__`. When that is `object.__new__`, the class's
/// creation slot is called directly: the same call that `object.__new__` makes after its
/// checks, without the argument tuple it builds on every call. The class is checked again for
/// every instance, because the wrapper and attribute hooks may give it a `__new__` of its own
/// mid-call; then `object.__new__` is called the generic way, with all its checks.
class InstanceFactory {
public:
    InstanceFactory(PyObject *model_cls, PyObject *model_new, bool new_is_object_new)
        : model_cls_(model_cls), model_new_(model_new) {
        if (new_is_object_new && model_cls && PyType_Check(model_cls))
            no_args_ = nb::steal(PyTuple_New(0));
    }

    /// A new instance, or null with an exception set. `*bare` tells whether it came out of
    /// `object`'s creation slot, which sets no attribute, with an attribute dict of the
    /// interpreter's own kind: such an instance's dict starts empty, so after the columns it
    /// holds exactly them.
    PyObject *make(bool *bare) const {
        if (no_args_) {
            auto *type = reinterpret_cast<PyTypeObject *>(model_cls_);
            if (type->tp_new == PyBaseObject_Type.tp_new) {
                *bare = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset > 0;
                return PyBaseObject_Type.tp_new(type, no_args_.ptr(), nullptr);
            }
        }
        *bare = false;
        return PyObject_CallOneArg(model_new_, model_cls_);
    }

private:
    PyObject *model_cls_;
    PyObject *model_new_;
    nb::object no_args_;
};

/// The attribute dict that the columns are written into, or null with an exception set. A class
/// is refused: its dict is the one behind the interpreter's attribute cache, which direct
/// writes would leave stale (and a method replaced that way is freed while still cached).
nb::object writable_attribute_dict(PyObject *instance, PyObject *model_cls) {
    if (PyType_Check(instance)) {
        if (PyType_Check(model_cls))
            PyErr_Format(PyExc_TypeError, "dravik._velarin: %N.__new__ returned a class, not an instance",
                         reinterpret_cast<PyTypeObject *>(model_cls));
        else
            PyErr_Format(PyExc_TypeError, "dravik._velarin: %R.__new__ returned a class, not an instance", model_cls);
        return {};
    }
    return nb::steal(PyObject_GenericGetDict(instance, nullptr));
}

/// True when assigning `name` on `instance` is nothing but a store into its attribute dict: its
/// class uses the generic attribute assignment and has no data descriptor of that name. Python
/// code (the wrapper, a hook) can change both at any time, so this is asked for every instance,
/// right before the store.
bool plain_attribute_store(PyObject *instance, PyObject *name) {
    PyTypeObject *type = Py_TYPE(instance);
    if (type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    nb::object descriptor = nb::steal(type_lookup(type, name));
    return !descriptor || !Py_TYPE(descriptor.ptr())->tp_descr_set;
}

/// Keeps an object that a row is still filling out of the collector's sight. Python code that
/// runs mid-row (the wrapper, a finalizer, a hook) can reach an object only through a reference
/// or through the collector (`gc.get_objects`, `gc.get_referrers`), so it cannot touch one that
/// only this call holds and the collector does not list. The interpreter tracks a dict again when
/// it stores a key or value of a collected type, so a dict is hidden again after such a store;
/// whatever was or would have been tracked is tracked again when shown, before any Python code
/// or copy sees it (a dict's copy is tracked only when the dict is). Every exit shows it: a row
/// that declines or fails drops its instance, whose finalizer may keep it alive.
class HiddenFromCollector {
public:
    explicit HiddenFromCollector(PyObject *obj) : obj_(obj), tracked_(PyObject_GC_IsTracked(obj)) {
        if (tracked_)
            PyObject_GC_UnTrack(obj);
    }
    ~HiddenFromCollector() { show(); }
    HiddenFromCollector(const HiddenFromCollector &) = delete;
    HiddenFromCollector &operator=(const HiddenFromCollector &) = delete;

    /// After `key` and `value` were stored into the hidden dict.
    void stored(PyObject *key, PyObject *value) {
        if (PyType_IS_GC(Py_TYPE(value)) || PyType_IS_GC(Py_TYPE(key))) {
            tracked_ = true;
            PyObject_GC_UnTrack(obj_);
        }
    }

    void show() {
        if (tracked_ && !PyObject_GC_IsTracked(obj_))
            PyObject_GC_Track(obj_);
        tracked_ = false;
    }

private:
    PyObject *obj_;
    bool tracked_;
};

/// The cells of a row dict, found by each column's key, locked for the row's lookups without the GIL.
class DictCells {
public:
    explicit DictCells(PyObject *row) : locked_(row), lookup_(row) {}
    Lookup get(std::size_t, const CompiledColumn &column, nb::object &value) {
        return lookup_.get(column.key.ptr(), value);
    }

private:
    nb::ft_object_guard locked_;
    OrderedLookup lookup_;
};

/// The cells of a row tuple: column i reads item i. The caller holds the tuple, whose items
/// cannot change, and has checked that it has an item for every column.
class TupleCells {
public:
    explicit TupleCells(PyObject *row) : row_(row) {}
    Lookup get(std::size_t index, const CompiledColumn &, nb::object &value) {
        value = nb::borrow(PyTuple_GET_ITEM(row_, static_cast<Py_ssize_t>(index)));
        return Lookup::Found;
    }

private:
    PyObject *row_;
};

/// What every row of one run shares.
struct RowContext {
    const std::vector<CompiledColumn> &columns;
    const InstanceFactory &factory;
    PyObject *model_cls;
    PyObject *wrapper;
    PyObject *model_name;
    PyObject *wrapper_kwnames;
    PyObject *original_values;
    DecimalArguments &decimal_arguments;
};

/// One cell as its instance holds it: converted by the column's code (None stays None), then
/// wrapped when the column asks for it.
/// Python errors declined: those of the conversion and of the wrapper.
/// Inlined into each row loop: called out of line from the two of them, it costs about 200
/// instructions a row of eight columns (callgrind, the request benchmark's rows).
[[gnu::always_inline]] inline StepResult column_value(const RowContext &context, const CompiledColumn &column,
                                                      nb::object &value) {
    if (value.is_none())
        return StepResult::Ok;
    if (!row_value_kept(column.code)) {
        nb::object converted;
        if (StepResult step = convert_row_value(column.code, value.ptr(), converted, context.decimal_arguments);
            step != StepResult::Ok)
            return step;
        value = std::move(converted);
    }
    if (column.flags & FK_WRAP) {
        PyObject *args[] = {nullptr, value.ptr(), column.attr.ptr(), context.model_name};
        value = nb::steal(call_with_keywords(context.wrapper, args + 1, 1, context.wrapper_kwnames));
        if (!value)
            return decline();
    }
    return StepResult::Ok;
}

/// One row as a new instance in `instance`. The columns go into the instance's own dict, and a
/// snapshot of the same values is attached to it. A bare instance is still unknown to Python
/// code: hidden from the collector with its dict until its row is done, it cannot be changed by
/// anyone else, and its dict, new and empty, holds exactly the columns at the end. Its copy is
/// then the snapshot: the interpreter copies an instance dict that shares its class's key table by
/// its values alone. Any other instance came from Python code, which may hold it and change its
/// dict; its snapshot is built alongside, hidden the same way.
/// Python errors declined: those of the cells' lookups, conversions, wrapper and stores, and of
/// the snapshot's assignment; not those of creating the instance, its dict or its snapshot.
template <typename Cells>
StepResult hydrate_row(const RowContext &context, Cells &cells, nb::object &instance) {
    bool bare_instance;
    instance = nb::steal(context.factory.make(&bare_instance));
    if (!instance)
        return StepResult::Error;
    std::optional<HiddenFromCollector> hidden_instance;
    if (bare_instance)
        hidden_instance.emplace(instance.ptr());
    nb::object attrs = writable_attribute_dict(instance.ptr(), context.model_cls);
    if (!attrs)
        return StepResult::Error;
    nb::object values = bare_instance ? attrs : nb::steal(new_presized_dict(static_cast<Py_ssize_t>(context.columns.size())));
    if (!values)
        return StepResult::Error;
    HiddenFromCollector hidden_values(values.ptr());

    for (std::size_t i = 0; i < context.columns.size(); ++i) {
        const CompiledColumn &column = context.columns[i];
        nb::object value;
        if (cells.get(i, column, value) != Lookup::Found)
            return decline();
        if (StepResult step = column_value(context, column, value); step != StepResult::Ok)
            return step;
        if (PyDict_SetItem(attrs.ptr(), column.attr.ptr(), value.ptr()) < 0
            || (!bare_instance && PyDict_SetItem(values.ptr(), column.attr.ptr(), value.ptr()) < 0))
            return decline();
        hidden_values.stored(column.attr.ptr(), value.ptr());
    }

    int stored;
    if (bare_instance) {
        // Asked while the instance is still hidden: a class lookup may compare keys by Python
        // code. From there nothing runs until the snapshot is stored, directly where assignment
        // would only store into the instance's dict.
        const bool direct_store = plain_attribute_store(instance.ptr(), context.original_values);
        // The instance first: the collector then meets it before the objects it holds.
        hidden_instance->show();
        hidden_values.show();
        nb::object snapshot = nb::steal(PyDict_Copy(attrs.ptr()));
        if (!snapshot)
            return StepResult::Error;
        stored = direct_store ? PyDict_SetItem(attrs.ptr(), context.original_values, snapshot.ptr())
                              : PyObject_SetAttr(instance.ptr(), context.original_values, snapshot.ptr());
    } else {
        hidden_values.show();
        stored = PyObject_SetAttr(instance.ptr(), context.original_values, values.ptr());
    }
    return stored < 0 ? decline() : StepResult::Ok;
}

/// The rows that `execute` takes: dicts, or instances of dict subclasses, read by key.
struct DictRows {
    using Cells = DictCells;
    static constexpr const char *method = "execute";
    static bool accepts(PyObject *row, std::size_t) { return PyDict_Check(row); }
};

/// The rows that `execute_tuples` takes: tuples, or instances of tuple subclasses, with exactly
/// one item per column, read by position.
struct TupleRows {
    using Cells = TupleCells;
    static constexpr const char *method = "execute_tuples";
    static bool accepts(PyObject *row, std::size_t columns) {
        return PyTuple_Check(row) && static_cast<std::size_t>(PyTuple_GET_SIZE(row)) == columns;
    }
};

} // namespace

#ifndef Py_GIL_DISABLED
bool RowPlan::refuse_while_running(const char *message) const {
    if (!state_.running)
        return false;
    PyErr_SetString(PyExc_RuntimeError, message);
    return true;
}
#endif

bool RowPlan::set_model(nb::handle model_cls, nb::handle related_not_loaded, nb::handle model_name) {
#ifndef Py_GIL_DISABLED
    if (refuse_while_running("dravik._velarin: RowPlan.set_model called while the plan is hydrating"))
        return false;
#endif
    // Checked before anything is replaced, so that a refused class leaves the plan as it was.
    nb::object model_new = nb::steal(PyObject_GetAttrString(model_cls.ptr(), "__new__"));
    if (!model_new || !PyCallable_Check(model_new.ptr())) {
        // Chained to the lookup's error, when there is one.
        nb::chain_error(PyExc_TypeError, "dravik._velarin: RowPlan.set_model needs a class with a callable __new__");
        return false;
    }
    return state_.change([&](RowRecords &records) {
        records.model_cls = nb::borrow(model_cls);
        records.related_not_loaded = nb::borrow(related_not_loaded);
        records.model_name = nb::borrow(model_name);
        records.new_is_object_new = model_new.ptr() == process_record().object_new;
        records.model_new = std::move(model_new);
        return true;
    });
}

bool RowPlan::add(nb::handle key, nb::handle attr, std::int32_t code, std::int32_t flags) {
#ifndef Py_GIL_DISABLED
    if (refuse_while_running("dravik._velarin: RowPlan.add called while the plan is hydrating"))
        return false;
#endif
    return state_.change([&](RowRecords &records) {
        try {
            records.columns.push_back(CompiledColumn{nb::borrow(key), nb::borrow(attr),
                                                     static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(flags)});
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    });
}

template <typename Rows>
StepResult RowPlan::hydrate_list(PyObject *rows, nb::object &out) const {
    if (!PyList_CheckExact(rows))
        return StepResult::Fallback;
    const Py_ssize_t count = PyList_GET_SIZE(rows);
    nb::object result = nb::steal(PyList_New(count));
    if (!result)
        return StepResult::Error;
    // `__new__`, the wrapper and attribute hooks run while slots are still NULL: out of the
    // collector's sight (gc.get_objects, gc.get_referrers), nothing can reach the list half-filled.
    PyObject_GC_UnTrack(result.ptr());
    const PlanRun<RowRecords> run(state_);
    const RowRecords &plan = run.state();
    const CollectorPause paused;
    const InstanceFactory factory(plan.model_cls.ptr(), plan.model_new.ptr(), plan.new_is_object_new);
    const ProcessRecord &record = process_record();
    DecimalArguments decimal_arguments;
    const RowContext context{plan.columns, factory, plan.model_cls.ptr(), plan.related_not_loaded.ptr(),
                             plan.model_name.ptr(), record.wrapper_kwnames, record.name_original_values,
                             decimal_arguments};

    for (Py_ssize_t i = 0; i < count; ++i) {
        // `__new__`, the wrapper and attribute hooks run Python code that may resize `rows`.
        if (PyList_GET_SIZE(rows) != count)
            return StepResult::Fallback;
#ifdef Py_GIL_DISABLED
        // Or another thread's, at any time: the row is read and held at once, if there still is one.
        nb::object row = nb::steal(PyList_GetItemRef(rows, i));
        if (!row) {
            PyErr_Clear();
            return StepResult::Fallback;
        }
#else
        nb::object row = nb::borrow(PyList_GET_ITEM(rows, i));
#endif
        if (!Rows::accepts(row.ptr(), plan.columns.size()))
            return StepResult::Fallback;
        if (!plan.model_new) {
            PyErr_Format(PyExc_RuntimeError, "dravik._velarin: RowPlan.%s called before set_model", Rows::method);
            return StepResult::Error;
        }
        typename Rows::Cells cells(row.ptr());
        nb::object instance;
        if (StepResult step = hydrate_row(context, cells, instance); step != StepResult::Ok)
            return step;
        PyList_SET_ITEM(result.ptr(), i, instance.release().ptr());
    }
    if (PyList_GET_SIZE(rows) != count)
        return StepResult::Fallback;
    PyObject_GC_Track(result.ptr());
    out = std::move(result);
    return StepResult::Ok;
}

StepResult RowPlan::hydrate_rows(PyObject *rows, nb::object &out) const {
    return hydrate_list<DictRows>(rows, out);
}

StepResult RowPlan::hydrate_tuples(PyObject *rows, nb::object &out) const {
    return hydrate_list<TupleRows>(rows, out);
}

int RowRecords::traverse(visitproc visit, void *arg) const {
    for (const CompiledColumn &column : columns) {
        Py_VISIT(column.key.ptr());
        Py_VISIT(column.attr.ptr());
    }
    for (const nb::object *ref : {&model_cls, &model_new, &related_not_loaded, &model_name})
        Py_VISIT(ref->ptr());
    return 0;
}

} // namespace dv
