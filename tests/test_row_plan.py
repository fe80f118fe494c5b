"""RowPlan: hydration of row dicts into model instances, its declines and hostile callbacks."""

import datetime as dt
import gc
import sys
import tracemalloc
import uuid
import weakref
from decimal import Decimal

import pytest

from conftest import FREE_THREADED
from dravik._velarin import ColumnFlags as CF
from dravik._velarin import RowPlan
from dravik._velarin import TypeCode as T

UID = uuid.UUID("12345678-1234-5678-1234-567812345678")
NOT_HANDLED = "<not handled>"


class Model:
    init_runs = 0
    hooked = []

    def __init__(self):
        Model.init_runs += 1

    def __setattr__(self, name, value):
        Model.hooked.append(name)
        object.__setattr__(self, name, value)

    @property
    def guarded(self):
        return "property"

    @guarded.setter
    def guarded(self, value):
        raise AssertionError("the property must be bypassed")


def related(value, *, field_name, owner_model_name):
    return ("fk", value, field_name, owner_model_name)


def make_plan(columns, model=Model, wrapper=related, name="Model"):
    plan = RowPlan()
    plan.set_model(model, wrapper, name)
    for key, attr, code, flags in columns:
        plan.add(key, attr, code, flags)
    return plan


def hydrate_one(code, raw):
    """The converted value of one cell, or NOT_HANDLED when the call answers None."""
    result = make_plan([("k", "v", code, 0)]).execute([{"k": raw}])
    return NOT_HANDLED if result is None else vars(result[0])["v"]


class MyStr(str):
    pass


class MyUUID(uuid.UUID):
    pass


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


SENTINEL = object()


@pytest.mark.parametrize("code, raw, expected", [
    (T.STR, 5, 5), (T.INT, "x", "x"), (T.FLOAT, "1.5", "1.5"), (T.BYTES, "s", "s"),
    (T.BOOL, 0, False), (T.BOOL, "x", True), (T.BOOL, Falsy(), NOT_HANDLED),
    (T.DATE, "2024-01-31", dt.date(2024, 1, 31)), (T.DATE, " \t", None), (T.DATE, "", None),
    (T.DATE, "é", NOT_HANDLED), (T.DATE, "bad", NOT_HANDLED), (T.DATE, 5, 5),
    (T.DATE, dt.datetime(2024, 1, 1, 5), dt.datetime(2024, 1, 1, 5)), (T.DATE, MyStr("x"), MyStr("x")),
    (T.DATETIME, "2024-01-31T10:00:00", dt.datetime(2024, 1, 31, 10)), (T.DATETIME, "\n", None),
    (T.TIME, "10:30", dt.time(10, 30)), (T.TIME, "  ", None), (T.TIME, "25:00", NOT_HANDLED),
    (T.DECIMAL, "1.5", Decimal("1.5")), (T.DECIMAL, 0.1, Decimal("0.1")), (T.DECIMAL, 7, Decimal(7)),
    (T.DECIMAL, "", None), (T.DECIMAL, "x", NOT_HANDLED), (T.DECIMAL, "é", NOT_HANDLED),
    (T.UUID, UID, UID), (T.UUID, str(UID), UID), (T.UUID, "{%s}" % UID, UID), (T.UUID, " ", None),
    (T.UUID, UID.int, NOT_HANDLED), (T.UUID, "nope", NOT_HANDLED), (T.UUID, MyUUID(int=1), NOT_HANDLED),
    (T.JSON, "[1]", [1]), (T.JSON, b'{"a": 1}', {"a": 1}), (T.JSON, "bad", "bad"),
    (T.JSON, bytearray(b"[1]"), bytearray(b"[1]")),
    (T.PASSTHROUGH, 1, NOT_HANDLED), (T.DURATION, 1, NOT_HANDLED), (T.ENUM, 1, NOT_HANDLED),
    (T.UNSUPPORTED, 1, NOT_HANDLED), (256 + T.INT, SENTINEL, SENTINEL),
])
def test_conversion_per_code(code, raw, expected):
    got = hydrate_one(code, raw)
    assert got == expected and type(got) is type(expected)


