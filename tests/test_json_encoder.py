"""`ObjectPlan` and `Encoder`: model instances written by the plan of their exact class. Every
outcome must be that of `dumps` over the same graph with each planned instance replaced by the
dict of its fields beforehand (`expand`), with the same `default`, exceptions included."""

import abc
import datetime as dt
import enum
import gc
import os
import random
import sys
import typing
import uuid
import warnings
import weakref
from decimal import Decimal

import pytest
from hypothesis import given, settings, strategies as st

from conftest import examples
from dravik._json import Encoder, ObjectPlan, dumps, loads, standard_default
from reliability.json_reference import expand, held_attribute


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # the exact type and message are what is compared
        return type(error), str(error)


# --- the models -----------------------------------------------------------------------------------

class Account:
    """A row's instance as the row plan makes it: the columns and the snapshot in its dict."""

    def __init__(self, **columns):
        self.__dict__.update(columns)
        self._original_values = dict(columns)


class Tag:
    __slots__ = ("label", "weight")

    def __init__(self, label=None, weight=None):
        if label is not None:
            self.label = label
        if weight is not None:
            self.weight = weight


class RelatedNotLoaded:
    """A foreign key whose row was not loaded: written as its value."""

    def __init__(self, value):
        self.value = value


class Opaque:
    """No plan and no JSON form: goes to the default."""

    def __init__(self, payload):
        self.payload = payload


class SubAccount(Account):
    pass


ACCOUNT_FIELDS = [("id", "id"), ("name", "name"), ("created_at", "created"), ("balance", "balance"),
                  ("owner", "owner"), ("tags", "tags"), ("child", "child")]
TAG_FIELDS = [("label", "label"), ("weight", "w")]
PLANS = {Account: (None, ACCOUNT_FIELDS), Tag: (None, TAG_FIELDS), RelatedNotLoaded: ("value", [])}


def make_plans(plans=PLANS):
    made = []
    for cls, (value, fields) in plans.items():
        plan = ObjectPlan(cls, value=value)
        for attr, key in fields:
            plan.add(attr, key)
        made.append(plan)
    return made


def python_default(value):
    """A hook in Python: the standard values' text, and an Opaque's payload (which may hold planned
    instances: a hook's result is written without plans, as `dumps` writes it without the hook)."""
    if isinstance(value, Opaque):
        return ["opaque", value.payload]
    return standard_default(value)


HOOKS = [standard_default, python_default, None]


def assert_identity(build, hook, plans=PLANS):
    """Encoder and dumps-of-expand agree on a fresh graph from `build` each, so that a hook that
    changes the graph changes each one's graph alike."""
    encoder = Encoder(make_plans(plans), hook)
    ours = outcome(lambda: encoder.dumps(build()))
    reference = outcome(lambda: dumps(expand(build(), plans), default=hook))
    assert ours == reference
    return ours


def account(i=1, **overrides):
    columns = dict(id=i, name=f"user{i}", created_at=dt.datetime(2024, 1, i % 28 + 1, 10, 21, tzinfo=dt.timezone.utc),
                   balance=Decimal(f"{i}.50"), owner=RelatedNotLoaded(7), tags=[Tag("a", 1)], child=None)
    columns.update(overrides)
    return Account(**columns)


# --- what is written ------------------------------------------------------------------------------

WRITTEN = [
    ("fields in add order, keys renamed", lambda: Tag("x", 2), b'{"label":"x","w":2}'),
    ("wrapper as its value", lambda: RelatedNotLoaded(5), b"5"),
    ("wrapper of a wrapper", lambda: RelatedNotLoaded(RelatedNotLoaded("v")), b'"v"'),
    ("wrapper of an instance", lambda: RelatedNotLoaded(Tag("x", 1)), b'{"label":"x","w":1}'),
    ("wrapper of a list", lambda: [RelatedNotLoaded([1, Tag("y", 0)])], b'[[1,{"label":"y","w":0}]]'),
    ("list of instances", lambda: [Tag("a", 1), Tag("b", 2)], b'[{"label":"a","w":1},{"label":"b","w":2}]'),
    ("tuple and dict around them", lambda: {"page": (Tag("a", 1),)}, b'{"page":[{"label":"a","w":1}]}'),
    ("the snapshot is not a field", lambda: account(tags=[], owner=None),
     b'{"id":1,"name":"user1","created":"2024-01-02T10:21:00+00:00","balance":"1.50","owner":null,'
     b'"tags":[],"child":null}'),
    ("nested instances", lambda: account(2, tags=[], owner=RelatedNotLoaded(account(3, tags=[], owner=1))),
     b'{"id":2,"name":"user2","created":"2024-01-03T10:21:00+00:00","balance":"2.50","owner":{"id":3,'
     b'"name":"user3","created":"2024-01-04T10:21:00+00:00","balance":"3.50","owner":1,"tags":[],'
     b'"child":null},"tags":[],"child":null}'),
    ("a subclass goes to the default", lambda: [SubAccount(id=1)], TypeError),
    ("an unset slot goes to the default", lambda: Tag("x"), TypeError),
    ("an absent attribute goes to the default", lambda: Account(id=1), TypeError),
    ("unset wrapper inside a page", lambda: [1, RelatedNotLoaded.__new__(RelatedNotLoaded)], TypeError),
]


