"""Fuzz targets: each takes the fuzzer's bytes, exercises one entry point and raises (which the
driver turns into a crash report) when the answer differs from the reference."""
import datetime as dt
import enum
import json
import math
import re
import struct
import sys
import typing
import uuid
from decimal import Decimal

from dravik import _velarin
from dravik._json import Encoder, ObjectPlan, dumps, loads, standard_default
from reliability import plan_reference as ref
from reliability.json_reference import expand, expected_value, standard_text

sys.setrecursionlimit(10_000)


class Reader:
    """Draws small decisions from the fuzzer's bytes; zeros once they run out."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk.ljust(n, b"\0")

    @property
    def exhausted(self):
        return self.pos >= len(self.data)


def _contains_infinity(value):
    if isinstance(value, float):
        return math.isinf(value)
    if isinstance(value, list):
        return any(_contains_infinity(v) for v in value)
    if isinstance(value, dict):
        return any(_contains_infinity(v) for v in value.values())
    return False


def fuzz_loads(data):
    try:
        value = loads(data)
    except ValueError:
        return
    try:
        reference = json.loads(data)
    except (ValueError, RecursionError):
        reference = value  # the stdlib refuses some inputs yyjson takes (e.g. deep nesting)
    assert reference == value, (reference, value)
    try:
        text = dumps(value)
    except ValueError:
        assert _contains_infinity(value)
        return
    assert loads(text) == value


class IntSub(int):
    def __str__(self):
        return "not a number"


class StrSub(str):
    pass


class FloatSub(float):
    def __repr__(self):
        return "bogus"


class DictSub(dict):
    def items(self):
        raise AssertionError("items of a dict subclass must not be called")


class ListSub(list):
    def __iter__(self):
        raise AssertionError("__iter__ of a list subclass must not be called")


class Color(enum.IntEnum):
    RED = 1


class Name(str, enum.Enum):
    ALICE = "alice"


class Opaque:
    """No JSON form of its own: the hook returns its payload."""

    def __init__(self, payload):
        self.payload = payload


class Vandal:
    """No JSON form: the hook, when it meets one, empties the containers open around it."""

    def __init__(self, victims):
        self.victims = victims


class DateTimeSub(dt.datetime):
    pass


class UUIDSub(uuid.UUID):
    def __str__(self):
        return "not a uuid"


class Zone(dt.tzinfo):
    """A tzinfo that is not `datetime.timezone`: its offset comes from Python code."""

    def __init__(self, minutes):
        self.minutes = minutes

    def utcoffset(self, value):
        return dt.timedelta(minutes=self.minutes)


def _zone(reader):
    choice = reader.byte() % 4
    if choice == 0:
        return None
    if choice == 1:
        return dt.timezone.utc
    if choice == 2:
        day = 86_400_000_000  # an offset strictly within a day either way
        offset = int.from_bytes(reader.take(6), "little") % (2 * day - 1) - day + 1
        return dt.timezone(dt.timedelta(microseconds=offset))
    return Zone(reader.byte() - 128)


def _standard_value(reader):
    """A value that `standard_default` turns into text, or one that looks like it."""
    kind = reader.byte() % 8
    year = 1 + int.from_bytes(reader.take(2), "little") % 9999
    month, day = 1 + reader.byte() % 12, 1 + reader.byte() % 28
    clock = (reader.byte() % 24, reader.byte() % 60, reader.byte() % 60,
             int.from_bytes(reader.take(3), "little") % 1_000_000 if reader.byte() & 1 else 0)
    if kind == 0:
        return dt.datetime(year, month, day, *clock, tzinfo=_zone(reader), fold=reader.byte() & 1)
    if kind == 1:
        return dt.date(year, month, day)
    if kind == 2:
        return dt.time(*clock, tzinfo=_zone(reader), fold=reader.byte() & 1)
    if kind == 3:
        return uuid.UUID(int=int.from_bytes(reader.take(16), "little"))
    if kind == 4:
        text = reader.take(reader.byte() % 12).decode("latin-1")
        try:
            return Decimal(text)
        except ArithmeticError:
            return Decimal(int.from_bytes(text.encode("latin-1"), "little")).scaleb(reader.byte() - 128)
    if kind == 5:
        value = uuid.UUID(int=1)  # an int slot that str() cannot use, or can
        object.__setattr__(value, "int", (-1, 2**128, 2**128 - 1, "x", IntSub(7))[reader.byte() % 5])
        return value
    if kind == 6:
        return DateTimeSub(year, month, day, *clock)
    return UUIDSub(int=reader.byte())


class PlannedRecord:
    """A model instance: its fields in its attribute dict, any of them possibly absent."""


class SlotRecord:
    __slots__ = ("a", "b")


class Wrapper:
    """Written as the value of its one attribute."""

    def __init__(self, value):
        self.value = value


class PlannedPoint(typing.NamedTuple):
    """Its fields are the tuple's items, never attributes of its own: always written as an array."""
    x: object
    y: object


