// Incoming JSON validated in one pass: a field plan walks yyjson's document of the text.
#include "velarin/json_payload.h"

#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/depth_limit.h"
#include "common/frame_stack.h"
#include "common/json_document.h"
#include "common/json_input.h"
#include "common/json_values.h"
#include "velarin/field_names.h"
#include "velarin/field_walk.h"
#include "velarin/ordered_lookup.h"
#include "velarin/private_api.h"
#include "velarin/recursion_guard.h"
#include "velarin/type_codes.h"

namespace dv {
namespace {

constexpr StepResult Ok = StepResult::Ok;
constexpr StepResult Fallback = StepResult::Fallback;
constexpr StepResult Error = StepResult::Error;

/// A text shorter than this holds neither a raw number too long to decode (1024 bytes) nor
/// nesting deeper than `max_depth` (1025 brackets, each closed), so its document needs no check.
constexpr std::size_t checked_length = max_raw_number + 1;

/// The errors `loads` raises for a parsed document that holds them anywhere, found in document
/// order (the order in which `loads` meets them) without building anything: a container opened
/// below `max_depth` open ones, and a raw number too long to decode. False with that ValueError
/// (or MemoryError) set. Its stack grows on the heap past 16 open containers: a frame holding all
/// 1024 would stay on the call stack through the whole validation once inlined, which the
/// interpreter's recursion checks in Python code run by a field do not allow for.
[[gnu::noinline]] bool check_document(yyjson_doc *doc) {
    yyjson_val *value = yyjson_doc_get_root(doc);
    yyjson_val *const end = value + yyjson_doc_get_val_count(doc);
    // Where each open container's slots end: a container spans the slots up to its `next`. The
    // containers that ended are only popped when the next one opens, where the depth matters:
    // a scalar, nearly every slot, costs one test of its type (measured on the 100 KB order:
    // 296k instructions a call with the pops tested at every slot, 5.8% of its execute_json;
    // 173k so).
    FrameStack<yyjson_val *> open_ends;
    constexpr unsigned checked_types = (1u << YYJSON_TYPE_RAW) | (1u << YYJSON_TYPE_ARR) | (1u << YYJSON_TYPE_OBJ);
    for (; value < end; ++value) {
        if (!((checked_types >> unsafe_yyjson_get_type(value)) & 1u)) [[likely]]
            continue;
        if (unsafe_yyjson_is_ctn(value)) {
            while (!open_ends.empty() && value >= open_ends.top())
                open_ends.pop();
            if (open_ends.size() == max_depth) {
                raise_depth();
                return false;
            }
            if (!open_ends.push(unsafe_yyjson_get_next(value)))
                return false;
        } else if (!raw_number_fits(unsafe_yyjson_get_len(value))) {
            raise_number_too_long();
            return false;
        }
    }
    return true;
}

/// The members of one object node matched to the fields of a plan, found by key the way a
/// lookup in `loads`' dict of that object finds them: the value of the last member with that
/// key. One pass over the members sets each field's slot from its key's text (the plan's
/// `FieldNames`), so that the cost grows with members plus fields whatever their order; a later
/// member of the same key overwrites the slot. A field whose name is not an exact str goes
/// through a dict of the members' decoded keys instead, built when such a field is first reached,
/// in which the name's own hash and comparisons run as they would in `loads`' dict. The slots of
/// a few fields are held in the object itself, of more in the room lent (`room_size` slots at
/// `room`), when it is large enough, of the rest on the heap.
class MemberSlots {
public:
    MemberSlots(const FieldRecords &records, yyjson_val *object, yyjson_val **room, std::size_t room_size, bool check_raws)
        : names_(records.names()), object_(object), room_(room), room_size_(room_size), check_raws_(check_raws) {}
    MemberSlots(const MemberSlots &) = delete;
    MemberSlots &operator=(const MemberSlots &) = delete;
    ~MemberSlots() {
        if (slots_ != inline_slots_ && slots_ != room_)
            std::free(slots_);
    }