@pytest.mark.parametrize("build, expected", [w[1:] for w in WRITTEN], ids=[w[0] for w in WRITTEN])
def test_written(build, expected):
    result = assert_identity(build, standard_default)
    if isinstance(expected, bytes):
        assert result == ("ok", expected)
    else:
        assert result[0] is expected


@pytest.mark.parametrize("build, name", [
    (lambda: Tag("x"), "Tag"),
    (lambda: [Account(id=1)], "Account"),
    (lambda: RelatedNotLoaded.__new__(RelatedNotLoaded), "RelatedNotLoaded"),
    (lambda: SubAccount(**account().__dict__), "SubAccount"),
])
def test_absent_attribute_with_standard_default_names_the_class(build, name):
    with pytest.raises(TypeError, match=f"^Object of type {name} is not JSON serializable$"):
        Encoder(make_plans(), standard_default).dumps(build())


def test_absent_attribute_goes_to_the_default_whole():
    seen = []
    encoder = Encoder(make_plans(), lambda v: seen.append(v) or "stand-in")
    partial = Tag("x")
    assert encoder.dumps([partial, Tag("y", 1)]) == b'["stand-in",{"label":"y","w":1}]'
    assert seen == [partial]


# Subclasses of the JSON types with plans: an instance lacking a planned attribute is written as
# `dumps` writes it, from its own storage, where the plans apply as anywhere else.

class Coordinates(typing.NamedTuple):
    x: int
    y: int


class Code(int):
    pass


class Name(str):
    pass


class Ratio(float):
    pass


class Page(list):
    pass


class Pair(tuple):
    pass


class Row(dict):
    pass


class Labelled:
    pass


JSON_SUBCLASS_PLANS = {
    Coordinates: (None, [("x", "x"), ("y", "y")]),  # tuple getters: never an instance's own, always absent
    Code: ("label", []), Name: (None, [("label", "label")]), Ratio: ("label", []),
    Page: (None, [("total", "total")]), Pair: ("label", []), Row: (None, [("total", "total")]),
    Labelled: (None, [("label", "label")]), **PLANS,
}


def holding(value, **attributes):
    value.__dict__.update(attributes)
    return value


ABSENT_IN_JSON_SUBCLASSES = [
    ("named tuple", lambda: Coordinates(1, 2), b"[1,2]"),
    ("named tuple of instances", lambda: Coordinates(Tag("a", 1), RelatedNotLoaded(Coordinates(3, 4))),
     b'[{"label":"a","w":1},[3,4]]'),
    ("int subclass, value plan", lambda: Code(7), b"7"),
    ("int subclass, label set: the plan", lambda: holding(Code(7), label="seven"), b'"seven"'),
    ("str subclass", lambda: Name("n"), b'"n"'),
    ("float subclass, value plan", lambda: Ratio(0.5), b"0.5"),
    ("list subclass of instances", lambda: Page([Tag("a", 1), Code(2)]), b'[{"label":"a","w":1},2]'),
    ("list subclass, field set: the plan", lambda: holding(Page([1]), total=2), b'{"total":2}'),
    ("tuple subclass, value plan", lambda: Pair((RelatedNotLoaded(5), Name("n"))), b'[5,"n"]'),
    ("dict subclass", lambda: Row(a=Tag("t", 0), b=[Code(1)]), b'{"a":{"label":"t","w":0},"b":[1]}'),
    ("dict subclass, field set: the plan", lambda: holding(Row(a=1), total=2), b'{"total":2}'),
    ("wrapper of an absent int subclass", lambda: RelatedNotLoaded(Code(3)), b"3"),
    ("wrapper of an absent list subclass", lambda: RelatedNotLoaded(Page([Coordinates(1, 2)])), b"[[1,2]]"),
    ("plain object: the default", lambda: [Labelled()], None),
]


@pytest.mark.parametrize("hook", HOOKS, ids=["standard_default", "python", "none"])
@pytest.mark.parametrize("build, expected", [a[1:] for a in ABSENT_IN_JSON_SUBCLASSES],
                         ids=[a[0] for a in ABSENT_IN_JSON_SUBCLASSES])
def test_absent_attribute_in_a_json_subclass_is_written_as_dumps_writes_it(build, expected, hook):
    result = assert_identity(build, hook, JSON_SUBCLASS_PLANS)
    if expected is not None:
        assert result == ("ok", expected)
    else:
        assert result[0] is TypeError


def test_absent_attribute_below_the_nesting_limit_goes_to_the_default():
    """The instance is not an object of the plan, so it takes no level of its own: at the limit, the
    hook's value is written, as `dumps` writes it there."""
    value = Labelled()
    for _ in range(1024):
        value = [value]
    # `expand` leaves this graph as it is (and would recurse too deep for Python to walk it).
    expected = b"[" * 1024 + b'"h"' + b"]" * 1024
    assert dumps(value, default=lambda v: "h") == expected
    assert Encoder(make_plans(JSON_SUBCLASS_PLANS), lambda v: "h").dumps(value) == expected


def test_hook_that_drops_an_absent_wrapped_list():
    """A list subclass whose value attribute is absent, held only by the wrapper that the hook
    empties: it stays alive while it is written."""
    inner = Page([Opaque(0), 2])
    holder = RelatedNotLoaded(inner)
    page = [holder]
    del inner

    def vandal(value):
        holder.value = None
        page.clear()
        gc.collect()
        return "x"

    plans = make_plans({Page: ("missing", []), RelatedNotLoaded: ("value", [])})
    assert Encoder(plans, vandal).dumps(page) == b'[["x",2]]'


