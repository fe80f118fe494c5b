"""`dumps`: the dispatch table in order, keys, escapes, numbers, nesting, the default hook, and
the buffer handling that Python can observe."""

import collections
import enum
import gc
import json
import math
import sys
import threading

import pytest

from dravik._json import dumps, loads


# --- dispatch ----------------------------------------------------------------------------------

class Str(str):
    def __str__(self):
        return "wrong"


class Int(int):
    def __str__(self):
        return "wrong"

    __repr__ = __str__


class Float(float):
    def __repr__(self):
        return "wrong"

    def __float__(self):
        raise AssertionError("method called")


class Dict(dict):
    def items(self):
        raise AssertionError("method called")

    def keys(self):
        raise AssertionError("method called")

    def __iter__(self):
        raise AssertionError("method called")


class List(list):
    def __iter__(self):
        raise AssertionError("method called")

    def __getitem__(self, index):
        raise AssertionError("method called")


class Tuple(tuple):
    def __iter__(self):
        raise AssertionError("method called")


class Color(enum.Enum):
    RED = 1


class Number(enum.IntEnum):
    ONE = 1


class Name(str, enum.Enum):
    ALICE = "alice"


class Ratio(float, enum.Enum):
    HALF = 0.5


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value,expected",
    [
        ({"a": [1, 2.5, None, True, False]}, b'{"a":[1,2.5,null,true,false]}'),
        ([], b"[]"), ({}, b"{}"), ((), b"[]"), ("", b'""'),
        ([[], {}, [[]], {"a": {}}], b'[[],{},[[]],{"a":{}}]'),
        ((1, (2, [3])), b"[1,[2,[3]]]"),
        (True, b"true"), (False, b"false"), (None, b"null"),
        ([True, 1, False, 0], b"[true,1,false,0]"),
        (Str("text"), b'"text"'),
        (Int(5), b"5"),
        (Int(2**70), b"1180591620717411303424"),
        (Int(-(2**70)), b"-1180591620717411303424"),
        (Float(1.5), b"1.5"),
        (Dict(b=1, a=2), b'{"b":1,"a":2}'),
        (List([1, 2]), b"[1,2]"),
        (Tuple((1, 2)), b"[1,2]"),
        (Point(1, 2), b"[1,2]"),
        (Number.ONE, b"1"),
        (Name.ALICE, b'"alice"'),
        (Ratio.HALF, b"0.5"),
        ({Name.ALICE: Number.ONE}, b'{"alice":1}'),
    ],
)
def test_dispatch(value, expected):
    result = dumps(value)
    assert result == expected
    assert type(result) is bytes


@pytest.mark.parametrize("value,name", [(set(), "set"), (object(), "object"), (Color.RED, "Color"),
                                        (b"x", "bytes"), (1j, "complex"), ([1, {2}], "set")])
def test_unsupported_values(value, name):
    with pytest.raises(TypeError) as info:
        dumps(value)
    assert str(info.value) == f"Object of type {name} is not JSON serializable"


def test_default_none_is_no_hook():
    assert dumps([1], None) == dumps([1], default=None) == dumps([1]) == b"[1]"
    with pytest.raises(TypeError, match="not JSON serializable"):
        dumps({1}, default=None)


def test_no_whitespace_outside_strings():
    obj = {"a b": [1, {"c": " "}, [None, 2.5, "\n"]], "d": {"e": (True,)}}
    text = dumps(obj)
    assert text == json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


# --- keys --------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value,expected",
    [
        ({2: "x", 2.5: "y", None: 0, True: 1, False: 3}, b'{"2":"x","2.5":"y","null":0,"true":1,"false":3}'),
        ({1.0: 0}, b'{"1.0":0}'),
        ({1: 0, "1": 1}, b'{"1":0,"1":1}'),
        ({-(2**63): 0, 2**64: 1}, b'{"-9223372036854775808":0,"18446744073709551616":1}'),
        ({Str("k"): 1, Int(3): 2, Float(0.5): 3, Number.ONE: 4}, b'{"k":1,"3":2,"0.5":3,"1":4}'),
        ({Int(2**70): 0}, b'{"1180591620717411303424":0}'),
        ({'a"\n': 0}, b'{"a\\"\\n":0}'),
        ({1e-7: 0, -0.0: 1}, b'{"1e-7":0,"-0.0":1}'),
    ],
)
def test_keys(value, expected):
    assert dumps(value) == expected