def test_unconverted_values_are_the_row_objects():
    for code in (T.STR, T.INT, T.DATE, T.JSON):
        assert hydrate_one(code, SENTINEL) is SENTINEL


def test_hydration_bypasses_init_setattr_and_properties():
    Model.init_runs, Model.hooked = 0, []
    plan = make_plan([("id", "id", T.INT, 0), ("g", "guarded", T.STR, 0), ("n", "name", T.STR, CF.NULLABLE)])
    rows = [{"id": 1, "g": "a", "n": None, "extra": 0}, {"id": 2, "g": "b", "n": "x"}]
    objs = plan.execute(rows)
    assert [type(o) for o in objs] == [Model, Model]
    assert vars(objs[0]) == {"id": 1, "guarded": "a", "name": None,
                             "_original_values": {"id": 1, "guarded": "a", "name": None}}
    assert objs[1].guarded == "property" and vars(objs[1])["guarded"] == "b"
    assert Model.init_runs == 0 and Model.hooked == ["_original_values"] * 2


def test_snapshot_holds_the_stored_objects():
    plan = make_plan([("a", "a", T.DATE, 0), ("b", "b", T.UUID, CF.FK_WRAP), ("c", "c", T.JSON, 0)])
    (obj,) = plan.execute([{"a": "2024-01-01", "b": str(UID), "c": "[1]"}])
    attrs = vars(obj)
    snapshot = attrs.pop("_original_values")
    assert snapshot.keys() == attrs.keys()
    assert all(snapshot[k] is attrs[k] for k in attrs)


def test_fk_wrapping_with_its_keywords():
    calls = []
    name = ("model", "name")

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return object()

    plan = make_plan([("a_id", "a", T.UUID, CF.FK_WRAP), ("b_id", "b", T.INT, CF.FK_WRAP | CF.NULLABLE)],
                     wrapper=wrapper, name=name)
    objs = plan.execute([{"a_id": str(UID), "b_id": None}, {"a_id": UID, "b_id": 3}])
    assert calls == [((UID,), {"field_name": "a", "owner_model_name": name})] * 2 + \
        [((3,), {"field_name": "b", "owner_model_name": name})]
    assert calls[0][1]["owner_model_name"] is name
    assert vars(objs[0])["b"] is None
    assert plan.execute([{"a_id": "bad", "b_id": 1}]) is None
    assert related(1, field_name="a", owner_model_name="M") == \
        vars(make_plan([("k", "a", T.INT, CF.FK_WRAP)], name="M").execute([{"k": 1}])[0])["a"]


def test_later_column_with_the_same_attr_wins():
    plan = make_plan([("a", "x", T.INT, 0), ("b", "x", T.INT, 0)])
    (obj,) = plan.execute([{"a": 1, "b": 2}])
    assert vars(obj) == {"x": 2, "_original_values": {"x": 2}}


def test_dict_subclass_rows_use_their_storage():
    class Row(dict):
        def __getitem__(self, key):
            raise AssertionError("not used")

    (obj,) = make_plan([("a", "a", T.INT, 0)]).execute([Row(a=1)])
    assert vars(obj)["a"] == 1


class BadKey:
    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ValueError("eq")


class RefusingModel:
    def __setattr__(self, name, value):
        raise AttributeError(name)


@pytest.mark.parametrize("columns, rows, model", [
    ([], (), Model),
    ([], type("L", (list,), {})(), Model),
    ([("a", "a", T.INT, 0)], [{"a": 1}, 1], Model),
    ([("a", "a", T.INT, 0)], [{"a": 1}, {}], Model),
    ([("a", "a", T.INT, 0)], [{BadKey(): 1}], Model),
    ([("a", "a", T.DATE, 0)], [{"a": "bad"}], Model),
    ([("a", "a", T.INT, CF.FK_WRAP)], [{"a": "raise"}], Model),
    ([("a", ["unhashable"], T.INT, 0)], [{"a": 1}], Model),
    ([("a", "a", T.INT, 0)], [{"a": 1}], RefusingModel),
])
def test_none_for_the_whole_call(columns, rows, model):
    def wrapper(value, **kw):
        raise ValueError(value)

    assert make_plan(columns, model=model, wrapper=wrapper).execute(rows) is None


