"""`loads`: input kinds, values, numbers, errors with their messages and positions, nesting."""

import array
import gc
import json
import math
import string
import sys

import pytest
from hypothesis import given, settings, strategies as st

from conftest import young_threshold_decides
from dravik._json import loads, noop


# --- input kinds -------------------------------------------------------------------------------

class Bytes(bytes):
    def __bytes__(self):
        raise AssertionError("method called")

    def decode(self, *args):
        raise AssertionError("method called")


class Str(str):
    def encode(self, *args):
        raise AssertionError("method called")

    def __str__(self):
        raise AssertionError("method called")


TEXT = b'{"a": [1, 2]}'


@pytest.mark.parametrize(
    "data",
    [TEXT, TEXT.decode(), bytearray(TEXT), memoryview(TEXT), Bytes(TEXT), Str(TEXT.decode()),
     memoryview(bytearray(TEXT))],
    ids=["bytes", "str", "bytearray", "memoryview", "bytes-subclass", "str-subclass", "view-of-bytearray"],
)
def test_accepted_inputs(data):
    assert loads(data) == {"a": [1, 2]}


def test_array_buffer_is_read_as_raw_bytes():
    assert loads(array.array("b", b"[1, 2]")) == [1, 2]


@pytest.mark.parametrize("empty", [b"", "", bytearray(), memoryview(b"")])
def test_empty_input(empty):
    with pytest.raises(ValueError, match=r"^Expecting value: empty input$"):
        loads(empty)


@pytest.mark.parametrize("data,name", [(1, "int"), (None, "NoneType"), (1.5, "float"), ([], "list")])
def test_unsupported_input_type(data, name):
    with pytest.raises(TypeError) as info:
        loads(data)
    assert str(info.value) == f"the JSON object must be str, bytes or bytearray, not {name}"


def test_non_contiguous_view_raises_buffer_error():
    with pytest.raises(BufferError):
        loads(memoryview(b"[1, 2, 3, 4]")[::2])


def test_lone_surrogate_str_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        loads('["\ud800"]')


def test_binding_refuses_wrong_arguments():
    assert noop() is None
    with pytest.raises(TypeError):
        noop(1)
    with pytest.raises(TypeError):
        loads()
    with pytest.raises(TypeError):
        loads(b"1", b"2")


def test_view_is_released_on_failure():
    buf = bytearray(b"[1,")
    with pytest.raises(ValueError):
        loads(memoryview(buf))
    buf.extend(b"2]")  # a leaked export would make resizing fail with BufferError
    with pytest.raises(ValueError):
        loads(array.array("b", b"[1,"))
    assert loads(buf) == [1, 2]


# --- values ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text,expected",
    [
        ("[]", []), ("{}", {}), ('""', ""), ("[ ]", []), ("{ }", {}), ("12", 12), ('"x"', "x"), ("null", None), ("true", True), ("false", False),
        ("0", 0), ("-0", 0), ("1.0", 1.0), ("1e2", 100.0), ("-0.0", -0.0),
        ("18446744073709551615", 2**64 - 1), ("18446744073709551616", 2**64),
        ("-9223372036854775808", -(2**63)), ("-9223372036854775809", -(2**63) - 1),
        ("123456789012345678901234567890", 123456789012345678901234567890),
        ("1e400", math.inf), ("-1e400", -math.inf), ("1e-400", 0.0),
        ('{"a": 1, "a": 2}', {"a": 2}),
        ('{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
        ('"\\u0000"', "\x00"),
        ('"a\\"b\\\\c\\/d\\n\\t\\r\\b\\f"', 'a"b\\c/d\n\t\r\b\f'),
        ('"\\ud83d\\ude00"', "\U0001f600"),
        ('"é€😀"', "é€😀"),
        ('{"é": "ü", "k": ["ÿ", "Ā"]}', {"é": "ü", "k": ["ÿ", "Ā"]}),
        ('[[1, [2, {"x": [3]}]], {"y": {}}, []]', [[1, [2, {"x": [3]}]], {"y": {}}, []]),
        (" \n [1 , 2 ] \t", [1, 2]),
    ],
)
def test_values(text, expected):
    result = loads(text)
    assert result == expected
    assert type(result) is type(expected)
    assert loads(text.encode()) == expected
    if isinstance(expected, float):
        assert math.copysign(1, result) == math.copysign(1, expected)