class PlannedCode(int):
    """Written as its label when it has one, as its number otherwise."""


class PlannedPage(list):
    """Written as its total when it has one, as an array of its items otherwise."""


class PlannedRow(dict):
    """Written as its total when it has one, as an object of its members otherwise."""


# The Encoder's plans, as `expand` takes them.
PLANS = {PlannedRecord: (None, [("a", "a"), ("b", "bee"), ("_original_values", "was")]),
         SlotRecord: (None, [("b", "b"), ("a", "a")]),
         Wrapper: ("value", []),
         PlannedPoint: (None, [("x", "x"), ("y", "y")]),
         PlannedCode: ("label", []),
         PlannedPage: (None, [("total", "total")]),
         PlannedRow: (None, [("total", "total"), ("a", "a")])}


def _encoder(hook):
    plans = []
    for cls, (value, fields) in PLANS.items():
        plan = ObjectPlan(cls, value=value)
        for attr, key in fields:
            plan.add(attr, key)
        plans.append(plan)
    return Encoder(plans, hook)


def _planned(reader, op, depth, victims):
    if op == 21:
        record = PlannedRecord()
        for attr in ("a", "b", "_original_values", "c"):
            if reader.byte() % 8:
                setattr(record, attr, _build(reader, depth + 1, victims))
        return record
    if op == 22:
        record = SlotRecord()
        for attr in SlotRecord.__slots__:
            if reader.byte() % 8:
                setattr(record, attr, _build(reader, depth + 1, victims))
        return record
    if op == 24:
        return PlannedPoint(_build(reader, depth + 1, victims), _build(reader, depth + 1, victims))
    if op == 25:
        value = PlannedCode(struct.unpack("<q", reader.take(8))[0])
    elif op == 26:
        value = PlannedPage(_build(reader, depth + 1, victims) for _ in range(reader.byte() % 4))
    elif op == 27:
        value = PlannedRow({_build_key(reader): _build(reader, depth + 1, victims) for _ in range(reader.byte() % 4)})
    if op >= 25:
        # The planned attributes set, some of them, or none.
        for attr in ("label",) if op == 25 else ("total", "a"):
            if reader.byte() % 2:
                setattr(value, attr, _build(reader, depth + 1, victims))
        return value
    wrapper = Wrapper(_build(reader, depth + 1, victims))
    if reader.byte() % 8 == 0:
        wrapper.value = wrapper  # a wrapper that holds itself
    return wrapper


def _build(reader, depth, victims):
    op = reader.byte() % 28
    if reader.exhausted or depth > 1100:
        return None
    if op == 0:
        return None
    if op == 1:
        return bool(reader.byte() & 1)
    if op == 2:
        return struct.unpack("<b", reader.take(1))[0]
    if op == 3:
        return struct.unpack("<q", reader.take(8))[0]
    if op == 4:
        n = reader.byte() % 40
        value = int.from_bytes(reader.take(n), "little")
        return -value if reader.byte() & 1 else value
    if op == 5:
        return struct.unpack("<d", reader.take(8))[0]
    if op == 6:
        n = reader.byte() % 24
        return reader.take(n).decode("utf-8", "surrogateescape" if reader.byte() % 8 == 0 else "replace")
    if op in (7, 8, 9):
        items = []
        if op != 9:
            victims.append(items)
        for _ in range(reader.byte() % 6):
            items.append(_build(reader, depth + 1, victims))
        return tuple(items) if op == 9 else items
    if op in (10, 11):
        result = {}
        victims.append(result)
        for _ in range(reader.byte() % 6):
            result[_build_key(reader)] = _build(reader, depth + 1, victims)
        return result
    if op == 12:
        return IntSub(struct.unpack("<q", reader.take(8))[0] * (1 << (reader.byte() % 80)))
    if op == 13:
        return StrSub(reader.take(reader.byte() % 8).decode("latin-1"))
    if op == 14:
        return FloatSub(struct.unpack("<d", reader.take(8))[0])
    if op == 15:
        return DictSub({"k": _build(reader, depth + 1, victims)})
    if op == 16:
        return ListSub([_build(reader, depth + 1, victims)])
    if op == 17:
        return Color.RED if reader.byte() & 1 else Name.ALICE
    if op == 18:
        return Opaque(_build(reader, depth + 1, []))
    if op == 19:
        return _standard_value(reader)
    if op >= 21:
        return _planned(reader, op, depth, victims)
    return Vandal(victims) if reader.byte() % 4 == 0 else {1, 2}


