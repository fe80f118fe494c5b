"""FieldPlan: records, coercion per type code, flags, constraints, containers, nested plans."""

import datetime as dt
import enum
import gc
import math
import re
import sys
import tracemalloc
import uuid
import weakref
from decimal import Decimal

import pytest
from hypothesis import given, settings, strategies as st

from conftest import FREE_THREADED, examples
from dravik._velarin import ContainerKind as C
from dravik._velarin import FieldFlags as F
from dravik._velarin import FieldPlan
from dravik._velarin import TypeCode as T
from reliability.plan_reference import FALLBACK, ref_element, ref_value

FB = FALLBACK  # what the reference answers where the plan must return None
UID = uuid.UUID("12345678-1234-5678-1234-567812345678")


def make_plan(code, container=C.NONE, flags=0, default=None, min_value=None, max_value=None,
              min_length=-1, max_length=-1, name="f", **kw):
    plan = FieldPlan()
    plan.add(name, code, container, flags, default, min_value, max_value, min_length, max_length, **kw)
    return plan


def validate(value, code, **kw):
    """The coerced value of one field named f, or FB."""
    result = make_plan(code, **kw).execute({"f": value})
    return FB if result is None else result["f"]


def same(a, b):
    return a is b or (type(a) is type(b) and a == b)


# The plain-Python reference of the coercion rules serves as an oracle over a grid of values.

GRID = [
    0, 1, -5, 2**70, 10**400, True, False, 3.0, 3.5, -0.0, 1e300, math.nan, math.inf, -math.inf,
    "42", " 42 ", "-7", "4.2", "1_000", "0x10", "nan", "inf", "1e3", "abc", "", "   ", "é", "١٢",
    "2024-01-31", "2024-01-31T10:00:00", "2024-01-31T10:00:00+02:00", "10:30", "10:30:00.5",
    "2024-02-30", dt.date(2024, 1, 31), dt.datetime(2024, 1, 31, 1), dt.time(1), dt.timedelta(1),
    Decimal("1.5"), Decimal("NaN"), Decimal("-Infinity"), UID, str(UID), UID.hex, "{%s}" % UID,
    "urn:uuid:%s" % UID, str(UID)[:-1] + "g", b"ab", b"", bytearray(b"ab"), [1], (1,), {"a": 1},
    {1}, object(),
]
CODES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255]


@pytest.mark.parametrize("code", CODES)
def test_value_coercion_matches_reference(code):
    for value in GRID:
        got = validate(value, code)
        expected = FB if code == T.CHOICE else ref_value(code, value)  # the grid's plans give no choices
        assert same(got, expected), (code, value, got)


@pytest.mark.parametrize("code", CODES)
def test_element_coercion_matches_reference(code):
    for value in GRID + [None]:
        got = validate([value], code, container=C.LIST)
        expected = ref_element(code, value)
        assert same(got, FB if expected is FB else [expected]), (code, value, got)


@pytest.mark.parametrize("code, value", [
    (T.STR, "abc"), (T.INT, 7), (T.FLOAT, 1.5), (T.BOOL, True), (T.DATE, dt.date(2024, 1, 1)),
    (T.DECIMAL, Decimal("1")), (T.UUID, UID), (T.BYTES, b"x"), (T.DURATION, dt.timedelta(1)),
    (T.CHOICE, "a"),
])
def test_kept_values_are_the_payload_objects(code, value):
    kw = {"choices": frozenset({"a"})} if code == T.CHOICE else {}
    assert validate(value, code, **kw) is value


@pytest.mark.parametrize("value, code, expected", [
    (True, T.INT, FB), (3.0, T.INT, 3), (3.5, T.INT, FB), ("42", T.INT, 42), ("4.2", T.INT, FB),
    (1, T.FLOAT, 1.0), ("nan", T.FLOAT, FB), (2**1100, T.FLOAT, FB), (1, T.BOOL, FB),
    ("2024-01-31", T.DATE, dt.date(2024, 1, 31)), (dt.datetime(2024, 1, 1), T.DATE, FB),
    ("1.50", T.DECIMAL, Decimal("1.50")), (0.5, T.DECIMAL, FB), ("NaN", T.DECIMAL, FB),
    (90, T.DURATION, dt.timedelta(seconds=90)), (1.5, T.DURATION, dt.timedelta(seconds=1.5)),
    ("90", T.DURATION, FB), (10**20, T.DURATION, FB), (bytearray(b"xy"), T.BYTES, b"xy"),
])
def test_coercion_edge_cases(value, code, expected):
    assert same(validate(value, code), expected)


