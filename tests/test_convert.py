"""The strict per-value conversion behind convert(code, raw)."""
import datetime
import decimal
import enum
import uuid

import pytest

from dravik._velarin import TypeCode as T, convert

CANON = "12345678-9abc-def0-1234-56789abcdef0"


class Text(str):
    pass


class Blob(bytes):
    pass


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize("code, raw, expected", [
    (T.STR, 12, "12"),
    (T.STR, None, "None"),
    (T.STR, Text("x"), "x"),
    (T.INT, True, 1),
    (T.INT, "42", 42),
    (T.INT, 3.9, 3),
    (T.INT, Color.RED, 3),
    (T.FLOAT, 1, 1.0),
    (T.FLOAT, "2.5", 2.5),
    (T.BOOL, 0, False),
    (T.BOOL, "x", True),
    (T.BOOL, None, False),
    (T.DATE, "2024-01-31", datetime.date(2024, 1, 31)),
    (T.DATE, Text("2024-01-31"), datetime.date(2024, 1, 31)),
    (T.DATETIME, "2024-01-31T10:20:30+00:00",
     datetime.datetime(2024, 1, 31, 10, 20, 30, tzinfo=datetime.timezone.utc)),
    (T.TIME, "10:20:30", datetime.time(10, 20, 30)),
    (T.DECIMAL, "1.50", decimal.Decimal("1.50")),
    (T.DECIMAL, 7, decimal.Decimal(7)),
    (T.DECIMAL, 0.1, decimal.Decimal(0.1)),  # the float itself, not its repr
    (T.UUID, CANON, uuid.UUID(CANON)),
    (T.UUID, "{" + CANON.upper() + "}", uuid.UUID(CANON)),
    (T.UUID, "urn:" + CANON, uuid.UUID(CANON)),  # not canonical: uuid.UUID takes it
    (T.JSON, '{"a": [1, 2]}', {"a": [1, 2]}),
    (T.JSON, b"[1, 2]", [1, 2]),
    (T.JSON, Blob(b"[3]"), [3]),
    (T.BYTES, "é", "é".encode()),
    (T.BYTES, Text("ab"), b"ab"),
])
def test_conversions(code, raw, expected):
    result = convert(code, raw)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("code, raw", [
    (T.PASSTHROUGH, object()),
    (T.STR, "exact"),
    (T.INT, 10**30),
    (T.FLOAT, 2.5),
    (T.DATE, 5),
    (T.DATETIME, datetime.date(2024, 1, 1)),
    (T.TIME, b"10:00"),
    (T.UUID, 5),
    (T.UUID, uuid.UUID(CANON)),
    (T.JSON, bytearray(b"[1]")),
    (T.JSON, 5),
    (T.BYTES, b"exact"),
    (T.BYTES, Blob(b"sub")),
    (T.BYTES, bytearray(b"array")),
    (256, object()),  # only the low eight bits select the conversion
    (-256, object()),
])
def test_values_returned_unchanged(code, raw):
    assert convert(code, raw) is raw


def test_str_subclass_becomes_exact_str():
    result = convert(T.STR, Text("abc"))
    assert type(result) is str and result == "abc"


@pytest.mark.parametrize("code", [T.DURATION, T.CHOICE, T.ENUM, T.NESTED, T.UNSUPPORTED, 12, 13, 16, 200, -1])
def test_unsupported_codes_raise_system_error(code):
    with pytest.raises(SystemError, match=r"^dravik\._velarin: unsupported type code executed$"):
        convert(code, 1)


@pytest.mark.parametrize("code, raw, error", [
    (T.INT, "4.2", ValueError),
    (T.INT, None, TypeError),
    (T.FLOAT, "abc", ValueError),
    (T.BOOL, Truthless(), ZeroDivisionError),
    (T.DATE, "2024-13-01", ValueError),
    (T.DATETIME, "nope", ValueError),
    (T.TIME, "25:00", ValueError),
    (T.DECIMAL, "abc", decimal.InvalidOperation),
    (T.DECIMAL, None, TypeError),
    (T.UUID, "not-a-uuid", ValueError),
    (T.UUID, "\ud800", UnicodeEncodeError),
    (T.JSON, "{bad", ValueError),
    (T.BYTES, "\ud800", UnicodeEncodeError),
])
def test_conversion_errors_propagate(code, raw, error):
    with pytest.raises(error):
        convert(code, raw)