def _build_key(reader):
    op = reader.byte() % 8
    if op == 0:
        return struct.unpack("<q", reader.take(8))[0]
    if op == 1:
        return struct.unpack("<d", reader.take(8))[0]
    if op == 2:
        return (None, True, False)[reader.byte() % 3]
    if op == 3:
        return (1, 2)  # not a valid key
    if op == 4:
        return IntSub(reader.byte())
    return reader.take(reader.byte() % 6).decode("utf-8", "replace")


def _hook(obj):
    if isinstance(obj, Opaque):
        return obj.payload
    if isinstance(obj, Vandal):
        for victim in obj.victims:
            victim.clear()
        return [victim for victim in obj.victims]  # hands the emptied containers back
    if isinstance(obj, set):
        return sorted(obj)
    raise TypeError("hook cannot handle it")


# What a clean failure of dumps raises: its own errors, and those of a UUID's str() when the
# instance's `int` slot holds something `int.to_bytes` refuses.
DUMPS_ERRORS = (TypeError, ValueError, UnicodeEncodeError, OverflowError, AttributeError)


def _dumps_outcome(call):
    try:
        return "ok", call()
    except DUMPS_ERRORS as error:
        return type(error), str(error)


def fuzz_dumps(data):
    reader = Reader(data)
    victims = []
    obj = _build(reader, 0, victims)
    hook = (None, _hook, standard_default)[reader.byte() % 3]
    encoder = _encoder(hook)
    if any(isinstance(v, Vandal) for v in _walk(obj)):
        # The hook changes the graph as it is written: any clean outcome is acceptable.
        for encode in (lambda: dumps(obj, default=hook), lambda: encoder.dumps(obj)):
            try:
                text = encode()
            except DUMPS_ERRORS:
                continue
            json.loads(text)
        return
    # The Encoder writes what dumps writes of the graph with its instances expanded beforehand.
    ours = _dumps_outcome(lambda: encoder.dumps(obj))
    if _longest_wrapper_chain(obj) < 1024:
        # Wrappers of wrappers are followed up to the nesting limit (one that holds itself has no
        # expanded form): past it, any clean outcome is acceptable.
        expanded = expand(obj, PLANS)
        assert ours == _dumps_outcome(lambda: dumps(expanded, default=hook)), ours
    try:
        # The oracle of `standard_default` is the values' own methods, called in Python.
        expected = expected_value(obj, standard_text if hook is standard_default else hook)
    except DUMPS_ERRORS as error:
        try:
            dumps(obj, default=hook)
        except type(error):
            return
        raise AssertionError(f"expected {type(error).__name__}")
    text = dumps(obj, default=hook)
    assert type(text) is bytes
    assert json.loads(text) == expected


def _longest_wrapper_chain(obj):
    longest = 0
    for value in _walk(obj):
        hops = 0
        while type(value) is Wrapper and hops <= 1024:
            value, hops = value.value, hops + 1
        longest = max(longest, hops)
    return longest


def _walk(obj, seen=None):
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return
    seen.add(id(obj))
    yield obj
    if isinstance(obj, dict):
        for value in dict.values(obj):
            yield from _walk(value, seen)
    elif isinstance(obj, (list, tuple)):
        for value in (list.__iter__(obj) if isinstance(obj, list) else obj):
            yield from _walk(value, seen)
    elif isinstance(obj, Opaque):
        yield from _walk(obj.payload, seen)
    if isinstance(obj, tuple(PLANS)):
        for attr in ("a", "b", "_original_values", "c", "value", "label", "total"):
            try:
                value = object.__getattribute__(obj, attr)
            except AttributeError:
                continue
            yield from _walk(value, seen)


# ---------------------------------------------------------------------------------------------
# Plans, against the plain-Python reference of their rules.

class Boom(Exception):
    pass


class Incomparable:
    def __lt__(self, other):
        raise Boom("no order")

    __gt__ = __lt__


class RaisingPattern:
    def search(self, text):
        raise Boom("no search")


