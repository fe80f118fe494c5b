"""`standard_default`: the text of datetimes, dates, times, UUIDs and Decimals. Called directly it
gives their own `isoformat()` or `str()`; as the `default` of `dumps` its values are written by
`dumps` itself wherever no Python code would run, and every outcome must equal that of calling the
function as an ordinary hook, and the stdlib's rendering of the same page."""

import datetime as dt
import decimal
import json
import os
import subprocess
import sys
import uuid
from decimal import Decimal

import pytest
from hypothesis import given, settings, strategies as st

from conftest import IMPORT_PATH, REPO
from dravik._json import dumps, standard_default
from reliability.json_reference import standard_text

UTC = dt.timezone.utc
DAY = dt.timedelta(days=1)
US = dt.timedelta(microseconds=1)


def zone(**offset):
    return dt.timezone(dt.timedelta(**offset))


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # the exact type and message are what is compared
        return type(error), str(error)


def stdlib(page):
    return json.dumps(page, default=standard_text, separators=(",", ":"), ensure_ascii=False).encode()


def assert_same_everywhere(page):
    """The shortcut, the hook called as a plain function, and the stdlib agree on every outcome."""
    fast = outcome(lambda: dumps(page, default=standard_default))
    assert fast == outcome(lambda: dumps(page, default=lambda v: standard_default(v)))
    assert fast == outcome(lambda: stdlib(page))
    return fast


VALUES = [
    dt.datetime(2024, 1, 31, 10, 21, 5),
    dt.datetime(2024, 1, 31, 10, 21, 5, 120),
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(12, 3, 4, 5, 6, 7, 890000),
    dt.datetime(2024, 1, 31, 10, 21, 5, tzinfo=UTC),
    dt.datetime(2024, 1, 31, 10, 21, 5, 1, tzinfo=zone(hours=5, minutes=30)),
    dt.datetime(2024, 1, 31, tzinfo=zone(hours=-5)),
    dt.datetime(2024, 1, 31, tzinfo=zone(hours=-3, minutes=-30, seconds=-15)),
    dt.datetime(2024, 1, 31, tzinfo=zone(seconds=1, microseconds=7)),
    dt.datetime(2024, 1, 31, tzinfo=zone(microseconds=-1)),
    dt.datetime(2024, 1, 31, tzinfo=dt.timezone(DAY - US)),
    dt.datetime(2024, 1, 31, tzinfo=dt.timezone(US - DAY)),
    dt.datetime(2024, 1, 31, tzinfo=dt.timezone(dt.timedelta(0), "UTC")),  # not the singleton
    dt.datetime(2024, 1, 31, tzinfo=dt.timezone(dt.timedelta(hours=1), "CET")),
    dt.datetime(2024, 11, 3, 1, 30, fold=1),
    dt.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=zone(hours=-4)),
    dt.date(2024, 1, 31),
    dt.date(1, 1, 1),
    dt.date(9999, 12, 31),
    dt.date(999, 10, 9),
    dt.time(0, 0),
    dt.time(23, 59, 59, 999999),
    dt.time(7, 8, 9, 10, tzinfo=UTC),
    dt.time(7, 8, 9, tzinfo=zone(hours=-11, minutes=-59, seconds=-59, microseconds=-999999)),
    dt.time(1, 30, fold=1),
    uuid.UUID(int=0),
    uuid.UUID(int=2**128 - 1),
    uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"),
    uuid.uuid1(), uuid.uuid3(uuid.NAMESPACE_DNS, "x"), uuid.uuid4(), uuid.uuid5(uuid.NAMESPACE_URL, "y"),
    uuid.uuid6(), uuid.uuid7(), uuid.uuid8(),
    *(Decimal(text) for text in [
        "0", "-0", "0.00", "-0E-7", "1.10", "-1E+3", "1e-7", "123456789012345678901234567890.123456789",
        "NaN", "-NaN", "NaN123", "sNaN", "-sNaN7", "Infinity", "-Infinity", "9E+999999999999999999",
        "1E-1000000000000000099", "-" + "9" * 500,
    ]),
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_direct_call_returns_the_values_own_text(value):
    text = standard_default(value)
    assert type(text) is str
    assert text == standard_text(value)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_dumps_writes_what_the_hook_returns(value):
    assert assert_same_everywhere([value, {"k": value}, (value, 1)])[0] == "ok"


@pytest.mark.parametrize("value, name", [(object(), "object"), ({1}, "set"), (dt.timedelta(1), "datetime.timedelta"),
                                         (None, "NoneType"), (1, "int"), (b"x", "bytes")])
def test_anything_else_is_a_type_error(value, name):
    with pytest.raises(TypeError, match=f"^Object of type {name} is not JSON serializable$"):
        standard_default(value)


def test_other_values_and_hooks_keep_their_rules():
    page = [1, 2.5, "x", None, True, {"a": [()]}, 2**70]
    assert dumps(page, default=standard_default) == dumps(page) == stdlib(page)
    assert dumps([{1}], default=sorted) == b"[[1]]"
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        dumps([dt.date(2024, 1, 1), {1}], default=standard_default)