def test_exceptions_that_propagate():
    exc = LookupError("new")

    class Failing:
        def __new__(cls):
            raise exc

    class Slotted:
        __slots__ = ("a",)

    with pytest.raises(LookupError) as info:
        make_plan([], model=Failing).execute([{}])
    assert info.value is exc
    with pytest.raises(AttributeError):
        make_plan([("a", "a", T.INT, 0)], model=Slotted).execute([{"a": 1}])


def test_execute_before_set_model():
    plan = RowPlan()
    plan.add("a", "a", T.INT, 0)
    assert plan.execute([]) == []
    assert plan.execute([1]) is None
    with pytest.raises(RuntimeError, match="^dravik._velarin: "):
        plan.execute([{"a": 1}])


def test_set_model_without_a_usable_new():
    plan = make_plan([("a", "a", T.INT, 0)])

    class NoNew:
        __new__ = None

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__new__":
                raise AttributeError(name)
            return super().__getattribute__(name)

    for model in (NoNew, Meta("Hidden", (), {})):
        with pytest.raises(TypeError, match="^dravik._velarin: "):
            plan.set_model(model, related, "X")
    (obj,) = plan.execute([{"a": 1}])
    assert type(obj) is Model


def test_argument_matching():
    plan = RowPlan()
    with pytest.raises(TypeError):
        plan.set_model(None, related, "M")
    with pytest.raises(TypeError):
        plan.add("a", None, 1, 0)
    with pytest.raises(TypeError):
        plan.execute(None)
    plan.add("a", "a", 2**31 - 1, -1)
    assert len(plan) == 1 and len(RowPlan()) == 0


# ---------------------------------------------------------------------------------------------
# Hostile callbacks.

def test_wrapper_that_clears_the_rows_list():
    rows = [{"a": 1}, {"a": 2}, {"a": 3}]

    def wrapper(value, **kw):
        rows.clear()
        return value

    assert make_plan([("a", "a", T.INT, CF.FK_WRAP)], wrapper=wrapper).execute(rows) is None


def test_new_that_appends_to_the_rows_list():
    rows = [{"a": 1}, {"a": 2}]

    class Growing:
        def __new__(cls):
            rows.append({"a": 0})
            return object.__new__(cls)

    assert make_plan([("a", "a", T.INT, 0)], model=Growing).execute(rows) is None
    assert len(rows) == 3  # the walk stops at the first change


def test_hooks_that_drop_the_row_being_read():
    rows = [{"a": 1, "b": 2}]

    def wrapper(value, **kw):
        rows[0].clear()
        del rows[:]
        return value

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP), ("b", "b", T.INT, 0)], wrapper=wrapper)
    assert plan.execute(rows) is None


def test_snapshot_setter_that_shrinks_the_rows_on_the_last_row():
    rows = [{"a": 1}, {"a": 2}]

    class Shrinking:
        def __setattr__(self, name, value):
            if rows and self.__dict__["a"] == 2:
                rows.pop()
            object.__setattr__(self, name, value)

    assert make_plan([("a", "a", T.INT, 0)], model=Shrinking).execute(rows) is None


@pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded build lets a change through mid-run, the run keeping the state it "
    "started with (tests/test_free_threading_plans.py)")
def test_changing_the_plan_during_execute_is_refused():
    errors = []

    def wrapper(value, **kw):
        for change in (lambda: plan.add("b", "b", T.INT, 0), lambda: plan.set_model(Model, related, "M")):
            try:
                change()
            except RuntimeError as exc:
                errors.append(str(exc))
        return value

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP)], wrapper=wrapper)
    assert len(plan.execute([{"a": 1}])) == 1
    assert len(plan) == 1 and len(errors) == 2
    assert all(e.startswith("dravik._velarin: ") for e in errors)


# ---------------------------------------------------------------------------------------------
# Ownership.