class Shade(enum.Enum):
    LIGHT = 1
    DARK = "dark"


VALUES = [
    None, True, False, 0, 1, -7, 42, 2**70, 3.0, 3.5, -0.0, 1e300, math.nan, math.inf,
    "", " ", "a", "abc", " abc", "abc\n", "café", "42", "4.2", "nan", "1.50", "dark", "LIGHT",
    "2024-01-31", "2024-01-31T10:00:00", "2024-01-31T10:00:00+02:00", "10:30:00.5", "2024-02-30",
    "12345678-1234-5678-1234-567812345678", "{12345678123456781234567812345678}", "urn:uuid:x",
    dt.date(2024, 1, 31), dt.datetime(2024, 1, 31, 1), dt.time(1), dt.timedelta(seconds=5),
    Decimal("1.5"), Decimal("NaN"), Decimal("1E+3"), Decimal("123.456"),
    uuid.UUID(int=5), b"ab", bytearray(b"xy"), [1, "2"], ("a", "b"), {"k": "1"}, {1, 2}, [[]], Shade.DARK,
    Incomparable(), [1, [2]], {"x": {"y": 1}},
]
BOUNDS = [None, 0, 10, 2.5, Decimal("5"), "m", Incomparable()]
DIVISORS = [None, 0, 2, 0.5, Decimal("0.1")]
CHOICES = [None, frozenset({"a", 1, Shade.DARK}), {"abc", 42}, ["a"]]
PATTERNS = [None, re.compile(r"^a"), re.compile(r"\d"), RaisingPattern()]
NAMES = ["a", "b", "c", 1]
CODES = [ref.PASSTHROUGH, ref.STR, ref.INT, ref.FLOAT, ref.BOOL, ref.DATE, ref.DATETIME, ref.TIME,
         ref.DECIMAL, ref.UUID, ref.JSON, ref.BYTES, ref.DURATION, ref.CHOICE, ref.ENUM, ref.NESTED,
         ref.UNSUPPORTED, 12]
ENUM_MAPS = (Shade, {m.value: m for m in Shade}, {m.name: m for m in Shade})


def _pick(reader, options):
    return options[reader.byte() % len(options)]


def _limit(reader):
    return reader.byte() % 8 - 2


def _field_args(reader, nested):
    code = _pick(reader, CODES)
    kwargs = dict(
        multiple_of=_pick(reader, DIVISORS), choices=_pick(reader, CHOICES), min_items=_limit(reader),
        max_items=_limit(reader), max_digits=_limit(reader), decimal_places=_limit(reader),
        pattern=_pick(reader, PATTERNS), max_keys=_limit(reader),
    )
    if code == ref.ENUM and reader.byte() % 4:
        kwargs.update(zip(("enum_cls", "enum_by_value", "enum_by_name"), ENUM_MAPS))
    args = (_pick(reader, NAMES), code, reader.byte() % 5, reader.byte() % 64, _pick(reader, VALUES),
            _pick(reader, BOUNDS), _pick(reader, BOUNDS), _limit(reader), _limit(reader))
    return args, kwargs, (code == ref.NESTED or reader.byte() % 8 == 0) and nested


def _build_plans(reader, depth=0):
    """A native plan and its reference twin, with nested plans (including self-references)."""
    native, reference = _velarin.FieldPlan(), ref.RefFieldPlan()
    for _ in range(1 + reader.byte() % 4):
        args, kwargs, wants_nested = _field_args(reader, True)
        if wants_nested:
            if depth < 2 and reader.byte() % 3:
                sub_native, sub_reference = _build_plans(reader, depth + 1)
            else:
                sub_native, sub_reference = native, reference
            native.add(*args, nested_plan=sub_native, **kwargs)
            reference.add(*args, nested_plan=sub_reference, **kwargs)
        else:
            native.add(*args, **kwargs)
            reference.add(*args, **kwargs)
    return native, reference


def _payload(reader, depth=0):
    payload = {}
    for _ in range(reader.byte() % 5):
        key = _pick(reader, NAMES)
        if depth < 3 and reader.byte() % 6 == 0:
            payload[key] = _payload(reader, depth + 1) if reader.byte() % 2 else [_payload(reader, depth + 1)]
        else:
            payload[key] = _pick(reader, VALUES)
    return payload


def _same(a, b):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, Decimal) and a.is_nan():
        return b.is_nan()
    return a == b


def _outcome(call):
    try:
        result = call()
    except (Exception, RecursionError) as error:
        return ("raises", type(error))
    return ("fallback", None) if result is None or result is ref.FALLBACK else ("ok", result)