@pytest.mark.parametrize("key,name", [((1, 2), "tuple"), (b"k", "bytes"), (Color.RED, "Color"), (frozenset(), "frozenset")])
def test_bad_keys(key, name):
    calls = []
    for hook in (None, lambda o: calls.append(o) or "x"):
        with pytest.raises(TypeError) as info:
            dumps({key: 0}, default=hook)
        assert str(info.value) == f"keys must be str, int, float, bool or None, not {name}"
    assert calls == []


# --- strings -----------------------------------------------------------------------------------

SHORT_ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r"}


@pytest.mark.parametrize("code", range(0x80))
def test_every_ascii_byte(code):
    if code in SHORT_ESCAPES:
        expected = SHORT_ESCAPES[code]
    elif code < 0x20:
        expected = b"\\u00%02x" % code
    else:
        expected = bytes([code])
    for text in (chr(code), "abcdefgh" + chr(code) + "ijklmnopq", chr(code) * 9):
        count = text.count(chr(code))
        plain = text.replace(chr(code), "").encode()
        result = dumps(text)
        assert result.replace(expected, b"") == b'"' + plain + b'"'
        assert result.count(expected) >= count


def test_string_escapes_in_order():
    text = '"\\\n\t\x00\x1f\x7f/\u00e9'
    assert dumps(text) == b'"\\"\\\\\\n\\t\\u0000\\u001f\x7f/\xc3\xa9"'


@pytest.mark.parametrize(
    "text",
    ["", "plain ascii text that is longer than a word", "é" * 20, "日本語のテキスト", "😀 emoji", "\x00" * 17,
     'mixed "quotes" and \\ slashes \n across \t words and é and \U0001f600' * 3, Str("é\n")],
)
def test_strings_round_trip(text):
    result = dumps(text)
    assert result == json.dumps(str.__str__(text), ensure_ascii=False).encode()
    assert loads(result) == text


@pytest.mark.parametrize("special", ['"', "\\", "\n", "\x00", "\x1f", "\x7f", " ", "\u00e9", "\u65e5"])
def test_escape_at_every_position_of_every_short_length(special):
    # Lengths around the word and block sizes, with the special character (and a second one) at
    # every position, so that whole blocks, overlapping tails and short texts all meet it.
    for length in range(0, 50):
        base = "".join(chr(0x41 + (i * 7) % 26) for i in range(length))
        cases = [base] + [base[:i] + special + base[i:] for i in range(length + 1)]
        cases += [base[:i] + special + base[i:j] + special + base[j:] for i in range(0, length + 1, 3)
                  for j in range(i, length + 1, 5)]
        for text in cases:
            expected = json.dumps(text, ensure_ascii=False).encode()
            assert dumps(text) == expected, text
            assert dumps({text: 0}) == b"{" + expected + b":0}", text
            assert dumps([text, text]) == b"[" + expected + b"," + expected + b"]", text


@pytest.mark.parametrize("special", ['"', "\n", "\x1f", "\u00e9", "\U0001f600"])
def test_escape_at_every_position_of_long_texts(special):
    # Long texts take the widest blocks the processor has: the special character at every
    # position, and runs of them, around each block and tail boundary.
    for length in [127, 128, 129, 159, 160, 161, 300]:
        base = "".join(chr(0x41 + (i * 7) % 26) for i in range(length))
        cases = [base] + [base[:i] + special + base[i:] for i in range(length + 1)]
        cases += [base[:i] + special * 3 + base[i:] for i in range(0, length + 1, 7)]
        cases += [special * length, base + special * 40]
        for text in cases:
            expected = json.dumps(text, ensure_ascii=False).encode()
            assert dumps(text) == expected, text
            assert dumps({text: [text]}) == b"{" + expected + b":[" + expected + b"]}", text


def test_non_ascii_strings_before_and_after_their_utf8_form_is_kept():
    # The first call encodes the text, later calls may read the copy the interpreter keeps.
    for text in ["".join(["caf", "\u00e9 ", str(n)]) for n in range(3)] + [Str("na\u00efve \U0001f600")]:
        expected = json.dumps(str.__str__(text), ensure_ascii=False).encode()
        for _ in range(2):
            assert dumps(text) == expected
            assert dumps({text: text}) == b"{" + expected + b":" + expected + b"}"