def test_snapshot_written_when_a_field_names_it():
    plan = ObjectPlan(Account)
    plan.add("id")
    plan.add("_original_values", "was")
    assert Encoder([plan]).dumps(Account(id=4)) == b'{"id":4,"was":{"id":4}}'


@pytest.mark.parametrize("hook", HOOKS, ids=["standard_default", "python", "none"])
def test_standard_values_and_hooks(hook):
    page = lambda: [account(i, owner=RelatedNotLoaded(Opaque(i)), child=Opaque(Tag("t", i)),
                            tags=[Tag(uuid.UUID(int=i), dt.date(2024, 1, i))]) for i in range(1, 4)]
    assert_identity(page, hook)


def test_plan_wins_over_native_rules_for_its_exact_class():
    class Code(int):
        pass

    class Row(dict):
        pass

    plan = ObjectPlan(Code, value="label")
    row_plan = ObjectPlan(Row)
    row_plan.add("n")
    code = Code(3)
    code.label = "three"
    row = Row(a=1)
    row.n = 2
    encoder = Encoder([plan, row_plan])
    assert encoder.dumps([code, row, dict(row), int(code)]) == b'["three",{"n":2},{"a":1},3]'


def test_len_and_refusals():
    plan = ObjectPlan(Tag)
    assert len(plan) == 0
    plan.add("label")
    plan.add("weight", "w")
    assert len(plan) == 2
    wrapper = ObjectPlan(RelatedNotLoaded, value="value")
    assert len(wrapper) == 0
    with pytest.raises(ValueError, match="takes no fields"):
        wrapper.add("value")
    with pytest.raises(ValueError, match="^two ObjectPlans for the class Tag$"):
        Encoder([plan, ObjectPlan(Tag)])