def test_subclasses_fall_back():
    class MyInt(int):
        pass

    class MyStr(str):
        pass

    assert validate(MyInt(3), T.INT) is FB
    assert validate(MyStr("x"), T.STR) is FB
    assert FieldPlan().execute({}) == {}
    assert FieldPlan().execute(type("D", (dict,), {})()) is None
    for payload in ([], "x", 1, (("f", 1),)):
        assert make_plan(T.INT).execute(payload) is None


@pytest.mark.parametrize("value, flags, ok", [
    ("abc", F.TRIM, True), (" abc", F.TRIM, False), ("abc\n", F.TRIM, False), ("a b", F.TRIM, True),
    ("café", F.TRIM, False), ("café", 0, True), ("   ", 0, True), ("   ", F.TRIM, False),
    ("", 0, False), ("", F.TRIM, False), ("", F.ALLOW_BLANK, True), ("", F.ALLOW_BLANK | F.TRIM, True),
])
def test_string_check(value, flags, ok):
    assert validate(value, T.STR, flags=flags) == (value if ok else FB)


# ---------------------------------------------------------------------------------------------
# Flags: missing key, None, default.

DEFAULT = object()


@pytest.mark.parametrize("flags, payload, expected", [
    (F.HAS_DEFAULT, {}, {"f": DEFAULT}),
    (F.HAS_DEFAULT | F.REQUIRED, {}, {"f": DEFAULT}),
    (F.REQUIRED, {}, None),
    (F.ALLOW_NULL, {}, {"f": None}),
    (0, {}, {}),
    (F.READ_ONLY, {}, {}),
    (F.ALLOW_NULL, {"f": None}, {"f": None}),
    (0, {"f": None}, None),
    (F.HAS_DEFAULT, {"f": None}, None),
    (0, {"f": 1, "extra": 2}, {"f": 1}),
])
def test_flags(flags, payload, expected):
    result = make_plan(T.INT, flags=flags, default=DEFAULT).execute(payload)
    assert result == expected
    if expected and expected.get("f") is DEFAULT:
        assert result["f"] is DEFAULT


def test_none_default_and_shared_default_object():
    assert make_plan(T.INT, flags=F.HAS_DEFAULT, default=None).execute({}) == {"f": None}
    default = []
    plan = make_plan(T.INT, flags=F.HAS_DEFAULT, default=default)
    assert plan.execute({})["f"] is default and plan.execute({})["f"] is default


def test_result_order_follows_the_plan_and_payload_is_untouched():
    plan = FieldPlan()
    for name in "cab":
        plan.add(name, T.INT, C.NONE, 0, None, None, None, -1, -1)
    payload = {"a": "1", "b": 2.0, "c": 3}
    assert list(plan.execute(payload).items()) == [("c", 3), ("a", 1), ("b", 2)]
    assert payload == {"a": "1", "b": 2.0, "c": 3}


# ---------------------------------------------------------------------------------------------
# Constraints.

PATTERN = re.compile(r"^[a-z]+$")


class RefusingSet(set):
    """Holds its items but admits none of them."""

    def __contains__(self, value):
        return False


class PlainFrozenSet(frozenset):
    pass