def test_reference_counts_are_stable_over_each_outcome():
    name, big = "ModelName", 10**30
    raw_uuid = str(UID)

    class Boom(Exception):
        pass

    class Exploding:
        def __new__(cls):
            raise Boom

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP), ("u", "u", T.UUID, 0)], name=name)
    bad = make_plan([("a", "a", T.INT, 0)], model=Exploding)
    ok_rows = [{"a": big, "u": raw_uuid}] * 3
    fallback_rows = [{"a": big, "u": raw_uuid}, {"a": big, "u": "bad"}]
    watched = [Model, related, name, big, raw_uuid, Exploding, ok_rows[0], fallback_rows[1]]
    gc.collect()  # garbage cycles of earlier tests hold references too; the loop may collect them
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(1000):
        assert len(plan.execute(ok_rows)) == 3
        assert plan.execute(fallback_rows) is None
        with pytest.raises(Boom):
            bad.execute(ok_rows)
    del _
    assert [sys.getrefcount(o) for o in watched] == before


class Plain:
    pass


def test_memory_stays_flat():
    plan = make_plan([("a", "a", T.DECIMAL, 0), ("b", "b", T.INT, CF.FK_WRAP)], model=Plain)
    batches = [[{"a": "1.5", "b": 1}] * 2, [{"a": "1.5", "b": 1}, {"a": "x", "b": 1}]]
    for rows in batches:
        plan.execute(rows)
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for i in range(100_000):
            plan.execute(batches[i & 1])
        growth = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert growth < 10_000


def test_plan_held_by_its_model_is_collected():
    class Owner:
        pass

    plan = make_plan([("a", "a", T.INT, 0)], model=Owner)
    Owner.plan = plan
    refs = weakref.ref(plan), weakref.ref(Owner)
    del plan, Owner
    gc.collect()
    assert refs[0]() is None and refs[1]() is None


def test_models_with_their_own_creation():
    import abc

    class Abstract(abc.ABC):
        @abc.abstractmethod
        def run(self):
            ...

    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="abstract"):
        make_plan([], model=Abstract).execute([{}])
    (obj,) = make_plan([("a", "a", T.INT, 0)], model=Mapping).execute([{"a": 1}])
    assert type(obj) is Mapping and obj == {} and vars(obj)["a"] == 1


class Plain:
    pass


class SlotsAndDict:
    __slots__ = ("s", "__dict__")


class NewSetsAttribute:
    def __new__(cls):
        obj = object.__new__(cls)
        obj.made = True
        return obj


class DictOffsetBase(Exception):  # a built-in base whose instances keep their dict at an offset
    pass


@pytest.mark.parametrize("model, before", [
    (Plain, {}), (SlotsAndDict, {}), (NewSetsAttribute, {"made": True}), (DictOffsetBase, {}), (Model, {}),
])
def test_instance_dicts_whatever_the_model_layout(model, before):
    plan = make_plan([("b", "b", T.INT, 0), ("a", "a", T.DATE, 0), ("b2", "b", T.STR, 0)], model=model)
    objs = plan.execute([{"a": "2024-01-02", "b": 1, "b2": "x"}, {"a": None, "b": 2, "b2": None}])
    for obj, (a, b) in zip(objs, [(dt.date(2024, 1, 2), "x"), (None, None)]):
        attrs = vars(obj)
        assert type(obj) is model and attrs is obj.__dict__
        assert list(attrs.items()) == [*before.items(), ("b", b), ("a", a), ("_original_values", {"b": b, "a": a})]
        assert list(attrs["_original_values"]) == ["b", "a"] and attrs["_original_values"] is not attrs
        obj.later = 1
        assert vars(obj)["later"] == 1 and "later" not in attrs["_original_values"]


def test_half_filled_result_list_is_out_of_reach():
    """Python code that runs mid-call must not find the result list with empty slots."""
    seen = []

    class Spy:
        def __new__(cls):
            for obj in gc.get_objects():
                if type(obj) is list and len(obj) == 3:
                    seen.append(list(obj))  # iterating a list with empty slots would crash
            return object.__new__(cls)

    plan = make_plan([("k", "v", T.INT, 0)], model=Spy)
    result = plan.execute([{"k": 1}, {"k": 2}, {"k": 3}])
    assert [vars(r)["v"] for r in result] == [1, 2, 3]
    assert gc.is_tracked(result)


