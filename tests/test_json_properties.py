"""Round trips over generated JSON-compatible values, and float text checked against `repr` and
`float()` on random bit patterns."""

import array
import json
import math
import random
import struct

from hypothesis import given, settings, strategies as st

from dravik._json import dumps, loads
from conftest import emulator, same_json
from reliability.json_reference import float_text as text_from_repr

text = st.text(st.characters(exclude_categories=("Cs",)))
scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=-(2**300), max_value=2**300)
    | st.floats(allow_nan=False, allow_infinity=False)
    | text
)
documents = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6) | st.dictionaries(text, children, max_size=6),
    max_leaves=40,
)




@settings(max_examples=300, deadline=None)
@given(documents)
def test_round_trip(value):
    encoded = dumps(value)
    assert same_json(loads(encoded), value)
    assert same_json(json.loads(encoded), value)
    assert same_json(loads(json.dumps(value, ensure_ascii=False)), value)
    assert same_json(loads(json.dumps(value)), value)


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(text | st.integers() | st.booleans() | st.none(), st.integers(), max_size=8))
def test_keys_match_stdlib(value):
    expected = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    assert dumps(value) == expected


def random_doubles(count, seed):
    rng = random.Random(seed)
    values = array.array("d", rng.randbytes(8 * count)).tolist()
    return [x for x in values if math.isfinite(x)]


def test_float_text_on_random_bit_patterns():
    # Under emulation a tenth of them: each costs some thousand emulated instructions there.
    values = random_doubles(200_000 if emulator() else 2_000_000, 20240601)
    # Subnormals, integers around 2**53 and powers of ten, which uniform bit patterns rarely hit.
    values += [math.ldexp(random.Random(i).random(), -1074 + i % 60) for i in range(2000)]
    values += [float(2**53 + d) for d in range(-50, 50)] + [float(-(2**53) + d) for d in range(-50, 50)]
    values += [10.0**e for e in range(-325, 309)] + [-(10.0**e) for e in range(-325, 309)]
    encoded = dumps(values)
    decoded = loads(encoded)
    assert decoded == values  # every text reads back as exactly its double
    texts = encoded[1:-1].decode().split(",")
    assert len(texts) == len(values)
    mismatches = [(x, t) for x, t in zip(values, texts) if t != text_from_repr(x)]
    assert mismatches[:5] == []


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def float_families():
    """Doubles where a shortest-digit search is most easily wrong: both neighbours of every power
    of two (where the gap below halves), the smallest subnormals, short decimals at every
    exponent (several candidates of the shortest length), integers beyond 2**53, and values whose
    decimal point falls at every position of a 17-digit string."""
    values = [from_bits((e << 52) + d) for e in range(1, 2047) for d in (-2, -1, 0, 1, 2)]
    values += [from_bits(c) for c in range(1, 5000)]
    values += [float(f"{m}e{e}") for e in range(-325, 309, 7) for m in (1, 2, 5, 9, 12, 25, 99, 123, 999)]
    values += [float(2**n + d) for n in range(53, 80) for d in (-3, -1, 1, 3, 2 ** (n - 52))]
    values += [1.2345678901234567 * 10.0**e for e in range(-8, 24)]
    # The largest subnormals (as many digits as normals) and 15, 16 and 17 significant digits at
    # many exponents, around the point where the digit count is no longer counted.
    values += [from_bits((1 << 52) - c) for c in range(1, 2000)]
    values += [float(f"{m}e{e}") for e in range(-320, 300, 11)
               for m in ("123456789012345", "999999999999999", "1234567890123456", "9999999999999999",
                         "12345678901234567", "99999999999999999")]
    # Both doubles around integers that lie exactly halfway between them, (2c + 1) * 2^(q - 1)
    # with 5^j dividing 2c + 1: the upper bound of the lower one is an integer ending in zeros,
    # and belongs to its rounding interval only when c is even.
    for j in range(1, 23):
        odd = 5**j * (-(-(2**53 + 1) // 5**j) | 1)
        for odd in range(odd, min(odd + 6 * 5**j, 2**54), 2 * 5**j):
            c = (odd - 1) // 2
            values += [float(c * 2**q) for q in range(2, 80, 3)] + [float((c + 1) * 2**q) for q in range(2, 80, 3)]
    return [x for x in values if math.isfinite(x)]


def test_float_text_on_hard_families():
    values = float_families()
    values += [-x for x in values]
    texts = dumps(values)[1:-1].decode().split(",")
    mismatches = [(x, t) for x, t in zip(values, texts) if t != text_from_repr(x)]
    assert mismatches[:5] == []


def test_float_keys_use_the_same_text():
    values = float_families()[::37]
    encoded = dumps({x: 0 for x in values})
    expected = "{" + ",".join(f'"{text_from_repr(x)}":0' for x in dict.fromkeys(values)) + "}"
    assert encoded.decode() == expected


def test_integer_text_at_every_digit_boundary():
    # Each digit count from 1 to 20 starts and ends a different split of the digits into words.
    values = [0, 2**63 - 1, -(2**63), 2**64 - 1, 2**63]
    for k in range(1, 21):
        values += [10**k - 1, 10**k, 10**k + 1, 10**k - 10 ** (k - 1), 10 ** (k - 1) + 7]
    values = [v for v in values if -(2**63) <= v < 2**64]
    values += [-v for v in values if -v >= -(2**63)]
    rng = random.Random(7)
    values += [rng.randrange(-(2**63), 2**64) >> rng.randrange(64) for _ in range(20000)]
    assert dumps(values) == ("[" + ",".join(map(str, values)) + "]").encode()
    assert dumps({v: 0 for v in values}) == ("{" + ",".join(f'"{v}":0' for v in dict.fromkeys(values)) + "}").encode()
    floats = [float(v) for v in values if abs(v) <= 2**53]
    assert dumps(floats) == ("[" + ",".join(text_from_repr(x) for x in floats) + "]").encode()