@pytest.mark.parametrize("code, kw, value, ok", [
    (T.STR, dict(min_length=2), "a", False), (T.STR, dict(min_length=2), "ab", True),
    (T.STR, dict(max_length=2), "abc", False), (T.STR, dict(max_length=2), "éé", True),
    (T.STR, dict(pattern=PATTERN), "abc", True), (T.STR, dict(pattern=PATTERN), "ab1", False),
    (T.BYTES, dict(min_length=2), b"a", False), (T.BYTES, dict(max_length=2), bytearray(b"ab"), True),
    (T.BYTES, dict(max_length=2), b"abc", False),
    (T.INT, dict(min_value=1, max_value=3), 1, True), (T.INT, dict(min_value=1, max_value=3), 3, True),
    (T.INT, dict(min_value=1, max_value=3), 0, False), (T.INT, dict(min_value=1, max_value=3), "4", False),
    (T.FLOAT, dict(min_value=0.5), 0.25, False), (T.FLOAT, dict(max_value=1), 1.0, True),
    (T.DECIMAL, dict(min_value=Decimal("1")), "0.9", False), (T.DECIMAL, dict(max_value=2), "2", True),
    (T.INT, dict(multiple_of=5), 10, True), (T.INT, dict(multiple_of=5), 11, False),
    (T.FLOAT, dict(multiple_of=0.5), 1.5, True), (T.FLOAT, dict(multiple_of=0.5), 1.25, False),
    (T.INT, dict(multiple_of=0), 10, False), (T.INT, dict(multiple_of="x"), 10, False),
    (T.DECIMAL, dict(max_digits=3), "1.50", True), (T.DECIMAL, dict(max_digits=2), "1.50", False),
    (T.DECIMAL, dict(max_digits=1), "1E+3", True), (T.DECIMAL, dict(decimal_places=1), "1.50", False),
    (T.DECIMAL, dict(decimal_places=2), "1.50", True), (T.DECIMAL, dict(decimal_places=0), "1E+3", True),
    (T.DECIMAL, dict(decimal_places=2), Decimal("NaN"), False), (T.DECIMAL, dict(max_digits=2), Decimal("NaN"), True),
    (T.DECIMAL, {}, Decimal("NaN"), True), (T.DECIMAL, dict(decimal_places=5), Decimal("1E-999999999"), False),
    (T.CHOICE, dict(choices=frozenset({"a", 1})), "a", True), (T.CHOICE, dict(choices={"a", 1}), 1, True),
    (T.CHOICE, dict(choices=frozenset({"a"})), "b", False), (T.CHOICE, dict(choices=frozenset({"a"})), ["a"], False),
    (T.CHOICE, dict(choices=["a"]), "a", False), (T.CHOICE, {}, "a", False),
    # Subclasses of set and frozenset decline as other containers do, whatever they hold.
    (T.CHOICE, dict(choices=RefusingSet({"a"})), "a", False), (T.CHOICE, dict(choices=PlainFrozenSet({"a"})), "a", False),
])
def test_constraints(code, kw, value, ok):
    assert (validate(value, code, **kw) is not FB) is ok


BOUNDS = [None, 0, -1, 5, 2**62, -2**62, 2**64, -2**64, 10**30, True, 0.5, -0.0, 1e300, math.nan, math.inf,
          Decimal("2.5")]


@pytest.mark.parametrize("code, values", [
    (T.INT, [0, -1, 3, 5, 6, 2**62, 2**62 + 1, -2**62 - 1, 2**64, -2**64, 10**30 + 1]),
    (T.FLOAT, [0.0, -0.0, 0.25, 0.5, 1.0, 5.0, 1e300, math.inf, 2**64]),
])
def test_bounds_compare_as_python_does(code, values):
    """Bounds of the value's own type are compared natively, mixed ones by Python: alike."""
    for lo in BOUNDS:
        for hi in BOUNDS:
            for value in values:
                coerced = ref_value(code, value)
                if coerced is FB:
                    continue
                ok = not (lo is not None and coerced < lo) and not (hi is not None and coerced > hi)
                got = validate(value, code, min_value=lo, max_value=hi)
                assert (got is not FB) is ok, (value, lo, hi)


class CountingPattern:
    """A pattern of the caller's own, asked by its search method on every value."""

    def __init__(self):
        self.texts = []

    def search(self, text):
        self.texts.append(text)
        return text.startswith("a") or None


@pytest.mark.parametrize("pattern, text, ok", [
    (re.compile("b"), "abc", True), (re.compile("^b"), "abc", False), (re.compile("B", re.I), "abc", True),
    (re.compile("c$"), "abc", True), (re.compile(b"a"), "abc", False), (re.compile("x"), "abc", False),
    (re.compile(""), "é", True),
])
def test_pattern_search_as_python_calls_it(pattern, text, ok):
    """Patterns of the re module, whose search method is found once, and the caller's own,
    whose search is looked up on every call, answer alike and in turn."""
    own = CountingPattern()
    for _ in range(2):
        assert (validate(text, T.STR, pattern=pattern) is not FB) is ok
        assert (validate(text, T.STR, pattern=own) is not FB) is text.startswith("a")
    assert own.texts == [text, text]