# --- values where Python code decides the text: the hook is called ----------------------------------

class DateTimeSub(dt.datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return "own datetime text"


class DateSub(dt.date):
    pass


class TimeSub(dt.time):
    def isoformat(self, timespec="auto"):
        return 17  # not a str: the hook's result is written as it is


class UUIDSub(uuid.UUID):
    def __str__(self):
        return "own uuid text"


class DecimalSub(Decimal):
    def __str__(self):
        return "own decimal text"


class FixedZone(dt.tzinfo):
    """A tzinfo that is not `datetime.timezone`: its `utcoffset` is Python code."""

    def utcoffset(self, value):
        return dt.timedelta(hours=2, seconds=1)

    def dst(self, value):
        return None


class NoOffset(dt.tzinfo):
    def utcoffset(self, value):
        return None


class BrokenZone(dt.tzinfo):
    def utcoffset(self, value):
        raise ValueError("no offset today")


class OwnBytes(int):
    def to_bytes(self, *args, **kwargs):
        return bytes(range(16))


def uuid_with_int(number):
    value = uuid.UUID(int=1)
    object.__setattr__(value, "int", number)
    return value


def uuid_without_int():
    value = uuid.UUID(int=1)
    object.__delattr__(value, "int")
    return value


def replaced_method(monkeypatch, name, replacement):
    monkeypatch.setattr(uuid.UUID, name, replacement)
    return uuid.UUID(int=5)


def replaced_code(monkeypatch, function, replacement):
    monkeypatch.setattr(function, "__code__", replacement.__code__)
    return uuid.UUID(int=5)


def getattribute(self, name):
    return "e" * 32 if name == "hex" else object.__getattribute__(self, name)


def without_capitals(request):
    previous = decimal.getcontext()
    context = previous.copy()
    context.capitals = 0
    decimal.setcontext(context)
    request.addfinalizer(lambda: decimal.setcontext(previous))
    return Decimal("-1.5E+10")


HOSTILE = {
    "datetime subclass": lambda m, r: DateTimeSub(2024, 1, 31),
    "date subclass": lambda m, r: DateSub(2024, 1, 31),
    "time subclass": lambda m, r: TimeSub(1, 2),
    "UUID subclass": lambda m, r: UUIDSub(int=5),
    "Decimal subclass": lambda m, r: DecimalSub("1.5"),
    "tzinfo not a timezone": lambda m, r: dt.datetime(2024, 1, 31, tzinfo=FixedZone()),
    "time with a tzinfo not a timezone": lambda m, r: dt.time(1, 2, tzinfo=FixedZone()),
    "tzinfo without an offset": lambda m, r: dt.datetime(2024, 1, 31, tzinfo=NoOffset()),
    "tzinfo that raises": lambda m, r: dt.datetime(2024, 1, 31, tzinfo=BrokenZone()),
    "replaced UUID.__str__": lambda m, r: replaced_method(m, "__str__", lambda self: "patched"),
    "replaced UUID.hex": lambda m, r: replaced_method(m, "hex", property(lambda self: "f" * 32)),
    "replaced UUID.bytes": lambda m, r: replaced_method(m, "bytes", property(lambda self: b"\1" * 16)),
    "UUID.__getattribute__": lambda m, r: replaced_method(m, "__getattribute__", getattribute),
    "UUID.__str__.__code__": lambda m, r: replaced_code(m, uuid.UUID.__str__, lambda self: "code"),
    "UUID.hex getter's __code__": lambda m, r: replaced_code(m, uuid.UUID.hex.fget, lambda self: "d" * 32),
    "non-int int slot": lambda m, r: uuid_with_int("text"),
    "int subclass in the int slot": lambda m, r: uuid_with_int(OwnBytes(3)),
    "negative int slot": lambda m, r: uuid_with_int(-1),
    "int slot of 2**128": lambda m, r: uuid_with_int(2**128),
    "int slot of 2**128 - 1": lambda m, r: uuid_with_int(2**128 - 1),
    "empty int slot": lambda m, r: uuid_without_int(),
    "Decimal under a context without capitals": lambda m, r: without_capitals(r),
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_values_whose_text_python_decides(make, monkeypatch, request):
    # A plain UUID first, so that the shortcut has been decided before the change.
    dumps([uuid.UUID(int=1)], default=standard_default)
    value = make(monkeypatch, request)
    assert outcome(lambda: standard_default(value)) == outcome(lambda: standard_text(value))
    assert_same_everywhere([value, {"k": [value]}, value])


def test_uuid_shortcut_comes_back_when_the_class_does():
    value = uuid.UUID(int=9)
    expected = b'["00000000-0000-0000-0000-000000000009"]'
    original = uuid.UUID.__str__
    uuid.UUID.__str__ = lambda self: "patched"
    try:
        assert dumps([value], default=standard_default) == b'["patched"]'
    finally:
        uuid.UUID.__str__ = original
    assert dumps([value], default=standard_default) == expected
    assert python_calls([value], standard_default) == []


def python_calls(page, hook):
    """The Python functions that `dumps(page, default=hook)` runs, by name."""
    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_qualname) if event == "call" else None)
    try:
        dumps(page, default=hook)
    finally:
        sys.setprofile(None)
    return seen