# ---------------------------------------------------------------------------------------------
# Foreign-key wrappers that are classes: each value comes out as calling the class makes it.

class Ref:
    __slots__ = ("value", "field_name", "owner")

    def __init__(self, value, *, field_name, owner_model_name):
        self.value, self.field_name, self.owner = value, field_name, owner_model_name


class RefWithDict:
    def __init__(self, value, **keywords):
        self.value, self.keywords = value, keywords


class RefChild(RefWithDict):
    pass


class RefReturning:
    def __init__(self, value, **keywords):
        return value


class RefRaising:
    def __init__(self, value, **keywords):
        raise ValueError(value)


class RefWithoutInit:
    pass


class RefObjectInit:
    __init__ = object.__init__


class RefOwnNew:
    def __new__(cls, *args, **keywords):
        obj = object.__new__(cls)
        obj.made_with = (args, keywords)
        return obj

    def __init__(self, value, **keywords):
        self.value = value


class RefNewOfOther:
    def __new__(cls, *args, **keywords):
        return ("other", args, keywords)

    def __init__(self, value, **keywords):
        raise AssertionError("not an instance of the class: never initialised")


class RefCallingMeta(type):
    def __call__(cls, *args, **keywords):
        return ("meta", args, keywords)


class RefWithMeta(metaclass=RefCallingMeta):
    def __init__(self, value, **keywords):
        raise AssertionError("the metaclass decides")


class RefInitStatic:
    @staticmethod
    def __init__(*args, **keywords):
        RefInitStatic.seen = (args, keywords)


def abstract_ref():
    import abc

    class RefAbstract(abc.ABC):
        def __init__(self, value, **keywords):
            self.value = value

        @abc.abstractmethod
        def resolve(self):
            ...

    return RefAbstract


def describe(obj):
    """What a wrapper made, comparable across calls: its type and its state."""
    if isinstance(obj, tuple):
        return obj
    slots = {name: getattr(obj, name) for name in getattr(type(obj), "__slots__", ())}
    return type(obj), slots, dict(getattr(obj, "__dict__", {}))


@pytest.mark.parametrize("wrapper", [
    Ref, RefWithDict, RefChild, RefReturning, RefRaising, RefWithoutInit, RefObjectInit, RefOwnNew,
    RefNewOfOther, RefWithMeta, RefInitStatic, abstract_ref(),
], ids=lambda w: w.__name__)
def test_class_wrappers_make_what_calling_them_makes(wrapper):
    name = ("model", "name")
    values = [7, str(UID)]
    try:
        expected = [describe(wrapper(v if i == 0 else UID, field_name=attr, owner_model_name=name))
                    for i, (v, attr) in enumerate(zip(values, ["a", "b"]))]
    except Exception:
        expected = NOT_HANDLED
    plan = make_plan([("a_id", "a", T.INT, CF.FK_WRAP), ("b_id", "b", T.UUID, CF.FK_WRAP)],
                     model=Plain, wrapper=wrapper, name=name)
    result = plan.execute([{"a_id": values[0], "b_id": values[1]}])
    got = NOT_HANDLED if result is None else [describe(vars(result[0])[k]) for k in "ab"]
    assert got == expected


def test_class_wrapper_changed_by_its_own_init_between_rows():
    seen = []

    def second(self, value, **keywords):
        seen.append(("second", value))
        type(self).__new__ = lambda cls, *a, **k: ("new", a, k)

    class Changing:
        def __init__(self, value, **keywords):
            seen.append(("first", value))
            type(self).__init__ = second

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP)], model=Plain, wrapper=Changing, name="M")
    objs = plan.execute([{"a": 1}, {"a": 2}, {"a": 3}])
    assert seen == [("first", 1), ("second", 2)]
    assert vars(objs[2])["a"] == ("new", (3,), {"field_name": "a", "owner_model_name": "M"})

    class Dropping:
        def __init__(self, value, **keywords):
            del type(self).__init__

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP)], model=Plain, wrapper=Dropping, name="M")
    assert plan.execute([{"a": 1}]) is not None
    assert plan.execute([{"a": 1}]) is None  # object() takes no arguments now