def ref_decimal_limits(value, max_digits, decimal_places):
    """The DECIMAL coercion and digit check, written with Decimal's own is_finite and as_tuple."""
    d = ref_value(T.DECIMAL, value)
    if d is FB:
        return FB
    _, digits, exponent = d.as_tuple()
    if max_digits >= 0 and len(digits) > max_digits:
        return FB
    if decimal_places >= 0 and (type(exponent) is not int or max(-exponent, 0) > decimal_places):
        return FB
    return d


@pytest.mark.parametrize("value", [
    "0", "-0", "+0", "000", "0.000", "-0.000", "00012.3400", ".5", "5.", "-.5", ".", "-", "+", "",
    "1.2.3", "1e3", "1E-2", " 1", "1 ", "1_000", "\u0661\u0662", "NaN", "-Infinity", "sNaN",
    "123456789012345678901234567890.123", 0, -10**30, 7,
])
@pytest.mark.parametrize("max_digits, decimal_places", [(-1, -1), (3, -1), (-1, 2), (4, 2), (1, 0), (0, 0)])
def test_decimal_digit_limits_match_as_tuple(value, max_digits, decimal_places):
    expected = ref_decimal_limits(value, max_digits, decimal_places)
    got = validate(value, T.DECIMAL, max_digits=max_digits, decimal_places=decimal_places)
    assert same(got, expected) and (got is FB or got.as_tuple() == expected.as_tuple())


@settings(max_examples=examples(300), deadline=None)
@given(st.one_of(st.from_regex(r"\A[+-]?[0-9]{0,12}(\.[0-9]{0,8})?\Z"),
                 st.text(alphabet="0123456789.+-eE_ ", max_size=14)),
       st.integers(-1, 12), st.integers(-1, 8))
def test_decimal_digit_limits_match_as_tuple_property(value, max_digits, decimal_places):
    test_decimal_digit_limits_match_as_tuple(value, max_digits, decimal_places)


@pytest.mark.parametrize("container, kw, value, expected", [
    (C.LIST, {}, ["1", 2], [1, 2]), (C.LIST, {}, ("1", 2), [1, 2]), (C.LIST, {}, {1, 2}, FB),
    (C.LIST, {}, [], []), (C.LIST, dict(min_items=1), [], FB), (C.LIST, dict(max_items=1), [1, 2], FB),
    (C.LIST, {}, [1, "x"], FB), (C.SET, dict(min_items=3), [1, 1, 2], FB), (C.SET, {}, [1, "1", 2.0], {1, 2}),
    (C.SET, dict(max_items=2), (1, 1, 2), {1, 2}), (C.TUPLE, {}, [1, "2"], (1, 2)), (C.TUPLE, {}, "12", FB),
    (C.DICT, {}, {"a": "1"}, {"a": 1}), (C.DICT, {}, {1: 1}, FB), (C.DICT, dict(max_keys=1), {"a": 1, "b": 2}, FB),
    (C.DICT, dict(max_keys=2), {"a": 1, "b": 2}, {"a": 1, "b": 2}), (C.DICT, {}, [("a", 1)], FB),
    (C.DICT, dict(min_items=5), {"a": 1}, {"a": 1}), (7, {}, [1], FB),
])
def test_int_containers(container, kw, value, expected):
    assert same(validate(value, T.INT, container=container, **kw), expected)


def test_containers_of_str_and_unhashable_set_items():
    assert validate(["a", ""], T.STR, container=C.LIST) is FB
    assert validate([[1]], T.PASSTHROUGH, container=C.SET) is FB
    assert validate([None, [1]], T.PASSTHROUGH, container=C.LIST) == [None, [1]]


class Color(enum.Enum):
    RED = "r"
    BLUE = "b"


ENUM_KW = dict(enum_cls=Color, enum_by_value={m.value: m for m in Color}, enum_by_name=dict(Color.__members__))


@pytest.mark.parametrize("value, expected", [
    (Color.RED, Color.RED), ("r", Color.RED), ("BLUE", Color.BLUE), ("x", FB), (["r"], FB), (1, FB),
])
def test_enum(value, expected):
    assert validate(value, T.ENUM, **ENUM_KW) is expected


class Shade(enum.IntEnum):
    DARK = 1


class Label(str, enum.Enum):
    A = "a"


class Accepting(enum.EnumType):
    def __instancecheck__(cls, value):
        return True


class Anything(enum.Enum, metaclass=Accepting):
    X = 1