def test_uuids_are_written_without_a_python_call():
    page = [{"id": uuid.UUID(int=i), "at": dt.datetime(2024, 1, 31, tzinfo=UTC)} for i in range(50)]
    dumps(page, default=standard_default)
    assert python_calls(page, standard_default) == []
    # The same page through the str() of the class runs its methods for every UUID.
    assert python_calls(page, str).count("UUID.__str__") == 50


# --- one process each: what the first use sees --------------------------------------------------------

def run_fresh(script):
    # The package under test first: a staged build of the checks or an installed wheel stays the one imported.
    result = subprocess.run([sys.executable, "-P", "-c", script], cwd=REPO, capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=IMPORT_PATH))
    assert result.returncode == 0, result.stderr


def test_the_first_call_writes_standard_values_in_place():
    # The types are filled when the module executes: the very first call needs no import and no
    # call of the hook (which, before the fill moved, imported the modules on first need), so with
    # the modules no longer importable it still writes every value in place.
    run_fresh("""
import sys, datetime, decimal, uuid
values = [datetime.datetime(2024, 1, 31, 9, 30, tzinfo=datetime.timezone.utc), datetime.date(2024, 1, 2),
          datetime.time(9, 30, 0, 250000), uuid.UUID(int=1), decimal.Decimal('9.99')]
from dravik._json import dumps, standard_default
for name in ('datetime', 'uuid', 'decimal'):
    sys.modules[name] = None
assert dumps(values, default=standard_default) == (
    b'["2024-01-31T09:30:00+00:00","2024-01-02","09:30:00.250000",'
    b'"00000000-0000-0000-0000-000000000001","9.99"]')
""")


@pytest.mark.parametrize("hidden", ["datetime", "uuid", "decimal"])
def test_a_standard_module_that_cannot_be_imported_fails_the_import(hidden):
    run_fresh(f"""
import sys
sys.modules[{hidden!r}] = None
try:
    import dravik._json
except ImportError as error:
    assert str(error) == 'Encountered an error while initializing the extension.', error
    assert isinstance(error.__cause__, ImportError), repr(error.__cause__)
else:
    raise AssertionError('no ImportError')
""")


def test_a_class_patched_before_first_use_is_never_shortcut():
    run_fresh("""
import uuid
uuid.UUID.__str__ = lambda self: 'patched'
from dravik._json import dumps, standard_default
value = uuid.UUID(int=1)
assert dumps([value, value], default=standard_default) == b'["patched","patched"]'
""")


# --- generated pages ----------------------------------------------------------------------------------

offsets = (st.integers(-1439, 1439).map(lambda m: dt.timedelta(minutes=m))
           | st.timedeltas(min_value=US - DAY, max_value=DAY - US)
           | st.sampled_from([US - DAY, DAY - US, -US, US, dt.timedelta(seconds=-1)]))
zones = (st.none() | st.just(UTC) | st.builds(dt.timezone, offsets)
         | st.builds(dt.timezone, offsets, st.text(max_size=4)) | st.just(FixedZone()))


def whole_seconds(draw, value):
    return value.replace(microsecond=0) if draw(st.booleans()) else value


@st.composite
def datetimes(draw):
    value = draw(st.datetimes(min_value=dt.datetime.min, max_value=dt.datetime.max, timezones=zones)
                 | st.sampled_from([dt.datetime.min, dt.datetime.max]))
    return whole_seconds(draw, value.replace(fold=draw(st.integers(0, 1))))


@st.composite
def times(draw):
    value = draw(st.times(timezones=zones))
    return whole_seconds(draw, value.replace(fold=draw(st.integers(0, 1))))


uuids = st.builds(lambda n, version: uuid.UUID(int=n, version=version) if version else uuid.UUID(int=n),
                  st.integers(0, 2**128 - 1) | st.sampled_from([0, 2**128 - 1]),
                  st.sampled_from([None, 1, 2, 3, 4, 5, 6, 7, 8]))
decimals = (st.decimals(allow_nan=True, allow_infinity=True)
            | st.builds(lambda sign, digits, exponent: Decimal((sign, digits, exponent)), st.integers(0, 1),
                        st.lists(st.integers(0, 9), min_size=1, max_size=60).map(tuple),
                        st.integers(-(10**18), 10**17))
            | st.sampled_from([Decimal(t) for t in ("NaN", "-NaN", "sNaN", "-sNaN12", "Infinity", "-Infinity",
                                                    "-0", "0E+5", "-0.000")]))
text = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
records = st.fixed_dictionaries({
    "id": st.integers(-(2**63), 2**63), "name": text, "created": datetimes(), "day": st.dates(),
    "at": times(), "uid": uuids, "amount": decimals,
    "extra": st.lists(datetimes() | uuids | decimals | st.dates() | text | st.integers(), max_size=3),
})


@settings(max_examples=300, deadline=None)
@given(st.lists(records, max_size=20))
def test_generated_pages(page):
    assert assert_same_everywhere(page)[0] == "ok"