def test_class_wrapper_reference_counts_are_stable():
    name, big = "ModelName", 10**30
    plans = [make_plan([("a", "a", T.INT, CF.FK_WRAP)], model=Plain, wrapper=w, name=name)
             for w in (Ref, RefReturning, RefRaising, RefOwnNew)]
    rows = [{"a": big}] * 3
    watched = [Ref, RefReturning, RefRaising, RefOwnNew, name, big, rows[0]]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(1000):
        for plan in plans:
            plan.execute(rows)
    del _, plan
    assert [sys.getrefcount(o) for o in watched] == before


# Class changes made by Python code mid-call. The crashing shapes run in a subprocess, so that a
# regression fails one test instead of ending the run.

CLASS_FROM_NEW = """
from dravik._velarin import RowPlan, TypeCode, ColumnFlags
class Model:
    def __new__(cls): return cls
    def name(self): return "method"
def related_not_loaded(value, field_name, owner_model_name):
    return Model.name
p = RowPlan(); p.set_model(Model, related_not_loaded, "Model")
p.add("name", "name", TypeCode.STR, 0)
p.add("fk", "fk", TypeCode.INT, ColumnFlags.FK_WRAP)
Model.name; Model.name
try:
    p.execute([{"name": "x", "fk": 1}])
except TypeError as error:
    print(error)
print(Model.name(None), sorted(k for k in vars(Model) if not k.startswith("__")))
"""


def test_new_returning_its_class_is_refused_without_touching_the_class():
    import subprocess

    done = subprocess.run([sys.executable, "-c", CLASS_FROM_NEW], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "dravik._velarin: Model.__new__ returned a class, not an instance",
        "method ['name']",
    ]


class Victim:
    def meth(self):
        return "ok"


def _swap_new(cls, new):
    def wrapper(value, **keywords):
        cls.__new__ = new
        return value
    return wrapper


def _swap_init(cls):
    def wrapper(value, **keywords):
        cls.__init__ = lambda self: (_ for _ in ()).throw(AssertionError("__init__ must not run"))
        return value
    return wrapper


def _hook_attributes(cls):
    def wrapper(value, **keywords):
        cls.__setattr__ = lambda self, name, value: None
        cls.extra = property(lambda self: "property")
        return value
    return wrapper


@pytest.mark.parametrize("change", [
    lambda cls: _swap_new(cls, staticmethod(lambda c: Victim)),
    lambda cls: _swap_new(cls, staticmethod(lambda c: cls)),
    lambda cls: _swap_new(cls, staticmethod(lambda c: 42)),
    lambda cls: _swap_new(cls, staticmethod(lambda c: object.__new__(Victim))),
    lambda cls: _swap_init(cls),
    lambda cls: _hook_attributes(cls),
], ids=["new->other class", "new->own class", "new->int", "new->other instance", "init", "setattr+property"])
def test_class_changed_by_the_wrapper_mid_call_still_gets_the_new_fetched_at_set_model(change):
    """Every row is made by the `__new__` that set_model fetched (object.__new__ here)."""
    class Model:
        pass

    victim_attrs = dict(vars(Victim))
    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP), ("b", "b", T.STR, 0)], model=Model, wrapper=change(Model))
    objs = plan.execute([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}, {"a": 3, "b": "z"}])
    assert [type(o) for o in objs] == [Model] * 3
    assert [(vars(o)["a"], vars(o)["b"]) for o in objs] == [(1, "x"), (2, "y"), (3, "z")]
    assert dict(vars(Victim)) == victim_attrs and Victim().meth() == "ok"