def test_key_order_follows_text():
    assert list(loads('{"b": 1, "a": 2, "c": {"z": 1, "y": 2}}')) == ["b", "a", "c"]


def test_big_numbers_by_length():
    assert loads("1" * 1023) == int("1" * 1023)
    with pytest.raises(ValueError, match=r"^number too long to decode$"):
        loads("1" * 1024)
    with pytest.raises(ValueError, match=r"^number too long to decode$"):
        loads("[" + "9" * 2000 + "]")


@pytest.fixture
def lowest_digit_limit():
    """The interpreter's limit of digits for int-str conversions at its lowest, 640, for one test."""
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    yield
    sys.set_int_max_str_digits(before)


@pytest.mark.parametrize("text", ["1" * 641, "-" + "9" * 641, "[" + "1" * 1023 + "]", '{"a": [2, ' + "7" * 700 + "]}"])
def test_integers_beyond_the_digit_limit_raise_as_the_standard_library(lowest_digit_limit, text):
    with pytest.raises(ValueError) as standard:
        json.loads(text)
    with pytest.raises(ValueError) as ours:
        loads(text)
    assert str(ours.value) == str(standard.value)
    assert str(ours.value).startswith("Exceeds the limit (640 digits) for integer string conversion")


@pytest.mark.parametrize("text", ["1" * 640, "-" + "1" * 640, "1" * 641 + ".5", "-" + "1" * 641 + "e0",
                                  "1" * 700 + "E-10", "1e400", "[" + "1" * 30 + "]"])
def test_numbers_within_the_digit_limit_and_reals_of_any_length(lowest_digit_limit, text):
    assert loads(text) == json.loads(text)
    assert type(loads(text)) is type(json.loads(text))


def test_decoded_strings_are_canonical():
    # Equal strings hash and compare equal whatever path built them.
    for text in ["abc", "é", "ÿ", "Ā", "€", "😀", "a\x00b", ""]:
        decoded = loads(json.dumps(text, ensure_ascii=False))
        assert decoded == text and hash(decoded) == hash(text)
        assert {decoded: 1}[text] == 1


# Strings are built from the parser's UTF-8 directly; they must equal what the strict UTF-8
# decoder builds, down to the storage kind (visible in the size). Leading ASCII of every length up
# to two words puts the first wide character at every position of the word-at-a-time scans.
def _canonical_size(text):
    """Size of a fresh str holding `text` (no cached UTF-8 form, unlike the one-character
    singletons the interpreter keeps)."""
    widest = max(text, default="a")
    step = 1 if widest < "\u0100" else 2 if widest < "\U00010000" else 4
    return sys.getsizeof(widest * (len(text) + 1)) - step


def _same_str(decoded, expected):
    return type(decoded) is str and decoded == expected and sys.getsizeof(decoded) == _canonical_size(expected)


def _every_code_point():
    points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    return ["".join(map(chr, points[i:i + 97])) for i in range(0, len(points), 97)]


def test_every_code_point_as_value_and_key():
    chunks = _every_code_point()
    for ensure_ascii in (False, True):
        text = json.dumps(chunks, ensure_ascii=ensure_ascii)
        decoded = loads(text)
        assert all(_same_str(d, e) for d, e in zip(decoded, chunks)) and len(decoded) == len(chunks)
        keys = list(loads(json.dumps(dict.fromkeys(chunks, 0), ensure_ascii=ensure_ascii)))
        assert all(_same_str(d, e) for d, e in zip(keys, chunks))


def test_ascii_text_of_every_length():
    # Distinct characters, so a copy from the wrong offset cannot go unnoticed.
    texts = [string.printable[:n] for n in range(41)]  # digits and letters
    decoded = loads(json.dumps(texts))
    assert all(_same_str(d, e) for d, e in zip(decoded, texts)) and len(decoded) == len(texts)
    keys = list(loads(json.dumps(dict.fromkeys(texts, 0))))
    assert all(_same_str(d, e) for d, e in zip(keys, texts))