@pytest.mark.parametrize("call, error, message", [
    (lambda: ObjectPlan(3), TypeError, "ObjectPlan needs a class, not int"),
    (lambda: ObjectPlan(dict), TypeError, "dumps writes dict itself: it takes no ObjectPlan"),
    (lambda: ObjectPlan(type(None)), TypeError, "dumps writes NoneType itself: it takes no ObjectPlan"),
    (lambda: ObjectPlan(Tag, value=1), TypeError, "value must be str, not int"),
    (lambda: ObjectPlan(Tag).add(1), TypeError, "attr must be str, not int"),
    (lambda: ObjectPlan(Tag).add("a", b"k"), TypeError, "key must be str, not bytes"),
    (lambda: ObjectPlan(Tag).add("a", "\ud800"), UnicodeEncodeError, None),
    (lambda: Encoder([ObjectPlan(Tag), "plan"]), TypeError, "Encoder takes ObjectPlan objects, not str"),
    (lambda: Encoder(5), TypeError, "Encoder takes a sequence of ObjectPlan"),
    # A metaclass's instances are classes: reading their attribute dicts would write into them.
    (lambda: ObjectPlan(type), TypeError, "ObjectPlan writes no classes: type is a metaclass"),
    (lambda: ObjectPlan(abc.ABCMeta), TypeError, "ObjectPlan writes no classes: ABCMeta is a metaclass"),
    (lambda: ObjectPlan(enum.EnumType, value="name"), TypeError,
     "ObjectPlan writes no classes: EnumType is a metaclass"),
    # Made without ObjectPlan's own initialiser.
    (lambda: Encoder([ObjectPlan.__new__(ObjectPlan)]), TypeError, "Encoder takes initialised ObjectPlan objects"),
    (lambda: Encoder([ObjectPlan(Tag), SkippingPlan(Tag)]), TypeError, "Encoder takes initialised ObjectPlan objects"),
])
def test_refused_arguments(call, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nor any warning on the way
        with pytest.raises(error) as raised:
            call()
    if message is not None:
        assert str(raised.value) == message


class SkippingPlan(ObjectPlan):
    def __init__(self, cls):
        pass


class FieldsPlan(ObjectPlan):
    def __init__(self, cls, *fields):
        super().__init__(cls)
        for attr in fields:
            self.add(attr)


def test_a_subclass_that_runs_the_initialiser_is_taken():
    assert Encoder([FieldsPlan(Tag, "label")]).dumps(Tag("x", 1)) == b'{"label":"x"}'


@pytest.mark.parametrize("fields, key", [
    ([("label", None), ("label", None)], "label"),
    ([("label", "k"), ("weight", "k")], "k"),
    ([("label", None), ("weight", "label")], "label"),
    ([("label", "k"), ("weight", type("Key", (str,), {})("k"))], "k"),
    ([("label", "a"), ("weight", "b"), ("label", "b")], "b"),
], ids=["one attr twice", "two attrs under one key", "a key that is another attr", "a str subclass key",
        "the last of three"])
def test_one_key_twice_is_refused_at_add(fields, key):
    plan = ObjectPlan(Tag)
    *added, (attr, last) = fields
    for a, k in added:
        plan.add(a, k)
    with pytest.raises(ValueError) as raised:
        plan.add(attr, last)
    assert str(raised.value) == f"two fields under the key {key!r}"
    assert len(plan) == len(added)  # nothing appended
    assert Encoder([plan]).dumps(Tag("x", 1)).count(f'"{key}":'.encode()) == 1


def test_one_attr_under_two_keys_is_two_members():
    plan = ObjectPlan(Tag)
    plan.add("label")
    plan.add("label", "copy")
    assert Encoder([plan]).dumps(Tag("x", 1)) == b'{"label":"x","copy":"x"}'


def test_keys_are_escaped_and_attrs_may_be_str_subclasses():
    class Name(str):
        pass

    plan = ObjectPlan(Tag)
    plan.add(Name("label"), 'quote"\n\u00e9')
    assert Encoder([plan]).dumps(Tag("x", 1)) == '{"quote\\"\\n\u00e9":"x"}'.encode()


def test_the_encoder_copies_its_plans():
    plan = ObjectPlan(Tag)
    plan.add("label")
    encoder = Encoder([plan])
    plan.add("weight")
    assert encoder.dumps(Tag("x", 1)) == b'{"label":"x"}'
    assert Encoder([plan]).dumps(Tag("x", 1)) == b'{"label":"x","weight":1}'


def test_dumps_is_unchanged_by_encoders():
    Encoder(make_plans(), standard_default).dumps(Tag("x", 1))
    with pytest.raises(TypeError, match="^Object of type Tag is not JSON serializable$"):
        dumps(Tag("x", 1))


# --- attributes as the instance holds them --------------------------------------------------------

class Guarded:
    """Every way of running code on attribute access raises."""

    def __getattribute__(self, name):
        raise AssertionError("__getattribute__ ran")

    def __getattr__(self, name):
        raise AssertionError("__getattr__ ran")

    @property
    def computed(self):
        raise AssertionError("a property ran")


class GuardedSlots:
    __slots__ = ("a", "__dict__")

    def __getattribute__(self, name):
        raise AssertionError("__getattribute__ ran")


class SlotChild(GuardedSlots):
    __slots__ = ("b",)


def test_no_property_descriptor_or_getattr_runs():
    g = object.__new__(Guarded)
    object.__setattr__(g, "x", 1)
    object.__getattribute__(g, "__dict__")["computed"] = "held"
    plan = ObjectPlan(Guarded)
    plan.add("x")
    plan.add("computed")
    assert Encoder([plan]).dumps(g) == b'{"x":1,"computed":"held"}'
    # A property and no dict entry: absent, so the default gets the instance.
    del object.__getattribute__(g, "__dict__")["computed"]
    assert Encoder([plan], lambda v: "absent").dumps(g) == b'"absent"'


def test_slots_read_through_the_layout_even_after_the_class_changes():
    s = object.__new__(SlotChild)
    object.__setattr__(s, "a", "A")
    object.__setattr__(s, "b", "B")
    object.__getattribute__(s, "__dict__")["c"] = "C"
    plan = ObjectPlan(SlotChild)
    for attr in ("a", "b", "c"):
        plan.add(attr)
    encoder = Encoder([plan])
    assert encoder.dumps(s) == b'{"a":"A","b":"B","c":"C"}'
    # The class's dict may change; the members' storage may not.
    member = SlotChild.__dict__["b"]
    SlotChild.b = property(lambda self: 1 / 0)
    try:
        assert encoder.dumps(s) == b'{"a":"A","b":"B","c":"C"}'
    finally:
        SlotChild.b = member


def test_a_member_descriptor_of_another_class_is_not_read_by_offset():
    class Other:
        __slots__ = ("a", "b", "c", "d")

    class Borrower:
        d = Other.__dict__["d"]  # its offset is Other's, past the end of a Borrower

    b = Borrower()
    b.__dict__["d"] = "from the dict"
    plan = ObjectPlan(Borrower)
    plan.add("d")
    assert Encoder([plan]).dumps(b) == b'{"d":"from the dict"}'


class CodedError(Exception):
    __slots__ = ("code",)


# Members of C types that are not what `__slots__` makes: a bool member, and object members that
# read an unset value as None. Read as a dict entry or as absent, each would differ from what the
# attribute shows; they are refused, by the plan and by the reference alike.
FOREIGN_MEMBERS = [
    (ValueError, "__suppress_context__", "BaseException.__suppress_context__"),
    (StopIteration, "value", "StopIteration.value"),
    (OSError, "errno", "OSError.errno"),
]


@pytest.mark.parametrize("cls, attr, member", FOREIGN_MEMBERS, ids=[m[2] for m in FOREIGN_MEMBERS])
def test_members_of_another_kind_are_refused_at_add(cls, attr, member):
    message = f"ObjectPlan reads only members as __slots__ makes them, not {member}"
    plan = ObjectPlan(cls)
    with pytest.raises(TypeError) as raised:
        plan.add(attr)
    assert str(raised.value) == message
    assert len(plan) == 0
    with pytest.raises(TypeError) as raised:
        ObjectPlan(cls, value=attr)
    assert str(raised.value) == message
    with pytest.raises(TypeError) as raised:
        held_attribute(cls.__new__(cls), attr)
    assert str(raised.value) == message


def test_slot_members_of_an_exception_subclass_are_read():
    plan = ObjectPlan(CodedError)
    plan.add("code")
    plan.add("note")
    error = CodedError()
    error.note = "n"
    plans = {CodedError: (None, [("code", "code"), ("note", "note")])}
    assert assert_identity(lambda: error, lambda v: "unset", plans) == ("ok", b'"unset"')
    error.code = 4
    assert assert_identity(lambda: error, None, plans) == ("ok", b'{"code":4,"note":"n"}')


def test_dict_keys_of_other_types_are_never_compared_by_their_eq():
    armed = []

    class Loud:
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            if armed:
                raise AssertionError("__eq__ ran")
            return False

    a = Account()
    a.__dict__[Loud()] = 0  # first in the probe sequence of "x"
    a.__dict__["x"] = 1
    armed.append(True)
    plan = ObjectPlan(Account)
    plan.add("x")
    assert Encoder([plan]).dumps(a) == b'{"x":1}'


def test_class_assigned_between_calls():
    class Left:
        pass

    class Right:
        pass

    left, right = ObjectPlan(Left), ObjectPlan(Right)
    left.add("v", "left")
    right.add("v", "right")
    encoder = Encoder([left, right])
    obj = Left()
    obj.v = 1
    assert encoder.dumps(obj) == b'{"left":1}'
    obj.__class__ = Right
    assert encoder.dumps(obj) == b'{"right":1}'


# --- hostile hooks --------------------------------------------------------------------------------

# A hook that changes the graph breaks the identity (`expand` copied the containers beforehand):
# these say what is written instead. An instance is written from the values it held when its
# object was opened; containers are read as they are when reached, as `dumps` reads them.

def test_hook_that_empties_the_instance_being_written():
    victim = Account(id=1, balance=Opaque(None), tags=[1, 2], child=None)
    page = [victim, Tag("after", 1)]

    def vandal(value):
        victim.__dict__.clear()
        victim.tags = "replaced"
        page.clear()
        gc.collect()
        return "gone"

    plan = ObjectPlan(Account)
    for attr in ("id", "balance", "tags", "child"):
        plan.add(attr)
    assert Encoder([plan], vandal).dumps(page) == b'[{"id":1,"balance":"gone","tags":[1,2],"child":null}]'


def test_hook_that_swaps_the_dict_and_the_class():
    victims = [Account(id=i, balance=Opaque(i), tags=[Tag("t", i)]) for i in range(3)]

    def vandal(value):
        for v in victims:
            v.__dict__ = {"id": "swapped"}
            v.__class__ = SubAccount
        victims[1:] = [Account(id="new", balance=None, tags=None)]
        gc.collect()
        return value.payload

    plan = ObjectPlan(Account)
    for attr in ("id", "balance", "tags"):
        plan.add(attr)
    tag = ObjectPlan(Tag)
    tag.add("label")
    out = Encoder([plan, tag], vandal).dumps(victims)
    assert out == b'[{"id":0,"balance":0,"tags":[{"label":"t"}]},{"id":"new","balance":null,"tags":null}]'


def test_hook_that_clears_a_wrapped_list():
    inner = [1, Opaque(0), 3]
    holder = RelatedNotLoaded(inner)

    def vandal(value):
        holder.value = None
        inner.clear()
        return "x"

    assert Encoder(make_plans(), vandal).dumps([holder, holder]) == b'[[1,"x"],null]'


def test_hook_that_drops_the_wrapper_and_its_list():
    page = [RelatedNotLoaded([Opaque(0), [1, 2], 3])]

    def vandal(value):
        page.clear()
        gc.collect()
        return "x"

    assert Encoder(make_plans(), vandal).dumps(page) == b'[["x",[1,2],3]]'


def test_default_that_returns_planned_instances():
    encoder = Encoder(make_plans(), lambda v: Tag("from the hook", 1))
    with pytest.raises(TypeError, match="^Object of type Tag is not JSON serializable$"):
        encoder.dumps([Opaque(0)])
    assert_identity(lambda: [Opaque(0)], lambda v: [Tag("x", 1)])


def test_cycles_through_the_hook_are_collected():
    class Hook:
        def __call__(self, value):
            return None

    hook = Hook()
    hook.encoder = Encoder(make_plans(), hook)
    alive = weakref.ref(hook)
    del hook
    gc.collect()
    assert alive() is None


def test_no_reference_is_leaked():
    page = [account(i) for i in range(5)] + [Tag("x"), Opaque(1)]
    encoder = Encoder(make_plans(), python_default)
    values = [page[0].name, page[0].tags, page[0].owner, page[-1]]
    before = [sys.getrefcount(v) for v in values]
    for _ in range(20):
        outcome(lambda: encoder.dumps(page))
        encoder.dumps(page[:5])
    assert [sys.getrefcount(v) for v in values] == before


# --- nesting --------------------------------------------------------------------------------------

class Node:
    def __init__(self, child):
        self.child = child


NODE_PLANS = {Node: (None, [("child", "child")]), RelatedNotLoaded: ("value", [])}


def chain(depth, wrap=False):
    value = 0
    for _ in range(depth):
        value = Node(RelatedNotLoaded(value) if wrap else value)
    return value


@pytest.mark.parametrize("wrap", [False, True], ids=["plain", "wrappers between"])
@pytest.mark.parametrize("depth, fails", [(1024, False), (1025, True)])
def test_nesting_limit_counts_planned_objects_like_dicts(depth, fails, wrap):
    encoder = Encoder(make_plans(NODE_PLANS))
    if fails:
        with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
            encoder.dumps(chain(depth, wrap))
    else:
        assert encoder.dumps(chain(depth, wrap)) == b'{"child":' * depth + b"0" + b"}" * depth


def test_nesting_limit_mixes_lists_and_planned_objects():
    value = 0
    for _ in range(512):
        value = [Node(value)]
    encoder = Encoder(make_plans(NODE_PLANS))
    assert encoder.dumps(value).count(b"[") == 512
    with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
        encoder.dumps([value])


def test_a_wrapper_that_holds_itself_fails_like_too_deep_a_document():
    loop = RelatedNotLoaded(None)
    loop.value = loop
    with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
        Encoder(make_plans()).dumps(loop)


# --- the identity over generated pages ------------------------------------------------------------

scalars = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8)
standard = (st.datetimes(timezones=st.none() | st.just(dt.timezone.utc)) | st.dates()
            | st.uuids() | st.decimals(allow_nan=False, allow_infinity=False))