@pytest.mark.parametrize("value", ["\ud800", ["ok", "\udfff"], {"\ud800": 1}, Str("\ud800")])
def test_lone_surrogate(value):
    with pytest.raises(UnicodeEncodeError):
        dumps(value)


# --- numbers -----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value,expected",
    [
        (0, b"0"), (-1, b"-1"), (2**63 - 1, b"9223372036854775807"), (-(2**63), b"-9223372036854775808"),
        (2**63, b"9223372036854775808"), (2**64 - 1, b"18446744073709551615"),
        (2**64, b"18446744073709551616"), (-(2**63) - 1, b"-9223372036854775809"),
        (10**40, b"1" + b"0" * 40), (-(10**40), b"-1" + b"0" * 40),
        (0.0, b"0.0"), (-0.0, b"-0.0"), (1.0, b"1.0"), (-2.5, b"-2.5"), (100.0, b"100.0"),
        (123.456, b"123.456"), (0.1 + 0.2, b"0.30000000000000004"), (1e-05, b"0.00001"),
        (2.5e-06, b"0.0000025"), (1e-06, b"0.000001"), (1e-07, b"1e-7"), (1.5e-07, b"1.5e-7"),
        (1e16, b"10000000000000000.0"), (2.0**64, b"18446744073709552000.0"),
        (1e20, b"100000000000000000000.0"), (1e21, b"1e21"), (1e22, b"1e22"),
        (1.7976931348623157e308, b"1.7976931348623157e308"),
        (2.2250738585072014e-308, b"2.2250738585072014e-308"), (5e-324, b"5e-324"),
        (2.0**53, b"9007199254740992.0"), (-(2.0**53), b"-9007199254740992.0"),
        (2.0**53 + 2, b"9007199254740994.0"), (123456789.0, b"123456789.0"), (-1e-300, b"-1e-300"),
    ],
)
def test_numbers(value, expected):
    assert dumps(value) == expected


# Ints that fit one internal digit take a shorter path than larger ones: the boundaries of both,
# with both signs, alone, in lists (where runs of ints have their own loop) and as dict values.
@pytest.mark.parametrize("value", [
    0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999999, 10**8, 2**30 - 1, 2**30, 10**9, 2**31, 2**63 - 1, 2**63,
])
@pytest.mark.parametrize("sign", [1, -1])
def test_int_boundaries(value, sign):
    value *= sign
    assert dumps(value) == str(value).encode()
    assert dumps([value, value, "x", value]) == f"[{value},{value},\"x\",{value}]".encode()
    assert dumps({"k": value}) == f'{{"k":{value}}}'.encode()


# Runs of short texts and of small ints in a list have loops of their own; every way out of a run
# (an escape, a longer or non-ASCII text, a subclass, another type, the end) in every position.
RUN_BREAKERS = ["a\"b", "x" * 16, "x" * 17, "é", Str("sub"), "", 7, 2**40, -3, 1.5, None, ["n"], {"k": "v"}]


@pytest.mark.parametrize("breaker", RUN_BREAKERS, ids=repr)
@pytest.mark.parametrize("run", [["ab", "cd", "tag-1"], [1, 22, -333]])
def test_runs_in_lists_and_what_ends_them(run, breaker):
    for at in range(len(run) + 1):
        value = run[:at] + [breaker] + run[at:] + run
        expected = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
        assert dumps(value) == expected
        assert dumps(tuple(value)) == expected


def test_big_int_subclass_writes_its_value_not_its_str():
    class Evil(int):
        def __str__(self):
            return '0,"injected":1'

        __repr__ = __str__

    assert dumps([Evil(2**80)]) == b"[1208925819614629174706176]"
    assert dumps({Evil(-(2**80)): 0}) == b'{"-1208925819614629174706176":0}'
    assert dumps(Evil(7)) == b"7"


def test_int_beyond_conversion_limit_raises():
    big = 10 ** (sys.get_int_max_str_digits() + 10)
    with pytest.raises(ValueError):
        dumps([big])


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, [math.inf], {"a": -math.nan}, {math.inf: 1},
                                   {-math.inf: 1}, {math.nan: 1}, Float(math.inf)])