def test_new_returning_a_class_or_a_foreign_instance():
    class ToClass:
        def __new__(cls):
            return Victim

    class ToOther:
        def __new__(cls):
            return object.__new__(Plain)

    victim_attrs = dict(vars(Victim))
    with pytest.raises(TypeError, match=r"ToClass.__new__ returned a class, not an instance"):
        make_plan([("a", "a", T.INT, 0)], model=ToClass).execute([{"a": 1}])
    assert dict(vars(Victim)) == victim_attrs
    (obj,) = make_plan([("a", "a", T.INT, 0)], model=ToOther).execute([{"a": 1}])
    assert type(obj) is Plain and vars(obj) == {"a": 1, "_original_values": {"a": 1}}


def _snapshot_setattr(cls, seen):
    def hook(self, name, value):
        seen.append(name)
        object.__setattr__(self, name, value)
    cls.__setattr__ = hook


def _snapshot_property(cls, seen):
    cls._original_values = property(lambda self: "property", lambda self, value: seen.append("property"))


def _snapshot_class_attribute(cls, seen):
    cls._original_values = "class default"


@pytest.mark.parametrize("change, stored, calls", [
    (_snapshot_setattr, True, ["_original_values"] * 2),
    (_snapshot_property, False, ["property"] * 2),
    (_snapshot_class_attribute, True, []),
], ids=["__setattr__", "property", "plain class attribute"])
def test_snapshot_assignment_sees_class_changes_made_by_the_wrapper(change, stored, calls):
    """The snapshot is assigned as the class stands after the row's own wrapper call."""
    class Model:
        pass

    seen = []

    def wrapper(value, **keywords):
        change(Model, seen)
        return value

    plan = make_plan([("a", "a", T.INT, CF.FK_WRAP)], model=Model, wrapper=wrapper)
    objs = plan.execute([{"a": 1}, {"a": 2}])
    assert seen == calls
    for obj, value in zip(objs, (1, 2)):
        expected = {"a": value, "_original_values": {"a": value}} if stored else {"a": value}
        assert vars(obj) == expected


def _delete_one_add_another(obj):
    del obj.a
    obj.extra = "not a column"


def _replace_a_loaded_value(obj):
    obj.a = "replaced"


def _assign_a_new_dict(obj):
    obj.__dict__ = {"a": "new dict"}


class PlainModel:
    pass


class ModelWithItsOwnNew:
    def __new__(cls):
        return object.__new__(cls)


@pytest.mark.parametrize("change", [_delete_one_add_another, _replace_a_loaded_value, _assign_a_new_dict],
                         ids=["delete one, add another", "replace a loaded value", "new __dict__"])
@pytest.mark.parametrize("model, reachable", [(PlainModel, False), (ModelWithItsOwnNew, True)],
                         ids=["object.__new__", "own __new__"])
def test_the_snapshot_holds_what_the_row_loaded_whatever_the_wrapper_does_to_the_instance(model, reachable, change):
    """A wrapper that looks for the half-built instance through the collector: an instance made
    by object.__new__ is out of its sight until its row is done; one made by Python code is
    found and changed, and still gets the loaded values as its snapshot, on its current dict."""
    reached = []

    def wrapper(value, **keywords):
        for obj in gc.get_objects():
            if type(obj) is model and "_original_values" not in vars(obj):
                change(obj)
                reached.append(obj)
        return [value]  # a tracked object: the instance, its dict and the snapshot must be tracked

    plan = make_plan([("a", "a", T.STR, 0), ("b", "b", T.INT, CF.FK_WRAP), ("c", "c", T.STR, 0)],
                     model=model, wrapper=wrapper)
    objs = plan.execute([{"a": "x", "b": 1, "c": "y"}, {"a": "z", "b": 2, "c": "w"}])
    assert [id(obj) for obj in reached] == ([id(obj) for obj in objs] if reachable else [])
    for obj, (a, b, c) in zip(objs, [("x", 1, "y"), ("z", 2, "w")]):
        attrs = vars(obj)
        snapshot = attrs["_original_values"]
        assert snapshot == {"a": a, "b": [b], "c": c} and list(snapshot) == ["a", "b", "c"]
        if not reachable:
            assert attrs == {"a": a, "b": [b], "c": c, "_original_values": snapshot}
            assert snapshot["b"] is attrs["b"]
        assert gc.is_tracked(obj) and gc.is_tracked(attrs) and gc.is_tracked(snapshot)