@st.composite
def values(draw, depth=0):
    kinds = ["scalar", "standard", "opaque"] + (["account", "tag", "wrapper", "list"] if depth < 4 else [])
    kind = draw(st.sampled_from(kinds))
    if kind == "scalar":
        return draw(scalars)
    if kind == "standard":
        return draw(standard)
    if kind == "opaque":
        return Opaque(draw(values(depth + 1)) if depth < 4 else None)
    if kind == "list":
        return draw(st.lists(values(depth + 1), max_size=3))
    if kind == "wrapper":
        if draw(st.integers(0, 9)) == 0:
            return RelatedNotLoaded.__new__(RelatedNotLoaded)
        return RelatedNotLoaded(draw(values(depth + 1)))
    if kind == "tag":
        tag = Tag()
        for attr in Tag.__slots__:
            if draw(st.integers(0, 9)):
                setattr(tag, attr, draw(values(depth + 1)))
        return tag
    columns = {attr: draw(values(depth + 1)) for attr, _ in ACCOUNT_FIELDS}
    if not draw(st.integers(0, 9)):
        del columns[draw(st.sampled_from(sorted(columns)))]
    return Account(**columns)


@settings(max_examples=examples(200), deadline=None)
@given(st.lists(values(), max_size=6), st.sampled_from(HOOKS))
def test_identity_with_dumps_of_expanded_pages(page, hook):
    encoder = Encoder(make_plans(), hook)
    assert outcome(lambda: encoder.dumps(page)) == outcome(lambda: dumps(expand(page, PLANS), default=hook))