@pytest.mark.parametrize("cls", [Color, Shade, Label, Anything, int, str, bool, object],
                         ids=lambda cls: cls.__name__)
def test_enum_membership_is_isinstance(cls):
    """A value is kept exactly when isinstance says it is a member (the maps are empty here)."""
    plan = make_plan(T.ENUM, enum_cls=cls, enum_by_value={}, enum_by_name={})
    for value in GRID + [Color.RED, Shade.DARK, Label.A, Anything.X]:
        result = plan.execute({"f": value})
        expected = value if isinstance(value, cls) else FB
        assert same(FB if result is None else result["f"], expected), value


def test_enum_membership_follows_a_metaclass_changed_later():
    class Meta(enum.EnumType):
        pass

    class Late(enum.Enum, metaclass=Meta):
        X = "x"

    plan = make_plan(T.ENUM, enum_cls=Late, enum_by_value={}, enum_by_name={})
    assert plan.execute({"f": "y"}) is None
    Meta.__instancecheck__ = lambda cls, value: True
    assert plan.execute({"f": "y"}) == {"f": "y"}
    del Meta.__instancecheck__
    assert plan.execute({"f": "y"}) is None


def test_enum_by_value_wins_over_name_and_missing_maps_fall_back():
    kw = dict(enum_cls=Color, enum_by_value={"BLUE": Color.RED}, enum_by_name={"BLUE": Color.BLUE})
    assert validate("BLUE", T.ENUM, **kw) is Color.RED
    assert validate("r", T.ENUM, enum_cls=Color) is FB


# ---------------------------------------------------------------------------------------------
# Nested plans.

def test_nested_plan_and_self_reference():
    inner = make_plan(T.INT, flags=F.REQUIRED, name="n")
    plan = FieldPlan()
    plan.add("child", T.NESTED, C.NONE, F.ALLOW_NULL, None, None, None, -1, -1, nested_plan=plan)
    plan.add("items", T.NESTED, C.LIST, 0, None, None, None, -1, -1, nested_plan=inner)
    assert plan.execute({"child": {"child": None, "items": [{"n": "1"}]}}) == \
        {"child": {"child": None, "items": [{"n": 1}]}}
    assert plan.execute({"child": {"items": [{"n": "x"}]}}) is None
    assert plan.execute({"child": [1]}) is None
    assert make_plan(T.NESTED).execute({"f": {}}) is None  # no nested_plan given


def test_nested_error_propagates():
    inner = make_plan(T.INT, min_value="a", name="n")
    plan = make_plan(T.NESTED, nested_plan=inner)
    with pytest.raises(TypeError, match="not supported"):
        plan.execute({"f": {"n": 1}})


def test_bad_nested_plan_leaves_plan_unchanged():
    plan = make_plan(T.INT)
    with pytest.raises(TypeError, match="^dravik._velarin: "):
        plan.add("g", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=42)
    assert len(plan) == 1


@pytest.mark.parametrize("shape", ["field", "list", "dict"])
def test_runaway_depth_ends_cleanly(shape):
    plan = FieldPlan()
    container = {"field": C.NONE, "list": C.LIST, "dict": C.DICT}[shape]
    plan.add("c", T.NESTED, container, 0, None, None, None, -1, -1, nested_plan=plan)
    payload = node = {}
    for _ in range(100_000):
        child = {}
        node["c"] = {"field": child, "list": [child], "dict": {"k": child}}[shape]
        node = child
    try:
        assert plan.execute(payload) is None
    except RecursionError:
        pass
    cyclic = {}
    cyclic["c"] = {"field": cyclic, "list": [cyclic], "dict": {"k": cyclic}}[shape]
    with pytest.raises(RecursionError):
        plan.execute(cyclic)
    assert plan.execute({"c": {"field": {}, "list": [{}], "dict": {"k": {}}}[shape]}) is not None


def test_record_limits_and_codes_are_truncated():
    assert validate("5", 256 + T.INT) == 5
    assert validate(5, 256) is FB  # PASSTHROUGH falls back outside containers
    assert validate([5], T.INT, container=256 + C.TUPLE) == (5,)
    plan = FieldPlan()
    plan.add("f", T.INT, C.NONE, 0, None, None, None, -1, -1)
    assert len(plan) == 1


# ---------------------------------------------------------------------------------------------
# Errors: the caller's own exception, unchanged.