def test_non_finite_floats(value):
    with pytest.raises(ValueError, match=r"^Out of range float values are not JSON compliant$"):
        dumps(value)


# --- nesting -----------------------------------------------------------------------------------

def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth):
    value = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def nested_mix(depth):
    value = []
    for i in range(depth - 1):
        value = {"k": value} if i % 2 else (value,)
    return value


def nested_after_scalars(depth):
    value = []
    for _ in range(depth - 1):
        value = [1, "x", None, value]
    return value


def nested_between_scalars(depth):
    value = {}
    for _ in range(depth - 1):
        value = [2.5, value, True]
    return value


@pytest.mark.parametrize("build", [nested_lists, nested_dicts, nested_mix, nested_after_scalars, nested_between_scalars])
def test_nesting_limit(build):
    assert loads(dumps(build(1024))) is not None
    with pytest.raises(ValueError, match=r"^Maximum JSON nesting depth exceeded$"):
        dumps(build(1025))


@pytest.mark.parametrize(
    "value",
    [
        [[1, 2, [3], 4], [[], {}, ()], [1, {"a": []}, 2], [{}], [()], [1, []], [(1,), 2]],
        {"a": [1, {"b": [2, [3, []]], "c": {}}, "s"], "d": [[[[]]]], "e": [None, {"f": ()}]},
        ([1.5, "x" * 40, [True, False]], ["y" * 200, {}]),
    ],
)
def test_containers_at_every_position(value):
    # Lists of scalars are written without a frame until their first container.
    assert dumps(value) == json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def test_hook_result_gets_a_fresh_depth():
    class Deep:
        pass

    value = nested_lists(1000)
    inner = value
    for _ in range(998):
        inner = inner[0]
    inner.append(Deep())
    text = dumps(value, default=lambda o: nested_lists(1024))
    assert text.count(b"[") == 1000 + 1024


# --- the default hook --------------------------------------------------------------------------

class Opaque:
    pass


def test_hook_called_once_per_value_in_text_order():
    a, b = Opaque(), Opaque()
    seen = []

    def hook(obj):
        seen.append(obj)
        return len(seen)

    assert dumps({"x": [a, b, a], "y": b}, default=hook) == b'{"x":[1,2,3],"y":4}'
    assert seen == [a, b, a, b]


def test_hook_sorted_set():
    assert dumps({1, 2}, default=sorted) == b"[1,2]"


def test_hook_never_applied_to_its_own_result():
    calls = []

    def identity(obj):
        calls.append(obj)
        return obj

    with pytest.raises(TypeError, match="^Object of type Opaque is not JSON serializable$"):
        dumps(Opaque(), default=identity)
    assert len(calls) == 1

    def wraps(obj):
        return [Opaque()] if isinstance(obj, Opaque) else obj

    with pytest.raises(TypeError, match="^Object of type Opaque is not JSON serializable$"):
        dumps([Opaque()], default=wraps)


def test_hook_errors():
    with pytest.raises(TypeError, match="not callable"):
        dumps([Opaque()], default=1)
    assert dumps([1], default=1) == b"[1]"  # noticed only when needed

    def fails(obj):
        raise KeyError("nope")

    with pytest.raises(KeyError, match="nope"):
        dumps({"a": [1, Opaque()]}, default=fails)


def test_dumps_inside_hook():
    def hook(obj):
        return dumps(["inner", list(range(300))]).decode()

    text = dumps(["outer", Opaque(), "x" * 2000], default=hook)
    assert loads(text)[1] == json.dumps(["inner", list(range(300))], separators=(",", ":"))


# --- dict tables ------------------------------------------------------------------------------

class Slots:
    def __init__(self):
        self.first = 1
        self.second = [2]


def with_holes():
    data = {f"k{i}": i for i in range(40)}
    for i in range(0, 40, 3):  # the first and the last entry among them
        del data[f"k{i}"]
    return data


def popped_to_one():
    data = {"a": 1, "b": 2, "c": 3}
    del data["a"], data["c"]
    return data