# --- dict layouts: every way an instance dict may hold its attributes -----------------------------

class Point:
    pass


def _point_plan():
    plan = ObjectPlan(Point)
    plan.add("x")
    plan.add("y")
    return Encoder([plan], lambda v: "absent")


def _point(build):
    p = Point()
    build(p)
    return p


DICT_LAYOUTS = [
    ("attribute order", lambda p: (setattr(p, "x", 1), setattr(p, "y", 2)), b'{"x":1,"y":2}'),
    ("the other order", lambda p: (setattr(p, "y", 2), setattr(p, "x", 1)), b'{"x":1,"y":2}'),
    ("deleted and set again", lambda p: (setattr(p, "x", 0), setattr(p, "y", 2), delattr(p, "x"),
                                         setattr(p, "x", 1)), b'{"x":1,"y":2}'),
    ("deleted", lambda p: (setattr(p, "x", 1), setattr(p, "y", 2), delattr(p, "y")), b'"absent"'),
    ("a plain dict assigned", lambda p: setattr(p, "__dict__", {"y": 2, "x": 1}), b'{"x":1,"y":2}'),
    ("keys that are other str objects", lambda p: setattr(p, "__dict__", {"".join(["x"] * 1): 1,
                                                                          "y" + "": 2}), b'{"x":1,"y":2}'),
    ("a str subclass key", lambda p: p.__dict__.update({type("S", (str,), {})("x"): 1, "y": 2}),
     b'{"x":1,"y":2}'),
    ("many attributes before", lambda p: [setattr(p, f"a{i}", i) for i in range(40)] + [setattr(p, "y", 2),
                                                                                       setattr(p, "x", 1)],
     b'{"x":1,"y":2}'),
    ("a dict subclass assigned", lambda p: setattr(p, "__dict__", type("D", (dict,), {})(x=1, y=2)),
     b'{"x":1,"y":2}'),
]


def test_dict_layouts_in_turn():
    """One encoder over instances whose dicts differ in layout and order, in turn and mixed, so
    that each field's remembered entry is wrong for the next instance as often as right."""
    encoder = _point_plan()
    points = [(_point(build), expected) for _, build, expected in DICT_LAYOUTS]
    for point, expected in points + points[::-1]:
        assert encoder.dumps(point) == expected
    assert encoder.dumps([p for p, _ in points]) == b"[" + b",".join(e for _, e in points) + b"]"


def test_split_dicts_of_a_class_whose_keys_grew():
    """Instances made before the class's shared keys grew hold fewer value slots than there are keys."""
    early = [Point() for _ in range(3)]
    for p in early:
        p.x = 1
    late = Point()
    late.x, late.y = 1, 2
    for i in range(30):
        setattr(late, f"z{i}", i)
    encoder = _point_plan()
    assert [encoder.dumps(p) for p in early + [late] + early] == [b'"absent"'] * 3 + [b'{"x":1,"y":2}'] + \
        [b'"absent"'] * 3


# --- keys found by text: where the instances hold them, and which str objects they are -----------

