"""Fuzz targets: each takes the fuzzer's bytes, exercises one entry point and raises (which the
driver turns into a crash report) when the answer differs from the reference."""
import enum
import json
import math
import struct
import sys

from dravik._json import dumps, loads
from reliability.json_reference import expected_value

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


def _build(reader, depth, victims):
    op = reader.byte() % 20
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


def fuzz_dumps(data):
    reader = Reader(data)
    victims = []
    obj = _build(reader, 0, victims)
    hook = _hook if reader.byte() & 1 else None
    if any(isinstance(v, Vandal) for v in _walk(obj)):
        # The hook changes the graph as it is written: any clean outcome is acceptable.
        try:
            text = dumps(obj, default=hook)
        except (TypeError, ValueError, UnicodeEncodeError):
            return
        json.loads(text)
        return
    try:
        expected = expected_value(obj, hook)
    except (TypeError, ValueError, UnicodeEncodeError) as error:
        try:
            dumps(obj, default=hook)
        except type(error):
            return
        raise AssertionError(f"expected {type(error).__name__}")
    text = dumps(obj, default=hook)
    assert type(text) is bytes
    assert json.loads(text) == expected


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