@pytest.mark.parametrize("wide", ["\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\uffff", "\U00010000", "\U0010ffff"])
def test_wide_character_at_every_offset(wide):
    wide = wide.encode().decode("unicode_escape")
    cases = [
        "a" * lead + wide * count + "b" * trail
        for lead in range(18) for count in (1, 2, 9) for trail in (0, 1, 7, 8, 17)
    ]
    cases += ["a" * lead + wide + "c" * 9 + "\xe9" + "d" * trail for lead in range(10) for trail in range(10)]
    decoded = loads(json.dumps(cases, ensure_ascii=False))
    assert all(_same_str(d, e) for d, e in zip(decoded, cases))


@settings(max_examples=300, deadline=None)
@given(st.lists(st.text(st.characters(exclude_categories=("Cs",)), max_size=40), max_size=8))
def test_strings_match_strict_utf8_decoder(texts):
    for ensure_ascii in (False, True):
        decoded = loads(json.dumps(texts, ensure_ascii=ensure_ascii))
        assert all(_same_str(d, e) for d, e in zip(decoded, texts)) and len(decoded) == len(texts)
        keys = list(loads(json.dumps(dict.fromkeys(texts, None), ensure_ascii=ensure_ascii)))
        assert all(_same_str(d, e) for d, e in zip(keys, dict.fromkeys(texts)))


# --- document memory -----------------------------------------------------------------------------

# Short documents are parsed into a fixed block and longer ones into heap memory; these shapes take
# the most parser memory per byte of text, and every length crosses that boundary.
DENSE_SHAPES = {
    "ints": lambda n: "[" + ",".join(["1"] * n) + "]",
    "empty arrays": lambda n: "[" + ",".join(["[]"] * n) + "]",
    "members": lambda n: "{" + ",".join(f'"{i:x}":0' for i in range(n)) + "}",
    "nested": lambda n: "[" * n + "]" * n,
    "escapes": lambda n: '["' + "\\n\\u00e9" * n + '"]',
}


@pytest.mark.parametrize("shape", DENSE_SHAPES.values(), ids=DENSE_SHAPES.keys())
def test_dense_documents_of_every_length(shape):
    for n in range(1, 300):
        text = shape(n)
        assert loads(text.encode()) == json.loads(text), len(text)


@pytest.mark.parametrize("unclosed", ["[", '{"a":[', "[1,"])
def test_unclosed_documents_of_every_length(unclosed):
    for n in range(1, 200):
        text = (unclosed * n).encode()
        with pytest.raises(ValueError) as info:
            loads(text)
        assert str(info.value) == f"unexpected end of data: line 1 column {len(text) + 1} (char {len(text)})"