def _class_plan(cls, names, hook=None):
    plan = ObjectPlan(cls)
    for name in names:
        plan.add(name)
    return Encoder([plan], hook)


def _other_strs(names):
    """Strs equal to `names` that are other objects than the interned names."""
    other = ["".join([name[:1], name[1:]]) for name in names]
    assert all(o == n and o is not sys.intern(n) for o, n in zip(other, names))
    return other


def _instances(layout, names, count):
    """`count` instances of a fresh class whose dicts hold `names` as the layout makes them."""
    cls = type("Model", (), {})
    made = []
    for i in range(count):
        values = {name: i * 100 + j for j, name in enumerate(names)}
        obj = cls.__new__(cls)
        if layout == "attribute assignment":
            for name, value in values.items():
                setattr(obj, name, value)
        elif layout == "update from one list of equal names":
            obj.__dict__.update(dict(zip(_SHARED_OTHER.setdefault(tuple(names), _other_strs(names)),
                                         values.values())))
        elif layout == "update from names of its own":
            obj.__dict__.update(dict(zip(_other_strs(names), values.values())))
        elif layout == "a dict from loads":
            obj.__dict__ = loads(dumps(values))
        elif layout == "reversed":
            for name in reversed(names):
                setattr(obj, name, values[name])
        elif layout == "shuffled per instance":
            order = list(names)
            random.Random(i).shuffle(order)
            obj.__dict__ = {name: values[name] for name in order}
        made.append(obj)
    return cls, made


_SHARED_OTHER = {}
KEY_LAYOUTS = ["attribute assignment", "update from one list of equal names", "update from names of its own",
               "a dict from loads", "reversed", "shuffled per instance"]


@pytest.mark.parametrize("count", [4, 40, 2000], ids=lambda n: f"{n} attributes")
@pytest.mark.parametrize("layout", KEY_LAYOUTS)
def test_keys_found_by_text_whatever_their_objects_and_places(layout, count):
    """Tables large enough for the probe sequence of the hash index to matter, keyed by the names
    themselves or by equal strs, in attribute order or not."""
    names = [f"attribute_{i}" for i in range(count)]
    cls, page = _instances(layout, names, 3)
    # Read in another order than stored too: the remembered entries are wrong for every field.
    for order in (names, names[::-1]):
        encoder = _class_plan(cls, order)
        assert loads(encoder.dumps(page)) == [{name: vars(obj)[name] for name in order} for obj in page]
        assert encoder.dumps(page) == dumps(expand(page, {cls: (None, [(n, n) for n in order])}))


def test_instances_of_one_class_in_every_key_layout_in_turn():
    """One encoder, one class, instances whose dicts are keyed by different str objects in
    different places: each field's remembered entry and key object are wrong for the next one."""
    names = ["a", "bb", "ccc_longer_than_a_word", "d"]
    cls = type("Model", (), {})
    page = []
    for layout in KEY_LAYOUTS * 2:
        _, made = _instances(layout, names, 2)
        for obj in made:
            obj.__class__ = cls
        page += made
    missing = cls()
    missing.a, missing.bb = 1, 2
    page.insert(3, missing)
    encoder = _class_plan(cls, names, lambda v: "absent")
    expected = [{n: vars(obj)[n] for n in names} if obj is not missing else "absent" for obj in page]
    assert loads(encoder.dumps(page)) == expected
    assert [loads(encoder.dumps(obj)) for obj in page] == expected


def test_keys_of_equal_hash_and_length_but_other_text():
    class Model:
        pass

    obj = Model()
    obj.__dict__.update({"ab": 1, "ba": 2})
    encoder = _class_plan(Model, ["ba", "ab", "ac"], lambda v: "absent")
    assert encoder.dumps(obj) == b'"absent"'
    obj.ac = 3
    assert encoder.dumps(obj) == b'{"ba":2,"ab":1,"ac":3}'


class Hostile(str):
    """A str subclass key that fails the test if the dict compares or hashes it once armed."""
    armed = False

    def __hash__(self):
        assert not Hostile.armed, "__hash__ ran"
        return str.__hash__(self)

    def __eq__(self, other):
        assert not Hostile.armed, "__eq__ ran"
        return str.__eq__(self, other)


@pytest.mark.parametrize("text, expected", [("x", b'{"x":1,"y":2}'), ("z", b'"absent"')])
def test_a_str_subclass_key_is_read_by_its_text_without_running_its_methods(text, expected):
    class Model:
        pass

    obj = Model()
    obj.__dict__[Hostile(text)] = 1
    obj.__dict__["y"] = 2
    encoder = _class_plan(Model, ["x", "y"], lambda v: "absent")
    Hostile.armed = True
    try:
        assert encoder.dumps(obj) == expected
        assert encoder.dumps([obj, obj]) == b"[" + expected + b"," + expected + b"]"
    finally:
        Hostile.armed = False


def test_a_key_whose_eq_drops_the_dict_is_never_compared():
    class Model:
        pass

    obj = Model()
    armed = []

    class Dropper:
        def __hash__(self):
            return hash("x")

        def __eq__(self, other):
            if armed:
                obj.__dict__ = {}
                gc.collect()
            return False

    obj.__dict__.update({"y": 1, Dropper(): 0, "x": 2})
    armed.append(True)
    assert _class_plan(Model, ["x", "y"]).dumps([obj, obj]) == b'[{"x":2,"y":1},{"x":2,"y":1}]'