def fuzz_field_plan(data):
    reader = Reader(data)
    native, reference = _build_plans(reader)
    payload = _payload(reader)
    got, expected = _outcome(lambda: native.execute(payload)), _outcome(lambda: reference.execute(payload))
    assert got[0] == expected[0] and (got[0] == "fallback" or _same(got[1], expected[1]) or
                                      (got[0] == "raises" and got[1] is expected[1])), (got, expected)


JSON_VALUES = ["null", "true", "false", "0", "1", "-7", "42", "3.0", "3.5", "-0", "-0.0", "1e400",
               "18446744073709551616", "1" * 1024, '""', '" "', '"a"', '"abc"', '" abc"', '"abc\\n"', '"caf\u00e9"',
               '"42"', '"4.2"', '"nan"', '"1.50"', '"dark"', '"LIGHT"', '"2024-01-31"', '"2024-01-31T10:00:00"',
               '"10:30:00.5"', '"12345678-1234-5678-1234-567812345678"', '"\\ud800"', '"\\u0000"', "[]", "{}",
               '[1, "2"]', '{"k": "1"}', '{"k": 1, "k": "x"}', "[[]]", "[" * 1025 + "]" * 1025, "[1,]", "{"]


def _json_text(reader, depth=0):
    """A JSON object text whose keys are the plans' names, duplicates and malformed members
    included."""
    members = []
    for _ in range(reader.byte() % 6):
        key = json.dumps(_pick(reader, ["a", "b", "c", "1", "é"]), ensure_ascii=bool(reader.byte() % 2))
        if depth < 3 and reader.byte() % 5 == 0:
            inner = _json_text(reader, depth + 1)
            members.append(f"{key}: {inner if reader.byte() % 2 else '[' + inner + ']'}")
        else:
            members.append(f"{key}: {_pick(reader, JSON_VALUES)}")
    return "{" + ", ".join(members) + "}"


def _outcome_with_message(call):
    try:
        result = call()
    except (Exception, RecursionError) as error:
        return ("raises", type(error), str(error))
    return ("fallback", None) if result is None else ("ok", result)


def fuzz_field_plan_json(data):
    """execute_json against execute(loads(text)) on the same plan: loads' error, None for a root
    that is not an object, or the same answer as execute, with the same exception message."""
    reader = Reader(data)
    native, _ = _build_plans(reader)
    mode = reader.byte() % 4
    text = data[reader.pos:] if mode == 0 else _json_text(reader).encode() if mode < 3 else _json_text(reader)
    try:
        payload = loads(text)
    except (Exception, RecursionError) as error:
        expected = ("raises", type(error), str(error))
    else:
        expected = (_outcome_with_message(lambda: native.execute(payload)) if type(payload) is dict
                    else ("fallback", None))
    got = _outcome_with_message(lambda: native.execute_json(text))
    assert got[0] == expected[0], (got, expected)
    assert got[1:] == expected[1:] if got[0] == "raises" else got[0] == "fallback" or _same(got[1], expected[1]), \
        (got, expected)


class Row(dict):
    pass


class Record:
    pass


class GuardedRecord:
    def __init__(self):
        raise AssertionError("__init__ must not run")

    def __setattr__(self, name, value):
        if name != "_original_values":
            raise AssertionError("attributes must bypass __setattr__")
        object.__setattr__(self, name, value)


class RefusingRecord:
    def __setattr__(self, name, value):
        raise Boom("read-only")


class FailingNew:
    def __new__(cls):
        raise Boom("no instances")


def _wrap(value, *, field_name, owner_model_name):
    if value == "boom":
        raise Boom("wrapper")
    return ("fk", value, field_name, owner_model_name)


class WrapRef:
    """A foreign-key wrapper that is a plain class, as the framework's is."""

    __slots__ = ("value", "field_name", "owner")

    def __init__(self, value, *, field_name, owner_model_name):
        if value == "boom":
            raise Boom("wrapper")
        self.value, self.field_name, self.owner = value, field_name, owner_model_name

    def __eq__(self, other):
        return type(other) is WrapRef and _same((self.value, self.field_name, self.owner),
                                                (other.value, other.field_name, other.owner))


class ClassFromNew:
    """A buggy model whose `__new__` hands back a class instead of an instance."""

    def __new__(cls):
        return Record


def _refuse(self, *args):
    raise Boom("refused")