@pytest.mark.parametrize(
    "build",
    [
        with_holes,  # deleted members leave entries without values, the last one included
        popped_to_one,
        lambda: {f"key{i}": [i] for i in range(300)},  # two-byte hash index
        lambda: {str(i): i for i in range(70000)},  # four-byte hash index
        lambda: {"s": 1, 2: "int", None: 3, "t": {4: 5}},  # keys of several types
        lambda: Slots().__dict__,  # an instance dict with its values kept apart
        lambda: dict.fromkeys("abcdef", {"x": None}),
    ],
)
def test_dict_tables(build):
    data = build()
    assert dumps(data) == json.dumps(data, separators=(",", ":"), ensure_ascii=False).encode()
    assert dumps([data, data]) == json.dumps([data, data], separators=(",", ":"), ensure_ascii=False).encode()


# --- hostile hooks ----------------------------------------------------------------------------

def test_hook_clears_the_list_being_written():
    data = [Opaque(), 1, 2, 3]
    assert dumps(data, default=lambda o: data.clear() or "gone") == b'["gone"]'


def test_hook_drops_open_containers():
    holder = {"outer": [[Opaque(), "tail" * 10, [1, 2]], {"k": "v" * 50}]}

    def hook(obj):
        holder.clear()
        gc.collect()
        return "x"

    text = dumps(holder, default=hook)
    assert text.startswith(b'{"outer":[["x",')


def test_hook_shrinks_and_mutates_dicts():
    data = {"a": Opaque(), "b": "b" * 40, "c": [1, 2], "d": 4}

    def hook(obj):
        data.clear()
        data.update({str(i): i for i in range(50)})
        return None

    text = dumps(data, default=hook)
    assert text.startswith(b'{"a":null')
    loads(text)  # whatever was seen, the output is JSON


def test_hook_drops_the_value_it_was_given():
    box = [Opaque()]

    def hook(obj):
        box.clear()
        gc.collect()
        return type(obj).__name__

    assert dumps(box, default=hook) == b'["Opaque"]'


def test_hook_mutates_the_dict_value_it_was_handed():
    inner = [Opaque(), Opaque()]
    data = {"k": inner, "z": 1}

    def hook(obj):
        del data["k"]
        inner.pop()
        return 0

    assert dumps(data, default=hook) == b'{"k":[0],"z":1}'


@pytest.mark.parametrize(
    "mutate,expected",
    [
        # Same table: a member deleted, one appended.
        (lambda d: (d.pop("b"), d.__setitem__("d", 3)), b'{"a":0,"c":2,"d":3}'),
        # A new table: the walk goes on from its position there.
        (lambda d: d.update({f"n{i}": i for i in range(20)}),
         b'{"a":0,"b":1,"c":2,' + b",".join(b'"n%d":%d' % (i, i) for i in range(20)) + b"}"),
        (lambda d: d.clear(), b'{"a":0}'),
    ],
    ids=["same-table", "regrown", "cleared"],
)
def test_hook_mutates_the_dict_being_walked(mutate, expected):
    data = {"a": Opaque(), "b": 1, "c": 2}

    def hook(obj):
        mutate(data)
        return 0

    assert dumps(data, default=hook) == expected


def test_hook_in_a_child_regrows_the_parent_dict():
    # The parent's table is replaced while its walk waits for the child: the walk goes on from
    # its position in the new table.
    data = {"a": [Opaque()], "b": 1}

    def hook(obj):
        data.update({f"n{i}": i for i in range(100)})
        return 0

    expected = b'{"a":[0],"b":1,' + b",".join(b'"n%d":%d' % (i, i) for i in range(100)) + b"}"
    assert dumps(data, default=hook) == expected


def test_hook_in_a_child_empties_the_parent_dict():
    data = {"a": {"deep": [Opaque()]}, "b": 1, "c": 2}

    def hook(obj):
        del data["b"], data["c"]
        return 0

    assert dumps(data, default=hook) == b'{"a":{"deep":[0]}}'


def test_hook_keeps_no_references():
    result = ["held"]
    value = Opaque()
    before = (sys.getrefcount(result), sys.getrefcount(value))
    for _ in range(1000):
        dumps([value, value], default=lambda o: result)
        with pytest.raises(TypeError):
            dumps([value, {1}], default=lambda o: result if o is value else o)
    assert (sys.getrefcount(result), sys.getrefcount(value)) == before