def test_a_half_built_snapshot_is_out_of_reach():
    """The snapshot of an instance made by Python code is built beside its dict, out of the
    collector's sight until it is attached."""
    def wrapper(value, **keywords):
        for obj in gc.get_objects():
            first = next(iter(obj), None) if type(obj) is dict else None
            if type(first) is str and first == "snapshot_a":
                obj["snapshot_a"] = "changed"
        return [value]

    plan = make_plan([("a", "snapshot_a", T.STR, 0), ("b", "b", T.INT, CF.FK_WRAP), ("c", "c", T.INT, CF.FK_WRAP)],
                     model=ModelWithItsOwnNew, wrapper=wrapper)
    (obj,) = plan.execute([{"a": "x", "b": 1, "c": 2}])
    assert obj._original_values == {"snapshot_a": "x", "b": [1], "c": [2]}
    assert vars(obj)["snapshot_a"] == "changed"  # the instance's own dict was in reach


class RefusingSnapshot:
    """A data descriptor in the model's class that refuses the snapshot."""

    def __get__(self, obj, cls=None):
        return self

    def __set__(self, obj, value):
        raise ValueError("no snapshot here")


def _failing_wrapper(value, **keywords):
    raise ValueError("no wrap")


def _interrupting_wrapper(value, **keywords):
    raise KeyboardInterrupt


# Each way a row can end before its instance is handed back: (columns, row, wrapper, snapshot
# refused, expected exception).
ROW_EXITS = {
    "missing key": ([("a", "a", T.STR, 0), ("b", "b", T.STR, 0)], {"a": []}, related, False, None),
    "failed conversion": ([("a", "a", T.STR, 0), ("b", "b", T.DECIMAL, 0)], {"a": [], "b": "x"}, related, False, None),
    "failing wrapper": ([("a", "a", T.STR, 0), ("b", "b", T.INT, CF.FK_WRAP)], {"a": [], "b": 1}, _failing_wrapper,
                        False, None),
    "refused snapshot": ([("a", "a", T.STR, 0)], {"a": []}, related, True, None),
    "interrupt": ([("a", "a", T.STR, 0), ("b", "b", T.INT, CF.FK_WRAP)], {"a": [], "b": 1}, _interrupting_wrapper,
                  False, KeyboardInterrupt),
    "__new__ raising on the next row": ([("a", "a", T.STR, 0)], {"a": []}, related, False, RuntimeError),
}


@pytest.mark.parametrize("own_new", [False, True], ids=["object.__new__", "own __new__"])
@pytest.mark.parametrize("exit_kind", ROW_EXITS)
def test_every_exit_of_a_row_shows_its_instance_to_the_collector(exit_kind, own_new):
    """An instance that a finalizer brings back after its row ended early is tracked by the
    collector, and so is its dict: cycles through them are collected."""
    columns, row, wrapper, refuse_snapshot, error = ROW_EXITS[exit_kind]
    saved = []
    made = []

    class Resurrecting:
        def __del__(self):
            saved.append(self)

    if refuse_snapshot:
        Resurrecting._original_values = RefusingSnapshot()
    if own_new or exit_kind.startswith("__new__"):
        def __new__(cls):
            if len(made) == 1 and exit_kind.startswith("__new__"):
                raise RuntimeError("no second instance")
            made.append(None)
            return object.__new__(cls)

        Resurrecting.__new__ = __new__
    rows = [row, row] if exit_kind.startswith("__new__") else [row]
    plan = make_plan(columns, model=Resurrecting, wrapper=wrapper)
    if error:
        with pytest.raises(error):
            plan.execute(rows)
    else:
        assert plan.execute(rows) is None
    gc.collect()
    assert saved, "the finalizer did not run"
    for obj in saved:
        assert gc.is_tracked(obj) and gc.is_tracked(obj.__dict__)
    saved.clear()