class Boom(Exception):
    pass


def raiser(exc):
    def method(*args):
        raise exc
    return method


def test_error_cases_raise_the_callers_exception():
    exc = Boom("cmp")
    bound = type("Bound", (), {"__gt__": raiser(exc), "__lt__": raiser(exc)})()
    with pytest.raises(Boom) as info:
        validate(5, T.INT, min_value=bound)
    assert info.value is exc

    exc = Boom("bool")
    remainder = type("Rem", (), {"__bool__": raiser(exc)})()
    divisor = type("Div", (), {"__rmod__": lambda self, other: remainder})()
    with pytest.raises(Boom) as info:
        validate(5, T.INT, multiple_of=divisor)
    assert info.value is exc

    exc = Boom("isinstance")
    meta = type("Meta", (type,), {"__instancecheck__": raiser(exc)})
    with pytest.raises(Boom) as info:
        validate("r", T.ENUM, enum_cls=meta("E", (), {}), enum_by_value={}, enum_by_name={})
    assert info.value is exc

    exc = Boom("eq")
    key_type = type("Key", (), {"__hash__": lambda self: hash("f"), "__eq__": raiser(exc)})
    with pytest.raises(Boom) as info:
        make_plan(T.INT).execute({key_type(): 1})
    assert info.value is exc

    with pytest.raises(TypeError, match="unhashable"):
        make_plan(T.INT, name=["f"]).execute({})


def test_raising_conversions_and_searches_fall_back():
    pattern = type("P", (), {"search": raiser(Boom())})()
    assert validate("abc", T.STR, pattern=pattern) is FB
    bad_map = type("M", (), {"__getitem__": raiser(Boom())})()
    assert validate("r", T.ENUM, enum_cls=Color, enum_by_value=bad_map, enum_by_name={}) is FB
    hostile = type("H", (), {"__hash__": raiser(Boom())})()
    assert validate(hostile, T.CHOICE, choices=frozenset({1})) is FB


# ---------------------------------------------------------------------------------------------
# Hostile callbacks that mutate what is being walked.

def test_key_eq_that_clears_the_payload():
    class Key:
        def __hash__(self):
            return hash("f")

        def __eq__(self, other):
            payload.clear()
            return False

    payload = {Key(): 1, "g": 2}
    plan = make_plan(T.INT, flags=F.ALLOW_NULL)
    plan.add("g", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    assert plan.execute(payload) is None
    assert payload == {}


class DroppingPattern:
    """A pattern whose search mutates the container being validated."""

    def __init__(self, action):
        self.action = action

    def search(self, text):
        self.action()
        return True


@pytest.mark.parametrize("action", ["clear", "delete", "append", "replace"])
def test_pattern_that_drops_the_list_being_validated(action):
    inner = FieldPlan()
    payload = {}

    def mutate():
        items = payload.get("items")
        if action == "clear" and items is not None:
            items.clear()
        elif action == "delete":
            payload.pop("items", None)
        elif action == "append" and items is not None:
            items.append({"s": "x"})
        elif action == "replace":
            payload["items"] = None

    inner.add("s", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=DroppingPattern(mutate))
    plan = make_plan(T.NESTED, container=C.LIST, nested_plan=inner, name="items")
    payload["items"] = [{"s": "a"}, {"s": "b"}, {"s": "c"}]
    result = plan.execute(payload)
    if action in ("clear", "append"):
        assert result is None
    else:
        assert result == {"items": [{"s": "a"}, {"s": "b"}, {"s": "c"}]}


@pytest.mark.parametrize("action", ["clear", "grow", "drop"])
def test_pattern_that_mutates_the_dict_being_validated(action):
    inner = FieldPlan()
    payload = {}

    def mutate():
        entries = payload["d"] if "d" in payload else None
        if action == "clear" and entries:
            entries.clear()
        elif action == "grow" and entries is not None:
            entries[str(len(entries))] = {"s": "x"}
        elif action == "drop":
            payload.clear()

    inner.add("s", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=DroppingPattern(mutate))
    plan = make_plan(T.NESTED, container=C.DICT, nested_plan=inner, name="d")
    payload["d"] = {"a": {"s": "a"}, "b": {"s": "b"}}
    result = plan.execute(payload)
    if action == "drop":
        assert result == {"d": {"a": {"s": "a"}, "b": {"s": "b"}}}
    else:
        assert result is None


@pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded build lets a change through mid-run, the run keeping the state it "
    "started with (tests/test_free_threading_plans.py)")