    /// Sets the slots from the members. With `check_raws`, it also raises the error that `loads`
    /// raises for a member whose value is a raw number too long to decode: in a long document
    /// without nested containers, where no check of the whole document ran, this is where it is
    /// found, in document order and before any field's step. False with that ValueError, or
    /// MemoryError, set.
    bool fill(std::size_t fields) {
        if (fields > inline_capacity && fields <= room_size_) {
            slots_ = room_;
        } else if (fields > inline_capacity) {
            slots_ = static_cast<yyjson_val **>(std::malloc(fields * sizeof(yyjson_val *)));
            if (!slots_) {
                slots_ = inline_slots_;
                PyErr_NoMemory();
                return false;
            }
        }
        std::memset(slots_, 0, fields * sizeof(yyjson_val *));
        const std::size_t count = unsafe_yyjson_get_len(object_);
        yyjson_val *first = unsafe_yyjson_get_first(object_);
        // Bodies usually list their members in the plan's order: the field after the last one
        // matched is tried before the table.
        std::uint32_t guess = 0;
        auto match = [&](yyjson_val *key) {
            yyjson_val *value = key + 1;
            if (check_raws_ && unsafe_yyjson_is_raw(value) && !raw_number_fits(unsafe_yyjson_get_len(value))) [[unlikely]] {
                raise_number_too_long();
                return false;
            }
            const std::uint32_t field = names_.find(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key), guess);
            if (field != FieldNames::none) {
                slots_[field] = value;
                guess = field + 1;
            }
            return true;
        };
        // When every value takes one slot (no nonempty container), the members lie two slots
        // apart: no member's place waits on reading the one before it, as following each value
        // to the next does (80 plain fields, by the time-stamp counter: 486 cycles a fill that
        // follows them, 365 so, of about 4000 a call).
        if (unsafe_yyjson_get_next(object_) == first + 2 * count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!match(first + 2 * i))
                    return false;
            }
            return true;
        }
        yyjson_val *key = first;
        for (std::size_t i = 0; i < count; ++i, key = unsafe_yyjson_get_next(key + 1)) {
            if (!match(key))
                return false;
        }
        return true;
    }

    /// `value` receives the member's value node when found.
    Lookup get(std::size_t index, PyObject *name, yyjson_val *&value) {
        const std::uint32_t slot = names_.slot(index);
        if (slot == FieldNames::by_lookup) [[unlikely]]
            return get_by_dict(name, value);
        if (slot == FieldNames::unmatched)
            return Lookup::Missing;
        value = slots_[slot];
        return value ? Lookup::Found : Lookup::Missing;
    }

private:
    static constexpr std::size_t inline_capacity = 16;

    /// The lookup of a name that is not an exact str. The dict maps each decoded key to where
    /// the value of its last member lies in the document, filled in document order as `loads`
    /// fills its own.
    Lookup get_by_dict(PyObject *name, yyjson_val *&value) {
        if (!keys_) {
            nb::object keys = nb::steal(PyDict_New());
            if (!keys)
                return Lookup::Error;
            const std::size_t count = unsafe_yyjson_get_len(object_);
            yyjson_val *key = unsafe_yyjson_get_first(object_);
            for (std::size_t i = 0; i < count; ++i, key = unsafe_yyjson_get_next(key + 1)) {
                nb::object text = nb::steal(str_from_utf8(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key)));
                nb::object offset = nb::steal(PyLong_FromSize_t(static_cast<std::size_t>(key + 1 - object_)));
                if (!text || !offset || PyDict_SetItem(keys.ptr(), text.ptr(), offset.ptr()) < 0)
                    return Lookup::Error;
            }
            keys_ = std::move(keys);
        }
        PyObject *found = nullptr;
        const int status = PyDict_GetItemRef(keys_.ptr(), name, &found);
        if (status <= 0)
            return status == 0 ? Lookup::Missing : Lookup::Error;
        const std::size_t offset = PyLong_AsSize_t(found);
        Py_DECREF(found);
        value = object_ + offset;
        return Lookup::Found;
    }

    const FieldNames &names_;
    yyjson_val *object_;
    yyjson_val **room_;
    std::size_t room_size_;
    bool check_raws_;
    yyjson_val *inline_slots_[inline_capacity];
    yyjson_val **slots_ = inline_slots_;
    nb::object keys_;
};

/// What the root object's walk gets from `validate_json`: whether its members' raw numbers are
/// its to check, and room for its slots and values in the frame of `validate_json`, a frame that
/// there is one of, where each nested object's walk holds 16 of each in its own. Lent to plans of
/// 17 to 64 fields, the room made 20 plain fields 7% faster than the two heap arrays.
struct RootWalk {
    static constexpr std::size_t size = 64;
    bool check_raws;
    yyjson_val *slots[size];
    PyObject *values[size];
};

StepResult validate_object(const FieldPlan &plan, yyjson_val *object, nb::object &out, RootWalk *root = nullptr);