# --- buffers, threads, memory -----------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 500, 600, 1 << 20, (1 << 20) + 1, 5 << 20])
def test_large_outputs(size):
    text = "x" * size
    for _ in range(3):
        assert dumps(text) == b'"' + text.encode() + b'"'
        assert dumps([text, 1]) == b'["' + text.encode() + b'",1]'


def test_output_moving_past_the_pooled_sizes_member_by_member():
    # Past 64 KiB the text moves into the result's own storage mid-pass, between any two members.
    document = [{"id": i, "name": f"item {i}", "score": i / 7, "tags": ["a", "é"]} for i in range(40000)]
    expected = json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()
    assert len(expected) > 2 << 20
    for _ in range(2):
        result = dumps(document)
        assert type(result) is bytes and result == expected
        assert dumps({"small": 1}) == b'{"small":1}'


@pytest.mark.parametrize("sizes", [[5 << 20, 70 << 10, 5 << 20], [70 << 10, 3 << 20, 100 << 10, 100 << 10],
                                   [60 << 20, 80 << 10], [100 << 20, 80 << 10]])
def test_large_outputs_of_changing_sizes(sizes):
    # Each large text is sized from the one before it on the same thread: larger, smaller, equal;
    # a result never keeps a block of more than twice its size.
    import tracemalloc

    for size in sizes:
        text = "x" * size  # ASCII: no UTF-8 copy is cached on the str, so only the result is traced
        tracemalloc.start()
        try:
            result = dumps([text])
            held = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        assert result == b'["' + text.encode() + b'"]'
        assert held < 2 * len(result) + 4096


MEMBERS = [1.5, -123456789012, 0.30000000000000004, 2**70, None, False, True, "short", "x" * 40, "e\u00e9\n",
           [], {}, [1.25, [None]], Str("sub"), Int(5), Float(2.5)]
KEYS = ["k", "key with some length", "k\u00e9y", 'k"q', "\n" * 20, 7, 2.5, None, True, Str("sk")]


def test_growth_at_every_offset_of_a_member():
    # Each call runs in a new thread, whose pool starts empty, so the buffer grows from its first
    # size; the padding moves every member's reservation across each growth point in turn.
    failures = []

    def work(pad):
        document = ["p" * pad, MEMBERS, [{key: value for key in KEYS} for value in MEMBERS]]
        if dumps(document) != json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode():
            failures.append(pad)

    for pad in range(0, 80):
        thread = threading.Thread(target=work, args=(pad,))
        thread.start()
        thread.join()
    assert failures == []


@pytest.mark.parametrize("size", [5000, 3 << 20])
def test_failure_after_partial_output_then_success(size):
    with pytest.raises(TypeError):
        dumps(["a" * size, Opaque()])
    assert dumps(["b", 1]) == b'["b",1]'


def test_many_threads():
    errors = []
    obj = {"k": [1, 2.5, "é" * 100, None], "n": list(range(500))}
    expected = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()

    def work():
        for _ in range(200):
            if dumps(obj) != expected:
                errors.append("mismatch")

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_input_refcounts_unchanged():
    objs = [{"a": [1, "x", 2.5]}, ["s", 2**70], (1, 2), {1, 2}, [Opaque()]]
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(1000):
        for o in objs:
            try:
                dumps(o)
            except TypeError:
                pass
    del o
    assert [sys.getrefcount(o) for o in objs] == before


def test_memory_stays_flat():
    import tracemalloc

    good = {"a": [1, 2.5, "xé", None, True, 2**70], "b": {"c": []}}
    bad = {"a": [1, 2.5, "x", None, True], "b": {"c": [{1}]}}
    for _ in range(1000):
        dumps(good)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    for _ in range(100_000):
        dumps(good)
        try:
            dumps(bad)
        except TypeError:
            pass
    grown = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    assert grown < 100_000


def test_dict_subclasses_are_written_in_storage_order():
    # The dict's own storage is walked: an OrderedDict's reordering is not followed; a plain copy
    # made by dict() takes its order.
    od = collections.OrderedDict(a=1, b=2)
    od.move_to_end("a")
    assert dumps(od) == b'{"a":1,"b":2}'
    assert dumps(dict(od)) == b'{"b":2,"a":1}'