def test_add_during_execute_is_refused():
    plan = FieldPlan()
    seen = []

    def grow():
        try:
            plan.add("x", T.INT, C.NONE, 0, None, None, None, -1, -1)
        except RuntimeError as exc:
            seen.append(str(exc))

    plan.add("s", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=DroppingPattern(grow))
    assert plan.execute({"s": "a"}) == {"s": "a"}
    assert len(plan) == 1 and seen[0].startswith("dravik._velarin: ")


# ---------------------------------------------------------------------------------------------
# Ownership: reference counts, memory and cycles.

def test_reference_counts_are_stable_over_each_outcome():
    low, high, default, member = 10**30, 10**40, object(), Color.RED
    by_value = {"r": member}
    text, big, bad = "x" * 20, 10**35, "not-a-number"
    plan = FieldPlan()
    plan.add("a", T.INT, C.NONE, 0, None, low, high, -1, -1)
    plan.add("b", T.STR, C.NONE, 0, None, None, None, -1, -1)
    plan.add("c", T.ENUM, C.NONE, 0, None, None, None, -1, -1, enum_cls=Color,
             enum_by_value=by_value, enum_by_name={})
    plan.add("d", T.INT, C.LIST, F.HAS_DEFAULT, default, None, None, -1, -1)
    plan.add("e", T.INT, C.NONE, 0, None, "cmp-error", None, -1, -1)
    payloads = [
        {"a": big, "b": text, "c": "r"},                   # Ok
        {"a": big, "b": text, "c": "r", "d": [big, bad]},  # Fallback mid-container
        {"a": big, "b": text, "c": "r", "e": 1},           # Error
    ]
    watched = [low, high, default, member, text, big, bad, plan, *payloads]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(1000):
        assert plan.execute(payloads[0])["d"] is default
        assert plan.execute(payloads[1]) is None
        with pytest.raises(TypeError):
            plan.execute(payloads[2])
    assert [sys.getrefcount(o) for o in watched] == before


def test_memory_stays_flat():
    plan = FieldPlan()
    plan.add("a", T.INT, C.LIST, 0, None, None, None, -1, -1)
    plan.add("b", T.UUID, C.NONE, 0, None, None, None, -1, -1)
    plan.add("c", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=PATTERN)
    payloads = [{"a": ["1", 2], "b": str(UID), "c": "ok"}, {"a": ["x"], "b": str(UID), "c": "ok"}]
    for payload in payloads:
        plan.execute(payload)
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for i in range(100_000):
            plan.execute(payloads[i & 1])
        growth = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert growth < 10_000


def test_self_referencing_plan_is_collected():
    plan = FieldPlan()
    plan.add("c", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=plan)
    ref = weakref.ref(plan)
    del plan
    gc.collect()
    assert ref() is None

    a, b = FieldPlan(), FieldPlan()
    a.add("b", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=b)
    b.add("a", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=a, choices=[a, b])
    refs = weakref.ref(a), weakref.ref(b)
    del a, b
    gc.collect()
    assert refs[0]() is None and refs[1]() is None


def test_lookup_by_equality_whatever_the_key_order_or_type():
    class Key(str):
        pass

    plan = FieldPlan()
    for name in (1, "b", "c"):
        plan.add(name, T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    assert plan.execute({"c": 3, Key("b"): 2, 1.0: "1"}) == {1: 1, "b": 2, "c": 3}
    assert plan.execute({1: 1, "b": 2, "cc": 3}) is None


def test_half_filled_container_is_out_of_reach():
    """A pattern search that walks every object must not find a coerced list with empty slots."""
    seen = []

    class Walker:
        def search(self, text):
            for obj in gc.get_objects():
                if type(obj) is list and len(obj) == 3:
                    seen.append(list(obj))  # iterating a list with empty slots would crash
            return True

    inner = FieldPlan()
    inner.add("s", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=Walker())
    plan = make_plan(T.NESTED, container=C.LIST, nested_plan=inner)
    result = plan.execute({"f": [{"s": "a"}, {"s": "b"}, {"s": "c"}]})
    assert result == {"f": [{"s": "a"}, {"s": "b"}, {"s": "c"}]}
    assert gc.is_tracked(result["f"])
