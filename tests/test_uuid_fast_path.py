"""Canonical UUID text to uuid.UUID without running its constructor."""
import string
import sys
import uuid

import pytest
from hypothesis import given, settings, strategies as st

from dravik._velarin import uuid_from_string

CANON = "12345678-9abc-def0-1234-56789abcdef0"
PLAIN = CANON.replace("-", "")


@pytest.mark.parametrize("text", [
    CANON,
    CANON.upper(),
    PLAIN,
    PLAIN.upper(),
    "{" + CANON + "}",
    "{" + PLAIN + "}",
    "urn:uuid:" + CANON,
    "urn:uuid:" + PLAIN,
    "urn:uuid:{" + CANON + "}",
    "0" * 32,
    "f" * 32,
    "F" * 8 + "-" + "a" * 4 + "-" + "B" * 4 + "-" + "c" * 4 + "-" + "D" * 12,
])
def test_accepted_forms_match_uuid_constructor(text):
    result = uuid_from_string(text)
    assert type(result) is uuid.UUID
    assert result == uuid.UUID(text)
    assert result.int == uuid.UUID(text).int
    assert result.is_safe is uuid.SafeUUID.unknown
    assert str(result) == str(uuid.UUID(text))
    assert hash(result) == hash(uuid.UUID(text))


def test_extreme_values():
    assert uuid_from_string("0" * 32).int == 0
    assert uuid_from_string("f" * 32).int == 2**128 - 1


@pytest.mark.parametrize("text", [
    "URN:UUID:" + CANON,
    "{urn:uuid:" + CANON + "}",
    "{" + CANON,
    CANON + "}",
    "{{" + CANON + "}}",
    "urn:uuid:urn:uuid:" + CANON,
    CANON[:8] + CANON[9:10] + "-" + CANON[10:],   # dash moved by one
    CANON.replace("-", "", 1) + "-",
    " " + CANON,
    CANON + " ",
    "",
    "{}",
    PLAIN[:-1],
    PLAIN + "0",
    PLAIN[:-1] + "g",
    CANON[:-1] + "é",
    PLAIN[:-2] + "é",   # 32 bytes of UTF-8, but not all digits
    "１" + PLAIN[1:],    # full-width digit
    CANON.replace("-", "_"),
])
def test_refused_forms_are_not_handled(text):
    assert uuid_from_string(text) is None


def test_str_subclass_is_read_as_text():
    class Text(str):
        def __str__(self):
            raise AssertionError("not called")

    assert uuid_from_string(Text(CANON)) == uuid.UUID(CANON)


@pytest.mark.parametrize("arg, error", [
    (123, TypeError),
    (CANON.encode(), TypeError),
    ("\ud800" + PLAIN[1:], UnicodeEncodeError),
])
def test_failures_raise(arg, error):
    with pytest.raises(error):
        uuid_from_string(arg)


def test_constructor_does_not_run(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("uuid.UUID.__init__ ran")

    monkeypatch.setattr(uuid.UUID, "__init__", refuse)
    assert uuid_from_string(CANON).hex == PLAIN


def test_no_reference_leaks():
    text = CANON
    before = sys.getrefcount(text), sys.getrefcount(uuid.SafeUUID.unknown)
    for _ in range(1000):
        uuid_from_string(text)
        uuid_from_string("nope")
    assert (sys.getrefcount(text), sys.getrefcount(uuid.SafeUUID.unknown)) == before


# Values at every 30-bit and 64-bit boundary of the 128-bit range, and random ones.
_BOUNDARIES = [v for bit in range(129) for v in (2**bit - 1, 2**bit, 2**bit + 1) if 0 <= v < 2**128]


@settings(max_examples=500, deadline=None)
@given(st.one_of(st.sampled_from(_BOUNDARIES), st.integers(0, 2**128 - 1)), st.booleans(), st.booleans())
def test_integer_value_matches_uuid_constructor(value, dashed, upper):
    text = str(uuid.UUID(int=value)) if dashed else f"{value:032x}"
    text = text.upper() if upper else text
    result = uuid_from_string(text)
    assert type(result.int) is int and result.int == value == uuid.UUID(text).int
    assert result.is_safe is uuid.SafeUUID.unknown


def test_slots_of_another_kind_are_stored_through_their_descriptors():
    """A UUID class whose `int` is a property, not a slot, still gets its value by the setter."""
    import subprocess

    code = """
import uuid
real = uuid.UUID
class Tracked(real):
    stored = []
    def _set(self, value):
        Tracked.stored.append(value)
        object.__setattr__(self, "_int", value)
    int = property(lambda self: self._int, _set)
uuid.UUID = Tracked
import dravik._velarin as v
got = v.uuid_from_string("%s")
print(type(got).__name__, got.int == real("%s").int, Tracked.stored == [got.int], got.is_safe)
""" % (CANON, CANON)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["Tracked", "True", "True", "SafeUUID.unknown"]


def test_every_ascii_byte_but_a_hex_digit_is_refused_in_every_position():
    for code in range(128):
        char = chr(code)
        if char in string.hexdigits:
            continue
        for position in range(32):
            digits = PLAIN[:position] + char + PLAIN[position + 1:]
            dashed = "-".join((digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]))
            assert uuid_from_string(digits) is None and uuid_from_string(dashed) is None, (code, position)


_NEAR_HEX = "0123456789abcdefABCDEF" + "gG/:@`\x10\x19\x7f" + "é€"


@settings(max_examples=500, deadline=None)
@given(st.text(alphabet=_NEAR_HEX, min_size=32, max_size=32), st.booleans())
def test_texts_of_hex_digits_and_their_neighbours_match_uuid_constructor(digits, dashed):
    text = "-".join((digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:])) if dashed else digits
    result = uuid_from_string(text)
    if all(c in string.hexdigits for c in digits):
        assert result == uuid.UUID(text)
    else:
        assert result is None