# --- errors ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data,message,pos",
    [
        (b" ", "input data is empty", 0),
        (b"\t\n ", "input data is empty", 0),
        (b"[1,]", "trailing comma is not allowed", 2),
        (b'{"a":1,}', "trailing comma is not allowed", 6),
        (b"\xef\xbb\xbf[]", "byte order mark (BOM) is not supported", 0),
        ("\ufeff[]", "byte order mark (BOM) is not supported", 0),
        (b"[1] x", "unexpected content after document", 4),
        (b"01", "number with leading zero is not allowed", 0),
        (b"[NaN]", "unexpected character, expected a valid JSON value", 1),
        (b"[-]", "no digit after minus sign", 2),
        (b"[1.]", "no digit after decimal point", 3),
        (b"[1e+]", "no digit after exponent sign", 4),
        (b"[tru]", "invalid literal, expected a valid literal such as 'true'", 1),
        (b"[fals]", "invalid literal, expected a valid literal such as 'false'", 1),
        (b"[nul]", "invalid literal, expected a valid literal such as 'null'", 1),
        (b'"abc', "unexpected end of data", 4),
        (b'"\\u12"', "invalid escaped sequence in string", 1),
        (b'"\\udc00"', "invalid high surrogate in string", 1),
        (b'"\\ud800\\u0041"', "invalid low surrogate in string", 7),
        (b'"\\ud800"', "no low surrogate in string", 7),
        (b'"\\x"', "invalid escaped character in string", 2),
        (b'"a\x01"', "unexpected control character in string", 2),
        (b'"\xff"', "invalid UTF-8 encoding in string", 1),
        (b"[1 2]", "unexpected character, expected a comma or a closing bracket", 3),
        (b'{"a" 1}', "unexpected character, expected a colon after object key", 5),
        (b"{1: 2}", "unexpected character, expected a string for object key", 1),
        (b'{"a": 1 "b"}', "unexpected character, expected a comma or a closing brace", 8),
        (b"[1,", "unexpected end of data", 3),
        (b"]", "unexpected character, expected a valid root value", 0),
        (b"{]", "unexpected character, expected a string for object key", 1),
        (b"[}", "unexpected character, expected a valid JSON value", 1),
        (b'"}', "unexpected end of data", 2),
        (b"/* c */ 1", "unexpected character, expected a valid root value", 0),
    ],
)
def test_parse_errors(data, message, pos):
    with pytest.raises(ValueError) as info:
        loads(data)
    assert str(info.value) == f"{message}: line 1 column {pos + 1} (char {pos})"


def test_str_error_position_counts_utf8_bytes():
    with pytest.raises(ValueError) as info:
        loads('"é" x')
    assert str(info.value).endswith("line 1 column 6 (char 5)")


def test_line_is_always_one():
    with pytest.raises(ValueError) as info:
        loads("[\n1,\n]")
    assert str(info.value) == "trailing comma is not allowed: line 1 column 4 (char 3)"


@pytest.mark.parametrize("open_,close", [("[", "]"), ('{"k":', "}")], ids=["arrays", "objects"])
def test_nesting_limit(open_, close):
    assert loads(open_ * 1024 + "1" + close * 1024) is not None
    with pytest.raises(ValueError, match=r"^Maximum JSON nesting depth exceeded$"):
        loads(open_ * 1025 + "1" + close * 1025)


@pytest.mark.parametrize("innermost", ["[]", "{}", '["x", {}, 2]', '{"a": [], "b": 1}'])
@pytest.mark.parametrize("open_,close", [("[", "]"), ('{"k":', "}")], ids=["arrays", "objects"])
def test_nesting_limit_with_empty_containers_inside(open_, close, innermost):
    # The innermost containers hold scalars and empty containers only: 1024 levels in all pass.
    levels = 1024 - 2 if innermost.count("[") + innermost.count("{") > 1 else 1024 - 1
    assert loads(open_ * levels + innermost + close * levels) is not None
    with pytest.raises(ValueError, match=r"^Maximum JSON nesting depth exceeded$"):
        loads(open_ * (levels + 1) + innermost + close * (levels + 1))


def test_mixed_nesting_limit():
    deep = '[{"k":' * 512 + "[]" + "}]" * 512  # 1025 containers
    with pytest.raises(ValueError, match=r"^Maximum JSON nesting depth exceeded$"):
        loads(deep)
    assert loads('[{"k":' * 512 + "0" + "}]" * 512) is not None


# --- no leaks, no partial objects --------------------------------------------------------------

FAILING = [
    b'[1, 2, {"a": [3, "x"]}, ' + b"9" * 1024 + b"]",
    b'{"a": [1, {"b": 2}], "c": [' + b"[" * 1030 + b"]" * 1030 + b"]}",
    b'[[[["a", "b"]]], {"k": [1, 2, 3, ]}]',
    b'[1, "two", {}, [], ' + b"9" * 1024 + b"]",
    b'{"a": 1, "b": [], "c": ' + b"9" * 1024 + b"}",
]


def test_failures_leave_nothing_behind():
    for data in FAILING:
        with pytest.raises(ValueError):
            loads(data)
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        for data in FAILING:
            with pytest.raises(ValueError):
                loads(data)
    gc.collect()
    assert len(gc.get_objects()) - before < 50
    assert loads(b'[1, {"a": 2}]') == [1, {"a": 2}]