/// Whether the failed conversion of a scalar `node` for an INT field or element is declined: an
/// integer beyond the interpreter's limit of digits, whose ValueError `loads` raises. INT declines
/// it, as it did an infinity before that limit was heeded, and the framework's fallback meets the
/// error in `loads`; every other reader of the value raises it here, as `loads` does.
/// Python errors declined: that ValueError, for INT.
[[gnu::cold, gnu::noinline]] bool declines_unconverted(const CompiledField &field, yyjson_val *node) {
    if (field.code != INT || !unsafe_yyjson_is_raw(node) || !PyErr_ExceptionMatches(PyExc_ValueError))
        return false;
    PyErr_Clear();
    return true;
}

/// A nested plan's field or element, validated from its node as `coerce_value` validates the
/// dict `loads` builds of it.
/// Python errors declined: those of the nested plan's steps (too deep a nesting raises RecursionError).
StepResult coerce_nested_node(const CompiledField &field, yyjson_val *node, nb::object &out) {
    if (!field.nested || !unsafe_yyjson_is_obj(node))
        return Fallback;
    RecursionGuard guard;
    if (!guard.entered())
        return Error;
    return validate_object(*field.nested, node, out);
}

/// The items of a LIST, SET or TUPLE field from an array node, each element built (or, for a
/// nested plan, validated) from its own node, then made the field's container.
/// Python errors declined: those of the elements' coercion and of building a set.
StepResult coerce_items_node(const CompiledField &field, yyjson_val *node, nb::object &out) {
    if (!unsafe_yyjson_is_arr(node))
        return Fallback;
    const auto size = static_cast<Py_ssize_t>(unsafe_yyjson_get_len(node));
    nb::object items = nb::steal(PyList_New(size));
    if (!items)
        return Error;
    // Python code runs while slots are still NULL: out of the collector's sight, nothing can
    // reach the list half-filled.
    PyObject_GC_UnTrack(items.ptr());
    yyjson_val *element = unsafe_yyjson_get_first(node);
    for (Py_ssize_t i = 0; i < size; ++i, element = unsafe_yyjson_get_next(element)) {
        nb::object coerced;
        StepResult step;
        if (field.code == NESTED) {
            step = coerce_nested_node(field, element, coerced);
        } else if (field.code != PASSTHROUGH && unsafe_yyjson_is_ctn(element)) {
            // Every element code but PASSTHROUGH declines a list or a dict: those are not built.
            step = Fallback;
        } else {
            nb::object value = nb::steal(json_value(element));
            step = value ? coerce_element(field, value.ptr(), coerced)
                         : declines_unconverted(field, element) ? Fallback : Error;
        }
        if (step != Ok)
            return step;
        PyList_SET_ITEM(items.ptr(), i, coerced.release().ptr());
    }
    PyObject_GC_Track(items.ptr());
    return finish_items(field, std::move(items), out);
}

StepResult validate_other_node(const CompiledField &field, yyjson_val *node, nb::object &out);

/// One present, non-null member of a field, as `validate_value` takes the value `loads` builds of
/// it. Nested plans and the items of lists, sets and tuples come from their nodes; a dict, and a
/// list or a dict given to CHOICE or ENUM (which look at any value), are built whole; every
/// other field declines a list or a dict, which is then not built.
/// Python errors declined: those of the steps it runs.
StepResult validate_node(const CompiledField &field, yyjson_val *node, nb::object &out) {
    // The common fields, an int, a float or a str given as such, made from the node here and
    // checked: what `validate_value` does with them (keep an exact int, a finite float, a str
    // that passes the string check) without its dispatch and with no reference taken and
    // dropped (measured: 80 plain fields spent 86 instructions each in that call).
    if (field.container == CONTAINER_NONE) {
        nb::object value;
        const std::uint8_t tag = unsafe_yyjson_get_tag(node);
        if (field.code == INT && tag == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT))
            value = nb::steal(PyLong_FromLongLong(unsafe_yyjson_get_sint(node)));
        else if (field.code == INT && tag == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT))
            value = nb::steal(PyLong_FromUnsignedLongLong(unsafe_yyjson_get_uint(node)));
        else if (field.code == FLOAT && tag == (YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL)) {
            const double real = unsafe_yyjson_get_real(node);
            if (!std::isfinite(real))
                return Fallback;
            value = nb::steal(PyFloat_FromDouble(real));
        } else if (field.code == STR && unsafe_yyjson_is_str(node)) {
            value = nb::steal(str_from_utf8(unsafe_yyjson_get_str(node), unsafe_yyjson_get_len(node)));
            if (value && !passes_str_check(value.ptr(), field.flags))
                return Fallback;
        } else {
            return validate_other_node(field, node, out);
        }
        if (!value)
            return Error;
        const StepResult step = has_value_constraints(field) ? check_constraints(field, value.ptr()) : Ok;
        if (step == Ok)
            out = std::move(value);
        return step;
    }
    return validate_other_node(field, node, out);
}