def _inline(obj):
    return obj


INLINE_STATES = [
    ("never asked for", _inline),
    ("asked for", lambda o: (o.__dict__, o)[1]),
    ("grown into a dict", lambda o: ([setattr(o, f"more{i}", i) for i in range(40)], o)[1]),
    ("class assigned", lambda o: (setattr(o, "__class__", type(o)), o)[1]),
    ("dict deleted", lambda o: (delattr(o, "__dict__"), o)[1]),
    ("dict replaced", lambda o: (setattr(o, "__dict__", dict(vars(o))), o)[1]),
]


@pytest.mark.parametrize("state", [s[1] for s in INLINE_STATES], ids=[s[0] for s in INLINE_STATES])
def test_attributes_kept_inline_in_every_state_of_the_instance_dict(state):
    class Model:
        def __init__(self, a, b):
            self.a = a
            self.b = b

    page = [state(Model(i, str(i))) for i in range(3)]
    encoder = _class_plan(Model, ["b", "a"], lambda v: "absent")
    expected = [{"b": vars(o)["b"], "a": vars(o)["a"]} if {"a", "b"} <= set(vars(o)) else "absent" for o in page]
    assert loads(encoder.dumps(page)) == expected


@pytest.mark.skipif(bool(os.environ.get("DRAVIK_PUBLIC_FALLBACKS")),
                    reason="the public calls make the dict of attributes kept inline to read them")
def test_reading_an_instance_does_not_make_its_dict():
    class Model:
        def __init__(self):
            self.a = 1

    obj = Model()
    before = sys.getsizeof(obj) + sum(map(sys.getsizeof, gc.get_referents(obj)))
    assert _class_plan(Model, ["a"]).dumps(obj) == b'{"a":1}'
    assert sys.getsizeof(obj) + sum(map(sys.getsizeof, gc.get_referents(obj))) == before


@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("hooked", ["hook", "list", "planned"])
def test_a_value_that_needs_more_than_a_scalar_at_any_field(position, hooked):
    """Fields before it are written as they are read; from it on the instance is written from the
    values it held when its object began, whatever the hook does to it."""
    class Model:
        pass

    names = ["f0", "f1", "f2"]
    victims = []

    def vandal(value):
        for victim in victims:
            victim.__dict__.clear()
            victim.f0 = "changed"
        gc.collect()
        return "hooked"

    special = {"hook": Opaque(None), "list": [1, Opaque(None)], "planned": Tag("t", 1)}[hooked]
    written = {"hook": '"hooked"', "list": '[1,"hooked"]', "planned": '{"label":"t"}'}[hooked]
    for i in range(2):
        obj = Model()
        for j, name in enumerate(names):
            setattr(obj, name, special if j == position else f"v{i}{j}")
        victims.append(obj)
    plan = ObjectPlan(Model)
    for name in names:
        plan.add(name)
    tag = ObjectPlan(Tag)
    tag.add("label")
    out = Encoder([plan, tag], vandal).dumps(list(victims))
    fields = [[written if j == position else f'"v{i}{j}"' for j in range(3)] for i in range(2)]
    if hooked == "hook" or hooked == "list":
        # The second instance is begun after the hook emptied it.
        fields[1] = None
    parts = []
    for i, values in enumerate(fields):
        if values is None:
            parts.append('"hooked"')
        else:
            parts.append("{" + ",".join(f'"{n}":{v}' for n, v in zip(names, values)) + "}")
    assert out == ("[" + ",".join(parts) + "]").encode()


@pytest.mark.parametrize("hook", HOOKS, ids=["standard_default", "python", "none"])
def test_values_written_in_place_keep_the_order_of_the_rules(hook):
    """A plan for a standard type wins over its standard text, also inside a wrapper; a wrapper of
    a wrapper, of a container, or of nothing, is written as the dispatch writes it."""
    class Model:
        pass

    class Day(dt.date):
        pass

    when = dt.date(2024, 5, 6)
    day = Day(2024, 5, 6)
    day.label = "planned"
    token = uuid.UUID(int=1)
    rows = []
    for field in [day, RelatedNotLoaded(day), RelatedNotLoaded(7), RelatedNotLoaded(when),
                  RelatedNotLoaded(RelatedNotLoaded("x")), RelatedNotLoaded([1, when]),
                  RelatedNotLoaded.__new__(RelatedNotLoaded), Decimal("1.5"), when, token, RelatedNotLoaded(token)]:
        obj = Model()
        obj.a, obj.b, obj.c = 1, field, "z"
        rows.append(obj)
    plans = {Model: (None, [("a", "a"), ("b", "b"), ("c", "c")]), RelatedNotLoaded: ("value", []),
             Day: (None, [("label", "label")]), uuid.UUID: (None, [])}
    encoder = Encoder(make_plans(plans), hook)
    for page in (rows, rows[::-1]):
        assert outcome(lambda: encoder.dumps(page)) == outcome(lambda: dumps(expand(page, plans), default=hook))
    assert encoder.dumps(rows[:3]) == b'[{"a":1,"b":{"label":"planned"},"c":"z"},' \
                                      b'{"a":1,"b":{"label":"planned"},"c":"z"},{"a":1,"b":7,"c":"z"}]'
    assert encoder.dumps(rows[-2:]) == b'[{"a":1,"b":{},"c":"z"},{"a":1,"b":{},"c":"z"}]'
