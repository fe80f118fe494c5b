"""The strict per-value conversion behind convert(code, raw)."""
import datetime
import decimal
import enum
import uuid

import pytest
from hypothesis import given, settings, strategies as st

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


# --- ISO 8601 text: the native parser of the common forms against fromisoformat itself ---------

ISO_CODES = [(T.DATE, datetime.date), (T.DATETIME, datetime.datetime), (T.TIME, datetime.time)]


def _outcome(call, text):
    """What a conversion gives: the value with its exact type and tzinfo, or the error raised."""
    try:
        value = call(text)
    except Exception as exc:  # noqa: BLE001 - the exception itself is what is compared
        return ("raises", type(exc), str(exc))
    tzinfo = getattr(value, "tzinfo", None)
    return ("value", type(value), value, type(tzinfo), tzinfo, tzinfo is datetime.timezone.utc,
            getattr(value, "fold", 0))


def _assert_same_as_fromisoformat(text):
    for code, cls in ISO_CODES:
        assert _outcome(lambda s: convert(code, s), text) == _outcome(cls.fromisoformat, text), (code, text)


@pytest.mark.parametrize("text", [
    "2024-05-17", "0001-01-01", "9999-12-31", "2024-02-29", "2023-02-29", "1900-02-29", "2000-02-29",
    "0000-01-01", "2024-13-01", "2024-00-10", "2024-04-31", "2024-4-01", "20240517", "2024-W20-5",
    "2024-05-17T10:21:33", "2024-05-17 10:21:33", "2024-05-17t10:21:33", "2024-05-17X10:21:33",
    "2024-05-17T10:21:33.123456+00:00", "2024-05-17T10:21:33Z", "2024-05-17T10:21:33-00:00",
    "2024-05-17T10:21:33+05:30", "2024-05-17T10:21:33-23:59", "2024-05-17T10:21:33+24:00",
    "2024-05-17T10:21:33.5", "2024-05-17T10:21:33.12", "2024-05-17T10:21:33.1234567",
    "2024-05-17T10:21:33.", "2024-05-17T10:21:33,5", "2024-05-17T24:00:00", "2024-05-17T23:59:60",
    "2024-05-17T10:21", "2024-05-17T10", "2024-05-17T10:21:33+0530", "2024-05-17T10:21:33+05:30:15",
    "2024-05-17T10:21:33z", "2024-05-17T10:21:33Z ", " 2024-05-17", "2024-05-17T10:21:33.123+05:30",
    "10:21:33", "10:21:33.000001", "10:21:33Z", "10:21:33-07:00", "T10:21:33", "10:21", "25:00:00",
    "10:60:00", "", "2024-05-1\u0667", "\u0662024-05-17", "2024-05-17T10:21:33+05:3\u0660",
])
def test_iso_texts_match_fromisoformat(text):
    _assert_same_as_fromisoformat(text)


def test_iso_text_in_str_subclass_matches_fromisoformat():
    assert convert(T.DATETIME, Text("2024-05-17T10:21:33+01:00")) == datetime.datetime(
        2024, 5, 17, 10, 21, 33, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))


def _digits(n):
    return st.text(alphabet="0123456789", min_size=n, max_size=n)


# Texts around the common forms: valid, out of range and slightly malformed.
_DATE_TEXT = st.builds(lambda y, m, d: f"{y}-{m}-{d}", _digits(4), _digits(2), _digits(2))
_FRACTION = st.one_of(st.just(""), st.builds(lambda f: "." + f, st.text(alphabet="0123456789", max_size=8)))
_OFFSET = st.one_of(st.just(""), st.sampled_from(["Z", "z", "+00:00", "-00:00"]),
                    st.builds(lambda s, h, m: f"{s}{h}:{m}", st.sampled_from("+-"), _digits(2), _digits(2)))
_TIME_TEXT = st.builds(lambda h, m, s, f, o: f"{h}:{m}:{s}{f}{o}", _digits(2), _digits(2), _digits(2),
                       _FRACTION, _OFFSET)
_ISO_TEXTS = st.one_of(
    _DATE_TEXT,
    _TIME_TEXT,
    st.builds(lambda d, sep, t: d + sep + t, _DATE_TEXT, st.sampled_from("T t_"), _TIME_TEXT),
    st.builds(lambda v, tz: v.isoformat() + tz, st.datetimes(), st.sampled_from(["", "Z", "+00:00", "-03:30", "+23:59"])),
    st.text(alphabet="0123456789-:T .+Z", max_size=40),
)


@settings(max_examples=1000, deadline=None)
@given(_ISO_TEXTS)
def test_iso_texts_match_fromisoformat_property(text):
    _assert_same_as_fromisoformat(text)
