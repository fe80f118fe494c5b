"""FieldPlan.execute_json against execute(loads(text)): generated plans and texts, the
conformance suite's files, the errors of the whole document, duplicate keys and the inputs."""

import datetime as dt
import enum
import gc
import json
import math
import random
import re
import sys
import uuid
from decimal import Decimal

import pytest
from hypothesis import given, settings, strategies as st

from dravik._json import loads
from dravik._velarin import ContainerKind as C
from dravik._velarin import FieldFlags as F
from dravik._velarin import FieldPlan
from dravik._velarin import TypeCode as T
from conftest import FREE_THREADED, SHARED, examples, require_shared

UID = uuid.UUID("12345678-1234-5678-1234-567812345678")


def outcome(call):
    """("ok", dict), ("none",) or ("raises", type, message)."""
    try:
        result = call()
    except Exception as error:
        return ("raises", type(error), str(error))
    return ("none",) if result is None else ("ok", result)


def expected(plan, data):
    """What execute_json must answer: loads' exception, None for a root that is not an object,
    else execute's outcome on loads' dict."""
    try:
        payload = loads(data)
    except Exception as error:
        return ("raises", type(error), str(error))
    if type(payload) is not dict:
        return ("none",)
    return outcome(lambda: plan.execute(payload))


def same(a, b):
    """Equal values of the same types, all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, Decimal) and a.is_nan():
        return b.is_nan()
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (set, frozenset)):
        return a == b and sorted(map(repr, a)) == sorted(map(repr, b))
    return a == b


def assert_same_outcome(plan, data):
    got, want = outcome(lambda: plan.execute_json(data)), expected(plan, data)
    assert got[0] == want[0], (data, got, want)
    if got[0] == "ok":
        assert same(got[1], want[1]), (data, got, want)
    elif got[0] == "raises":
        assert got[1:] == want[1:], (data, got, want)


def plan_of(*fields):
    """A plan of (name, code, container, flags, keyword arguments) fields."""
    plan = FieldPlan()
    for name, code, container, flags, kw in fields:
        kw = dict(kw)
        plan.add(name, code, container, flags, kw.pop("default", None), kw.pop("min_value", None),
                 kw.pop("max_value", None), kw.pop("min_length", -1), kw.pop("max_length", -1), **kw)
    return plan


# ---------------------------------------------------------------------------------------------
# Generated plans and texts.

class Shade(enum.IntEnum):
    DARK = 1
    LIGHT = 2


class Obj(tuple):
    """A JSON object as its members in text order, duplicates allowed."""


class Raw(str):
    """Number text written as it stands (big or overflowing numbers, -0)."""


def write(value):
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, Obj):
        return "{" + ",".join(f"{json.dumps(k, ensure_ascii=False)}:{write(v)}" for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(map(write, value)) + "]"
    return json.dumps(value, ensure_ascii=bool(hash(str(value)) & 1))


KEYS = ["a", "b", "é", "ключ", "1", "", "a\u0000"]
STRINGS = ["42", "-7", "4.2", "1e3", "abc", "", " abc", "abc\n", "é", "2024-01-31", "2024-01-31T10:00:00",
           "10:30", "2024-02-30", str(UID), UID.hex, "1.50", "NaN", "inf", "m", "DARK", "\U0001f600"]
text = st.text(st.characters(exclude_categories=("Cs",)), max_size=4)
scalars = (st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.sampled_from([0.0, -0.0, 2.5, 3.0, 1e300])
           | st.floats(allow_nan=False, allow_infinity=False) | st.sampled_from(STRINGS) | text
           | st.sampled_from([Raw("1e400"), Raw("-1e400"), Raw("18446744073709551616"), Raw("-0"), Raw("1.0")]))
values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=4)
    | st.lists(st.tuples(st.sampled_from(KEYS) | text, children), max_size=5).map(Obj),
    max_leaves=20,
)
payloads = st.lists(st.tuples(st.sampled_from(KEYS), values), min_size=1, max_size=7).map(Obj)

CODES = [T.PASSTHROUGH, T.STR, T.INT, T.FLOAT, T.BOOL, T.DATE, T.DATETIME, T.TIME, T.DECIMAL, T.UUID, T.JSON,
         T.BYTES, T.DURATION, T.CHOICE, T.ENUM, T.NESTED, T.UNSUPPORTED, 40]
OPTIONS = {
    "default": [None, 0, "d"],
    "min_value": [None, 0, 10, 2.5, Decimal("5"), "m"],
    "max_value": [None, 0, 10, 2.5, Decimal("5")],
    "min_length": [-1, 0, 1, 3],
    "max_length": [-1, 0, 2, 5],
    "multiple_of": [None, 0, 2, 0.5],
    "choices": [None, frozenset({"a", 1, "abc", 2.5}), ["a"]],
    "min_items": [-1, 0, 2],
    "max_items": [-1, 1, 3],
    "max_digits": [-1, 1, 3],
    "decimal_places": [-1, 0, 1],
    "pattern": [None, re.compile("^a"), re.compile(r"\d")],
    "max_keys": [-1, 0, 1, 2],
}


def draw_plan(data, depth=0):
    plan = FieldPlan()
    for _ in range(data.draw(st.integers(0 if depth else 1, 5))):
        name = data.draw(st.sampled_from(["a", "b", "é", "ключ", "a\u0000", 1]))
        code = data.draw(st.sampled_from(CODES))
        container = data.draw(st.integers(0, 5))
        flags = data.draw(st.integers(0, 63))
        kw = {key: data.draw(st.sampled_from(choices)) for key, choices in OPTIONS.items()}
        if code == T.ENUM:
            kw.update(enum_cls=Shade, enum_by_value={m.value: m for m in Shade},
                      enum_by_name={m.name: m for m in Shade})
        if code == T.NESTED:
            kw["nested_plan"] = draw_plan(data, depth + 1) if depth < 2 and data.draw(st.booleans()) else plan
        plan.add(name, code, container, flags, kw.pop("default"), kw.pop("min_value"), kw.pop("max_value"),
                 kw.pop("min_length"), kw.pop("max_length"), **kw)
    return plan


@settings(max_examples=examples(600), deadline=None)
@given(st.data(), payloads)
def test_matches_execute_of_loads(data, payload):
    plan = draw_plan(data)
    text = write(payload)
    assert_same_outcome(plan, text.encode())
    assert_same_outcome(plan, text)


@settings(max_examples=examples(200), deadline=None)
@given(st.data(), values)
def test_any_root_matches(data, value):
    assert_same_outcome(draw_plan(data), write(value).encode())


# ---------------------------------------------------------------------------------------------
# The conformance suite and malformed texts.

SUITE = SHARED / "conformance" / "jsontestsuite"
FILES = sorted(SUITE.glob("*.json")) or [None]
LOOSE = plan_of(("a", T.PASSTHROUGH, C.NONE, 0, {}))


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name if p else "suite")
def test_conformance_file(shared_dir, path):
    if path is None:
        require_shared("conformance", "jsontestsuite")
    assert_same_outcome(LOOSE, path.read_bytes())
    assert_same_outcome(FieldPlan(), path.read_bytes())


@pytest.mark.parametrize("text", [
    b"", b" ", b"\n\t", b"{", b'{"a":1,}', b"[1,]", b'{"a" 1}', b'{"a":01}', b'{"a":-}', b'{"a":1.}',
    b'{"a":1e}', b'{"a":nul}', b'{"a":"\\x"}', b'{"a":"\\ud800"}', b'{"a":"\xff"}', b'{"a":"\x01"}',
    b'{"a":1} x', b"\xef\xbb\xbf{}", b"\xff\xfe{}", "{\n\n\"a\": [1,]}", '{"é": 1,}', "\ufeff{}", b"{}" * 2,
])
def test_malformed_text_raises_as_loads(text):
    assert_same_outcome(LOOSE, text)
    with pytest.raises(ValueError):
        LOOSE.execute_json(text)


# ---------------------------------------------------------------------------------------------
# The whole document's errors, the root, duplicates and max_keys.

STRICT = plan_of(("a", T.INT, C.NONE, F.REQUIRED, {}), ("z", T.INT, C.NONE, 0, {}))
DEEP = b"[" * 1025 + b"]" * 1025
DEEPEST = b"[" * 1023 + b"]" * 1023  # 1024 levels with the root object
LONG = b"1" * 1024
LONGEST = b"1" * 1023


@pytest.mark.parametrize("text, message", [
    (b'{"a": 1, "unread": ' + DEEP + b"}", "Maximum JSON nesting depth exceeded"),
    (b'{"a": "declines", "z": ' + DEEP + b"}", "Maximum JSON nesting depth exceeded"),
    (b'{"a": 1, "unread": [' + LONG + b"]}", "number too long to decode"),
    (b'{"a": "declines", "z": ' + LONG + b"}", "number too long to decode"),
    (b'{"x": ' + LONG + b', "y": ' + DEEP + b"}", "number too long to decode"),
    (b'{"y": ' + DEEP + b', "x": ' + LONG + b"}", "Maximum JSON nesting depth exceeded"),
    # A root whose values are all scalars or empty containers: no nesting to check, its members'
    # raw numbers found as they are matched, before any field's step and wherever they stand.
    (b'{"x": ' + LONG + b', "a": 1}', "number too long to decode"),
    (b'{"a": 1, "e": [], "o": {}, "x": -' + LONG + b"}", "number too long to decode"),
    (b'{"a": 1, "e": [], "big": ' + LONGEST + b', "o": {}}', None),
    (b"[" + LONG + b"]", "number too long to decode"),
    (b"-" + LONG, "number too long to decode"),
    (DEEP, "Maximum JSON nesting depth exceeded"),
    (b'{"a": 1, "unread": ' + DEEPEST + b', "big": ' + LONGEST + b"}", None),
    # Siblings as deep as allowed, and containers closed before scalars and before the next one:
    # only the open ones count.
    (b'{"a": 1, "p": ' + DEEPEST + b', "q": ' + DEEPEST + b', "r": [' + b"[" * 1022 + b"]" * 1021 + b", 1]]}", None),
    (b'{"a": 1, "p": ' + DEEPEST + b', "q": ' + DEEP + b"}", "Maximum JSON nesting depth exceeded"),
    (b'{"a": 1, "unread": ' + b"[1," * 1022 + b"{}" + b"]" * 1022 + b"}", None),
    (b'{"a": 1, "unread": ' + b"[1," * 1023 + b"{}" + b"]" * 1023 + b"}", "Maximum JSON nesting depth exceeded"),
])
def test_document_errors_are_raised_wherever_they_are(text, message):
    # The plan without fields reads no member, yet meets every error of the document.
    for plan in (STRICT, FieldPlan()):
        assert_same_outcome(plan, text)
        if message:
            with pytest.raises(ValueError, match=message):
                plan.execute_json(text)
        else:
            assert plan.execute_json(text) in ({"a": 1}, {}, None)


@pytest.mark.parametrize("text", [b"null", b"[]", b'[{"a": 1}]', b'"a"', b"1", b"true", b"1e400", b"  null  "])
def test_a_root_other_than_an_object_declines(text):
    assert STRICT.execute_json(text) is None
    assert plan_of(("a", T.INT, C.NONE, 0, {})).execute_json(text) is None


@pytest.mark.parametrize("text, expected", [
    (b'{"a": "1", "a": "2"}', {"a": 2}),
    (b'{"a": "x", "a": 2}', {"a": 2}),
    (b'{"a": 1, "a": "x"}', None),
    (b'{"z": 3, "a": 1, "z": 4}', {"a": 1, "z": 4}),
])
def test_the_last_duplicate_wins(text, expected):
    assert STRICT.execute_json(text) == expected
    assert_same_outcome(STRICT, text)


@pytest.mark.parametrize("max_keys, text, ok", [
    (2, b'{"d": {"k": 1, "k": 2, "j": 3}}', True),
    (1, b'{"d": {"k": 1, "k": 2, "j": 3}}', False),
    (1, b'{"d": {"k": 1, "k": 2}}', True),
    (0, b'{"d": {}}', True),
])
def test_max_keys_counts_the_dicts_keys(max_keys, text, ok):
    plan = plan_of(("d", T.INT, C.DICT, 0, {"max_keys": max_keys}))
    assert (plan.execute_json(text) is not None) == ok
    assert_same_outcome(plan, text)


def test_dict_field_keeps_loads_key_order():
    plan = plan_of(("d", T.PASSTHROUGH, C.DICT, 0, {}))
    result = plan.execute_json(b'{"d": {"k": 1, "j": [2], "k": {"x": 3}}}')
    assert list(result["d"].items()) == [("k", {"x": 3}), ("j", [2])]


def test_result_is_keyed_by_the_plans_own_names():
    name = "".join(["na", "me"])
    plan = plan_of((name, T.STR, C.NONE, 0, {}), ("ключ", T.INT, C.NONE, 0, {}))
    result = plan.execute_json('{"ключ": 1, "name": "x"}')
    assert result == {"name": "x", "ключ": 1}
    assert [k for k in result][0] is name


class OwnKey(str):
    """A str subclass name with a hash and comparison of its own, found as a dict finds it."""

    def __hash__(self):
        return hash(str(self).upper())

    def __eq__(self, other):
        return str(self).upper() == str(other).upper()


@pytest.mark.parametrize("name", [1, 1.5, type(None), OwnKey("a"), OwnKey("A"), "\ud800", (1,), "b"])
def test_names_other_than_plain_str_are_looked_up_as_in_the_dict(name):
    plan = plan_of((name, T.INT, C.NONE, F.ALLOW_NULL, {}))
    for text in [b'{"a": 1, "b": 2}', b'{"b": 1, "b": 2, "a": 3}', b'{"A": 1, "a": 2}', b"{}"]:
        assert_same_outcome(plan, text)


def test_unhashable_name_raises_as_execute_does():
    plan = plan_of(([1], T.INT, C.NONE, 0, {}))
    assert_same_outcome(plan, b'{"a": 1}')
    with pytest.raises(TypeError):
        plan.execute_json(b'{"a": 1}')


# ---------------------------------------------------------------------------------------------
# Inputs, nested plans, containers and the values built for them.

@pytest.mark.parametrize("data", [
    b'{"a": 1}', '{"a": 1}', bytearray(b'{"a": 1}'), memoryview(b'{"a": 1}'), type("B", (bytes,), {})(b'{"a": 1}'),
    None, 1, ["{}"], "\ud800", '{"a": "\u00e9\ud83d\ude00", "a": 1}',
])
def test_inputs_as_loads_takes_them(data):
    assert_same_outcome(STRICT, data)


def test_bytearray_is_free_while_the_plan_runs():
    data = bytearray(b'{"a": "abc"}')

    class Resizing:
        def search(self, text):
            data.extend(b" ")  # a held buffer view would refuse this with BufferError
            return True

    plan = plan_of(("a", T.STR, C.NONE, 0, {"pattern": Resizing()}))
    assert plan.execute_json(data) == {"a": "abc"}


def test_nested_plans_from_their_nodes():
    line = plan_of(("sku", T.STR, C.NONE, F.REQUIRED, {}), ("qty", T.INT, C.NONE, F.REQUIRED, {"min_value": 1}))
    order = plan_of(("id", T.UUID, C.NONE, F.REQUIRED, {}), ("lines", T.NESTED, C.LIST, F.REQUIRED,
                                                                 {"nested_plan": line, "min_items": 1}),
                    ("first", T.NESTED, C.NONE, 0, {"nested_plan": line}))
    text = '{"id": "%s", "lines": [{"sku": "x", "qty": "2", "extra": [1]}, {"qty": 1, "sku": "y"}], ' \
           '"first": {"sku": "z", "qty": 3}}' % UID
    assert order.execute_json(text) == {"id": UID, "lines": [{"sku": "x", "qty": 2}, {"sku": "y", "qty": 1}],
                                        "first": {"sku": "z", "qty": 3}}
    for broken in ['"lines": [{"sku": "x", "qty": 0}]', '"lines": [[]]', '"lines": {}', '"first": []',
                   '"lines": []', '"first": null']:
        text = '{"id": "%s", %s}' % (UID, broken)
        assert order.execute_json(text) is None
        assert_same_outcome(order, text)


def test_self_nested_plan_at_every_depth():
    plan = FieldPlan()
    plan.add("n", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=plan)
    for depth in [1, 10, 200, 1023]:
        text = '{"n": ' * depth + "{}" + "}" * depth
        got, want = outcome(lambda: plan.execute_json(text)), expected(plan, text)
        assert got[0] == want[0] and got[1:2] == want[1:2] if got[0] == "raises" else got[0] == want[0]
        levels, result = 0, got[1] if got[0] == "ok" else {}
        while result:  # walked, not compared: the comparison would recurse as deep as the text
            levels, result = levels + 1, result["n"]
        assert got[0] != "ok" or levels == depth


@pytest.mark.parametrize("container", [C.LIST, C.SET, C.TUPLE, C.DICT, 9])
@pytest.mark.parametrize("code", [T.PASSTHROUGH, T.STR, T.INT, T.NESTED, T.CHOICE])
@pytest.mark.parametrize("member", ['[]', '[1, "2", "x"]', '[[1], {"a": 1}]', '{"a": 1, "a": "2"}', '"ab"',
                                    '[""]', '[1, 1, 2]', '{}'])
def test_containers(container, code, member):
    plan = plan_of(("c", code, container, 0, {"nested_plan": STRICT, "min_items": 1, "max_keys": 1,
                                              "choices": frozenset({1})}))
    assert_same_outcome(plan, '{"c": %s}' % member)


class Boom(Exception):
    pass


class RaisingPattern:
    def search(self, text):
        raise Boom("search")


def test_errors_and_declines_of_later_fields_as_execute():
    plan = plan_of(("a", T.INT, C.NONE, 0, {"min_value": "m"}), ("b", T.STR, C.NONE, 0,
                                                                 {"pattern": RaisingPattern()}))
    for text in [b'{"a": 1}', b'{"b": "x"}', b'{"a": "x", "b": "x"}', b'{"b": "x", "a": 1}']:
        assert_same_outcome(plan, text)
    with pytest.raises(TypeError):
        plan.execute_json(b'{"a": 1}')


@pytest.mark.parametrize("text", [
    b'{"a": 18446744073709551615}', b'{"a": 18446744073709551616}', b'{"a": -9223372036854775809}',
    b'{"a": 1e400}', b'{"a": -1e400}', b'{"a": 1e-400}', b'{"a": -0}', b'{"a": -0.0}', b'{"a": 1.0}',
    b'{"a": "\\u0000"}', b'{"a": ' + LONGEST + b"}",
])
@pytest.mark.parametrize("code", [T.PASSTHROUGH, T.INT, T.FLOAT, T.DECIMAL, T.DURATION, T.STR])
def test_numbers_as_loads_converts_them(text, code):
    assert_same_outcome(plan_of(("a", code, C.NONE, 0, {})), text)
    assert_same_outcome(plan_of(("a", code, C.LIST, 0, {})), text.replace(b": ", b": [").replace(b"}", b"]}"))


class RefusingSet(set):
    def __contains__(self, value):
        return False


@pytest.mark.parametrize("choices, answer", [
    ({"a"}, {"a": "a"}), (frozenset({"a"}), {"a": "a"}),
    (RefusingSet({"a"}), None), (type("Frozen", (frozenset,), {})({"a"}), None),
])
def test_choices_of_an_exact_set_only(choices, answer):
    plan = plan_of(("a", T.CHOICE, C.NONE, 0, {"choices": choices}))
    assert plan.execute_json(b'{"a": "a"}') == answer
    assert_same_outcome(plan, b'{"a": "a"}')


BEYOND_LIMIT = "7" * 641


class Infinite(enum.Enum):
    INF = math.inf


@pytest.mark.parametrize("code, container, member, kw, answer", [
    # INT declines: the framework's fallback meets loads' error.
    (T.INT, C.NONE, BEYOND_LIMIT, {}, None),
    (T.INT, C.LIST, f"[1, {BEYOND_LIMIT}]", {}, None),
    # Every other reader of the value raises loads' error, never taking the text for a real.
    (T.PASSTHROUGH, C.NONE, BEYOND_LIMIT, {}, ValueError),
    (T.PASSTHROUGH, C.LIST, f"[{BEYOND_LIMIT}]", {}, ValueError),
    (T.PASSTHROUGH, C.DICT, f'{{"k": {BEYOND_LIMIT}}}', {}, ValueError),
    (T.CHOICE, C.NONE, BEYOND_LIMIT, {"choices": {math.inf}}, ValueError),
    (T.CHOICE, C.NONE, f"[{BEYOND_LIMIT}]", {"choices": {math.inf}}, ValueError),
    (T.ENUM, C.NONE, BEYOND_LIMIT, {"enum_cls": Infinite, "enum_by_value": {math.inf: Infinite.INF}}, ValueError),
    (T.FLOAT, C.NONE, BEYOND_LIMIT, {}, ValueError),
    (T.CHOICE, C.NONE, "-" + BEYOND_LIMIT + ".0", {"choices": {-math.inf}}, {"a": -math.inf}),
])
def test_integers_beyond_the_digit_limit(code, container, member, kw, answer):
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        plan = plan_of(("a", code, container, 0, kw))
        text = f'{{"a": {member}}}'
        if answer is ValueError:
            with pytest.raises(ValueError, match=r"^Exceeds the limit \(640 digits\) for integer string conversion"):
                plan.execute_json(text)
            assert_same_outcome(plan, text)
        else:
            assert plan.execute_json(text) == answer
    finally:
        sys.set_int_max_str_digits(before)


@pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded build lets a change through mid-run, the run keeping the state it "
    "started with (tests/test_free_threading_plans.py)")
def test_plan_refuses_add_while_it_walks_a_document():
    plan = FieldPlan()

    class Adding:
        def search(self, text):
            plan.add("late", T.INT, C.NONE, 0, None, None, None, -1, -1)

    plan.add("a", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=Adding())
    # The refusal is a RuntimeError inside the search, which makes the plan decline.
    assert plan.execute_json(b'{"a": "x"}') is None
    assert len(plan) == 1
    assert_same_outcome(plan, b'{"a": "x"}')


def test_texts_parsed_while_a_document_is_validated_leave_it_whole():
    # A pattern parses other short texts (the thread's parse block is taken by the document being
    # validated); the fields read after it still find that document's own values.
    inner = []

    class Parsing:
        def search(self, text):
            if text == "x":
                inner.append(loads(b'{"b": "inner loads", "c": [1, 2, 3]}'))
                inner.append(plan.execute_json(b'{"a": "y", "b": "inner plan", "c": [4]}'))
            return True

    plan = plan_of(("a", T.STR, C.NONE, 0, {"pattern": Parsing()}), ("b", T.STR, C.NONE, 0, {}),
                   ("c", T.INT, C.LIST, 0, {}))
    assert plan.execute_json(b'{"a": "x", "b": "outer", "c": [7, 8]}') == {"a": "x", "b": "outer", "c": [7, 8]}
    assert inner[0] == {"b": "inner loads", "c": [1, 2, 3]}
    assert inner[1] == {"a": "y", "b": "inner plan", "c": [4]}


def test_reentrant_runs_of_one_plan():
    plan = FieldPlan()
    inner = []

    class Reentering:
        def search(self, text):
            if text == "outer":
                inner.append(plan.execute_json(b'{"a": "inner", "a": "x"}'))
            return True

    plan.add("a", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=Reentering())
    assert plan.execute_json(b'{"a": "outer"}') == {"a": "outer"}
    assert inner == [{"a": "x"}]


# ---------------------------------------------------------------------------------------------
# Members matched to fields whatever their order; the result dict of wide plans.

# Names of every length the matching reads differently (none, under 4, 4 to 7, 8 to 16 and longer
# bytes), names that differ only in their last byte, and names of several bytes per character.
WIDE_NAMES = ["", "a", "ab", "abc", "abcd", "abcdefg", "field_00", "field_01", "field_0001_value",
              "field_0002_value", "a_name_longer_than_sixteen_bytes", "a_name_longer_than_sixteen_bytez",
              "é", "ключ", "名前", "\U0001f600", "a\u0000b"] + [f"f{i}" for i in range(60)]


def wide_plan(names, flags=F.REQUIRED):
    """Alternating INT and STR fields, as (plan, a member value per name, its validated value)."""
    plan = FieldPlan()
    given, validated = {}, {}
    for i, name in enumerate(names):
        plan.add(name, T.INT if i % 2 == 0 else T.STR, C.NONE, flags, None, None, None, -1, -1)
        given[name] = str(i) if i % 4 == 0 else i if i % 2 == 0 else f"text {i}"
        validated[name] = i if i % 2 == 0 else f"text {i}"
    return plan, given, validated


def body(members):
    return write(Obj(members)).encode()


def orders(names):
    shuffled = list(names)
    random.Random(len(names)).shuffle(shuffled)
    return {"plan": list(names), "reversed": names[::-1], "shuffled": shuffled}


# Around the sizes where the walk changes how it holds its slots and values: result inserted or
# copied (4, 5), held in the walk's frame (16), in the room the call lends the root (17, 64), on
# the heap (65 and more).
@pytest.mark.parametrize("count", [1, 3, 4, 5, 8, 16, 17, 64, 65, len(WIDE_NAMES)])
@pytest.mark.parametrize("order", ["plan", "reversed", "shuffled"])
def test_any_order_of_members_gives_the_plans_result(count, order):
    names = WIDE_NAMES[:count]
    plan, given, validated = wide_plan(names)
    keys = orders(names)[order]
    text = body([(k, given[k]) for k in keys])
    for result in [plan.execute_json(text), plan.execute({k: given[k] for k in keys})]:
        assert same(result, validated)
        assert list(result) == names
    assert_same_outcome(plan, text)


@pytest.mark.parametrize("count", [2, 5, 20])
@pytest.mark.parametrize("order", ["plan", "reversed", "shuffled"])
def test_the_last_duplicate_wins_in_any_order(count, order):
    names = WIDE_NAMES[:count]
    plan, given, validated = wide_plan(names)
    keys = orders(names)[order]
    # Every member twice: a value the field declines first, its good value last; and the reverse.
    good_last = [(k, [1]) for k in keys] + [(k, given[k]) for k in keys]
    good_first = [(k, given[k]) for k in keys] + [(k, [1]) for k in keys]
    interleaved = [member for k in keys for member in ((k, "x"), (k, given[k]))]
    assert same(plan.execute_json(body(good_last)), validated)
    assert plan.execute_json(body(good_first)) is None
    assert same(plan.execute_json(body(interleaved)), {k: v for k, v in validated.items()} if count else {})
    for members in [good_last, good_first, interleaved]:
        assert_same_outcome(plan, body(members))


def test_members_no_field_names_are_passed_over():
    names = WIDE_NAMES[:20]
    plan, given, validated = wide_plan(names)
    members = [(f"extra{i}", [i]) for i in range(100)] + [(k, given[k]) for k in names[::-1]] \
        + [(k + "_", "x") for k in names] + [(k[:-1], "x") for k in names if k and k[:-1] not in names]
    assert same(plan.execute_json(body(members)), validated)
    assert_same_outcome(plan, body(members))


@pytest.mark.parametrize("order", ["plan", "reversed"])
def test_fields_of_one_name_read_the_same_member(order):
    # The second "a" keeps the first one's place in the result and stores its own value there.
    plan = plan_of(("a", T.INT, C.NONE, F.REQUIRED, {}), ("b", T.STR, C.NONE, 0, {}),
                   ("a", T.STR, C.NONE, 0, {}), ("c", T.INT, C.NONE, 0, {}), ("d", T.INT, C.NONE, 0, {}))
    members = [("a", 1), ("b", "x"), ("c", 2), ("d", 3)]
    members = members if order == "plan" else members[::-1]
    assert plan.execute_json(body(members)) is None  # 1 is not a str for the second "a"
    members = [(k, "1" if k == "a" else v) for k, v in members]
    assert list(plan.execute_json(body(members)).items()) == [("a", "1"), ("b", "x"), ("c", 2), ("d", 3)]
    assert_same_outcome(plan, body(members))


@pytest.mark.parametrize("flags, missing", [
    (0, None), (F.ALLOW_NULL, None), (F.HAS_DEFAULT, "default"), (F.REQUIRED, None),
])
def test_wide_plans_with_fields_left_out(flags, missing):
    names = WIDE_NAMES[:20]
    plan, given, validated = wide_plan(names, flags)
    if flags & F.HAS_DEFAULT:
        plan = FieldPlan()
        for i, name in enumerate(names):
            plan.add(name, T.INT if i % 2 == 0 else T.STR, C.NONE, flags, missing, None, None, -1, -1)
    present = names[::3]
    text = body([(k, given[k]) for k in present[::-1]])
    if flags & F.REQUIRED:
        want = None
    elif flags & (F.ALLOW_NULL | F.HAS_DEFAULT):
        want = {k: validated[k] if k in present else missing for k in names}
    else:
        want = {k: validated[k] for k in present}
    result = plan.execute_json(text)
    assert (result is None) if want is None else (same(result, want) and list(result) == list(want))
    assert_same_outcome(plan, text)


def test_a_name_without_utf8_form_matches_no_member():
    names = ["a", "b", "\ud800", "c", "d"]
    plan, given, validated = wide_plan(names, 0)
    text = '{"d": 4, "\\ud800": "x", "c": 3, "b": "y", "a": 1}'
    assert outcome(lambda: plan.execute_json(text)) == expected(plan, text)


@pytest.mark.parametrize("extra", ["1", "[1]", "{}", '"x"'])
def test_result_is_tracked_by_the_collector_as_inserting_makes_it(extra):
    inner = plan_of(("x", T.INT, C.NONE, 0, {}))
    for count in [2, 9]:  # the result inserted, and copied from the plan's template
        plan, given, validated = wide_plan(WIDE_NAMES[:count])
        code, container = {"1": (T.INT, C.NONE), "[1]": (T.INT, C.LIST), "{}": (T.NESTED, C.NONE),
                           '"x"': (T.STR, C.NONE)}[extra]
        plan.add("extra", code, container, 0, None, None, None, -1, -1, nested_plan=inner)
        text = body([(k, given[k]) for k in WIDE_NAMES[:count]])[:-1] + b',"extra":' + extra.encode() + b"}"
        for result in [plan.execute_json(text), plan.execute(loads(text))]:
            inserted = {}
            for key, value in result.items():
                inserted[key] = value
            assert gc.is_tracked(result) == gc.is_tracked(inserted)


def test_a_plan_that_grows_after_a_run():
    plan, _, validated = wide_plan(WIDE_NAMES[:8])
    _, given, _ = wide_plan(WIDE_NAMES[:9])
    text = body([(k, given[k]) for k in WIDE_NAMES[:9]])
    assert same(plan.execute_json(text), validated)
    plan.add(WIDE_NAMES[8], T.STR, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    assert list(plan.execute_json(text)) == WIDE_NAMES[:9]
    plan.add(1, T.INT, C.NONE, 0, None, None, None, -1, -1)  # a name other than a str
    assert list(plan.execute_json(text)) == WIDE_NAMES[:9]
    assert_same_outcome(plan, text)


@pytest.mark.parametrize("count", [5, 16, 17, 64, 65])
def test_wide_plans_nested_in_wide_plans(count):
    # Only the root object's walk is lent room by its call: each nested one holds 16 fields in its
    # own frame and the rest on the heap, while the root's room is in use.
    names = WIDE_NAMES[:count]
    inner, given, validated = wide_plan(names)
    outer = FieldPlan()
    for name in names:
        outer.add(name, T.NESTED, C.NONE, F.REQUIRED, None, None, None, -1, -1, nested_plan=inner)
    text = body([(k, Obj((j, given[j]) for j in names[::-1])) for k in names])
    assert same(outer.execute_json(text), {k: validated for k in names})
    assert_same_outcome(outer, text)


def test_nested_plans_match_members_in_any_order():
    line_names = WIDE_NAMES[:8]
    line, given, validated = wide_plan(line_names)
    order = plan_of(("lines", T.NESTED, C.LIST, F.REQUIRED, {"nested_plan": line}),
                    ("first", T.NESTED, C.NONE, F.REQUIRED, {"nested_plan": line}),
                    ("id", T.INT, C.NONE, F.REQUIRED, {}), ("name", T.STR, C.NONE, F.REQUIRED, {}))
    lines = [Obj((k, given[k]) for k in keys) for keys in orders(line_names).values()]
    text = body([("name", "n"), ("first", lines[1]), ("lines", lines), ("id", 7)])
    assert same(order.execute_json(text), {"lines": [validated] * 3, "first": validated, "id": 7, "name": "n"})
    assert_same_outcome(order, text)