/// `validate_node` for the fields and nodes it does not make itself.
/// Python errors declined: those of the steps it runs.
StepResult validate_other_node(const CompiledField &field, yyjson_val *node, nb::object &out) {
    const bool nested = field.container == CONTAINER_NONE && field.code == NESTED;
    if (nested || (field.container != CONTAINER_NONE && field.container != CONTAINER_DICT)) {
        StepResult step = nested ? coerce_nested_node(field, node, out) : coerce_items_node(field, node, out);
        return step == Ok ? check_constraints(field, out.ptr()) : step;
    }
    PyObject *value;
    if (!unsafe_yyjson_is_ctn(node)) [[likely]] {
        if (field.container == CONTAINER_DICT)
            return Fallback;
        value = convert_scalar(node);
    } else {
        if (field.container == CONTAINER_DICT ? !unsafe_yyjson_is_obj(node) : field.code != CHOICE && field.code != ENUM)
            return Fallback;
        value = json_value(node);
    }
    nb::object built = nb::steal(value);
    if (!built)
        return declines_unconverted(field, node) ? Fallback : Error;
    return validate_value(field, built.ptr(), out);
}

/// An object node of the document, its fields found among its members by name; the root's walk
/// is given `root`.
class DocumentPayload {
public:
    using Value = yyjson_val *;
    DocumentPayload(const FieldRecords &records, yyjson_val *object, RootWalk *root)
        : members_(records, object, root ? root->slots : nullptr, root ? RootWalk::size : 0, root && root->check_raws),
          values_{root ? root->values : nullptr, root ? RootWalk::size : 0} {}
    /// False with the exception set (a raw number too long to decode, or MemoryError).
    bool start(std::size_t fields) { return members_.fill(fields); }
    Lookup find(std::size_t index, const CompiledField &field, yyjson_val *&node) {
        return members_.get(index, field.name.ptr(), node);
    }
    static bool is_null(yyjson_val *node) { return unsafe_yyjson_is_null(node); }
    static StepResult validate(const CompiledField &field, yyjson_val *node, nb::object &out) {
        return validate_node(field, node, out);
    }
    ValueRoom value_room() const { return values_; }

private:
    MemberSlots members_;
    ValueRoom values_;
};

/// `validate_payload` over an object node: the same walk, with each value built from its
/// member's node only when the field reads it.
/// Python errors declined: those of the field steps.
StepResult validate_object(const FieldPlan &plan, yyjson_val *object, nb::object &out, RootWalk *root) {
    const PlanRun<FieldRecords> run(plan.state());
    DocumentPayload fields(run.state(), object, root);
    return validate_fields(run.state(), fields, out);
}

} // namespace

StepResult validate_json(const FieldPlan &plan, PyObject *data, nb::object &out) {
    JsonInput input;
    if (!input.open(data))
        return Error;
    const std::size_t length = input.length();
    if (length == 0) {
        raise_empty_input();
        return Error;
    }
    ParsedDocument parsed(input.data(), length);
    // The document holds its own copy: validation may run Python code, which must find a
    // bytearray free to resize, as after `loads`.
    input.release();
    yyjson_val *root = parsed.root();
    if (!root)
        return Error;
    if (!unsafe_yyjson_is_obj(root))
        return length >= checked_length && !check_document(parsed.doc()) ? Error : Fallback;
    // A root object whose every value takes one slot (a scalar, or an empty container) nests two
    // deep at most, so only its raw numbers can be in error, and the fill of its members finds
    // those (80 plain fields: the check of the whole document was 4% of an execute_json).
    RootWalk walk;
    walk.check_raws = false;
    if (length >= checked_length) {
        const bool flat = yyjson_doc_get_val_count(parsed.doc()) == 1 + 2 * unsafe_yyjson_get_len(root);
        if (!flat && !check_document(parsed.doc()))
            return Error;
        walk.check_raws = flat;
    }
    return validate_object(plan, root, out, &walk);
}

} // namespace dv