# What a wrapper may do to the model class mid-call; each must leave the plan on the `__new__`
# fetched at set_model and never write into a class's own dict.
CLASS_CHANGES = [
    lambda cls: setattr(cls, "__new__", staticmethod(lambda c: Record)),
    lambda cls: setattr(cls, "__new__", staticmethod(lambda c: 42)),
    lambda cls: setattr(cls, "__new__", staticmethod(lambda c: object.__new__(WrapRef))),
    lambda cls: setattr(cls, "__init__", _refuse),
    lambda cls: setattr(cls, "x", property(lambda self: "property", _refuse)),
    lambda cls: setattr(cls, "__setattr__", _refuse),
    lambda cls: cls.__dict__.get("__new__") and delattr(cls, "__new__"),
]


def _changing_model(change):
    """A fresh model class and a wrapper that applies `change` to it on every call: the native
    plan and the reference each get their own pair."""
    class Changing:
        pass

    def wrapper(value, *, field_name, owner_model_name):
        CLASS_CHANGES[change](Changing)
        return _wrap(value, field_name=field_name, owner_model_name=owner_model_name)
    return Changing, wrapper


ROW_VALUES = VALUES + ["boom", b"[1, 2]", "[1, 2]", "{bad", "   ", "\t", "é"]


def _same_hydration(got, expected):
    """Two outcomes of a hydration agree: the same kind, the same exception type, and instances
    of the same class with the same attributes, each snapshot holding its instance's objects."""
    assert got[0] == expected[0], (got, expected)
    if got[0] == "raises":
        assert got[1] is expected[1], (got, expected)
    elif got[0] == "ok":
        assert len(got[1]) == len(expected[1])
        for mine, theirs in zip(got[1], expected[1]):
            assert type(mine) is type(theirs) or (type(mine).__name__ == type(theirs).__name__ == "Changing")
            assert _same(vars(mine), vars(theirs)), (vars(mine), vars(theirs))
            assert all(mine.__dict__[k] is v for k, v in mine._original_values.items())


class TupleRow(tuple):
    pass


def fuzz_row_plan(data):
    reader = Reader(data)
    choice = reader.byte() % 7
    change = reader.byte() % len(CLASS_CHANGES) if choice == 6 else 0

    def model_and_wrapper():
        """The model and wrapper of this input; a changing model is made afresh for every run."""
        if choice == 6:
            return _changing_model(change)
        model = [Record, Record, GuardedRecord, RefusingRecord, FailingNew, ClassFromNew][choice]
        return model, WrapRef if choice == 1 else _wrap

    def native_plan():
        plan = _velarin.RowPlan()
        plan.set_model(*model_and_wrapper(), "Record")
        for column in columns:
            plan.add(*column)
        return plan

    columns = [(_pick(reader, NAMES), _pick(reader, ["x", "y", "z"]), _pick(reader, CODES),
                reader.byte() % 4) for _ in range(reader.byte() % 5)]
    rows = []
    for _ in range(reader.byte() % 4):
        row = {_pick(reader, NAMES): _pick(reader, ROW_VALUES) for _ in range(reader.byte() % 5)}
        rows.append(_pick(reader, [row, row, Row(row), list(row.items())]))
    got = _outcome(lambda: native_plan().execute(rows))
    expected = _outcome(lambda: ref.hydrate_rows(*model_and_wrapper(), "Record", columns, rows))
    _same_hydration(got, expected)

    # The same rows by position, compared with `execute` on the dicts they zip to: a cell that the
    # dict lacks takes a value of its own. Sometimes a row of another shape (one item too many, a
    # list): the call then declines where it reaches that row, so it does what the rows before
    # it do, with a decline for their result.
    keys = [key for key, *_ in columns]
    tuples, misshapen = [], None
    for row in rows:
        cells = dict(row) if isinstance(row, dict) else {}
        for key in keys:
            if key not in cells:
                cells[key] = _pick(reader, ROW_VALUES)
        items = tuple(cells[key] for key in keys)
        shape = reader.byte() % 8
        if shape >= 6 and misshapen is None:
            misshapen = len(tuples)
            items = items + (None,) if shape == 6 else list(items)
        tuples.append(TupleRow(items) if shape == 5 else items)
    got = _outcome(lambda: native_plan().execute_tuples(tuples))
    well_shaped = tuples[:misshapen]
    expected = _outcome(lambda: native_plan().execute([dict(zip(keys, row)) for row in well_shaped]))
    if misshapen is not None and expected[0] == "ok":
        expected = ("fallback", None)
    _same_hydration(got, expected)