def test_input_refcounts_unchanged():
    inputs = [b'{"a": [1, 2]}', '{"a": [1]}', bytearray(b"[1]"), b"[1,", "x"]
    before = [sys.getrefcount(x) for x in inputs]
    for _ in range(1000):
        for x in inputs:
            try:
                loads(x)
            except ValueError:
                pass
    assert [sys.getrefcount(x) for x in inputs] == before


def test_memory_stays_flat():
    import tracemalloc

    doc = b'{"a": [1, 2.5, "x\\u00e9", null, true, 18446744073709551616], "b": {"c": []}}'
    bad = b'{"a": [1, 2.5, "x", null, true], "b": {"c": [}}'
    for _ in range(1000):
        loads(doc)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    for _ in range(100_000):
        loads(doc)
        try:
            loads(bad)
        except ValueError:
            pass
    grown = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    assert grown < 100_000


@pytest.mark.parametrize(
    "document,expected",
    [
        (b"[" + b",".join(b'{"k": [1, 2, 3]}' for _ in range(300)) + b"]", [{"k": [1, 2, 3]}] * 300),
        (b"[" + b",".join(b"{}" for _ in range(300)) + b"]", [{}] * 300),  # built without a frame
    ],
)
def test_lists_under_construction_are_out_of_reach(document, expected):
    """Collector callbacks run during decoding must not find a list with empty slots."""
    def walk(phase, info):
        for obj in gc.get_objects():
            if type(obj) is list and len(obj) == 300:
                list(obj)  # iterating a list with empty slots would crash

    gc.callbacks.append(walk)
    old = gc.get_threshold()
    gc.set_threshold(10)
    try:
        for _ in range(5):
            result = loads(document)
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(walk)
    assert result == expected
    assert gc.is_tracked(result) and gc.is_tracked(result[0])


# --- the parse block --------------------------------------------------------------------------

def _records(count, keys=4):
    return [{f"key{k}": [i, f"v{i}", i / 4] for k in range(keys)} for i in range(count)]


# Texts on both sides of the thread's first block and of the largest it grows to, dense
# (a value every two bytes) and sparse; each size twice, so that the grown block is used again.
@pytest.mark.parametrize("text", [
    json.dumps(_records(10)), json.dumps(_records(60)), json.dumps(_records(800)), json.dumps(_records(9000)),
    "[" + ",".join(["1"] * 700) + "]", "[" + ",".join(["1"] * 9000) + "]", "[" + ",".join(["1"] * 300_000) + "]",
    json.dumps({"k": "x" * 600_000}),
], ids=lambda t: f"{len(t)}B")
def test_texts_of_every_block_size(text):
    short = '{"a": [1, "b"]}'
    for _ in range(2):
        assert loads(text) == json.loads(text)
        assert loads(short) == {"a": [1, "b"]}


@pytest.mark.parametrize("size", [100, 5_000, 200_000])
def test_errors_past_the_block_leave_it_usable(size):
    text = "[" + ",".join(["1"] * size) + ",]"
    with pytest.raises(ValueError, match="trailing comma is not allowed"):
        loads(text)
    assert loads(text[:-2] + "]") == [1] * size


@pytest.mark.parametrize("inner", ['{"x": [1, 2]}', json.dumps(_records(2000))], ids=["short", "long"])
def test_loads_in_a_collection_during_a_parse(inner):
    """A collector callback that calls loads while a document holds the thread's block does not
    disturb the outer document's block."""
    seen = []

    def callback(phase, info):
        if phase == "start":
            seen.append(loads(inner))

    outer = json.dumps(_records(3000, keys=6))
    gc.callbacks.append(callback)
    old = gc.get_threshold()
    gc.set_threshold(50, *old[1:])
    try:
        with young_threshold_decides():
            result = loads(outer)
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    assert seen and all(value == json.loads(inner) for value in seen)
    assert result == json.loads(outer)

