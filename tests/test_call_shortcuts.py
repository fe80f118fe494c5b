"""The positional calls that skip nanobind's generic argument matching: every outcome (result,
None, exception type and message) equals that of the same call made with keywords, which goes
through nanobind's dispatcher, and every other call shape still gets the binding's TypeError."""

import datetime
import re
import uuid
from decimal import Decimal

import pytest

from dravik._json import Encoder, ObjectPlan, dumps, loads, standard_default
from dravik._velarin import FieldPlan, RowPlan, convert, uuid_from_string
from dravik._velarin import TypeCode as T
from small_plans import field_plan, row_plan


def outcome(call):
    try:
        return "ok", call()
    except Exception as error:  # the exact type and message are what is compared
        # The binding's refusal names the argument types as passed, which differ by call shape.
        return type(error), str(error).split("\n\nInvoked with")[0]


FIELD_PAYLOADS = [{"n": 3}, {"n": 11}, {"n": "x"}, {}, [1], "text", 0]
ROWS = [[{"a": 1}], [], [{"b": 1}], ({"a": 1},), "rows", [1], [(1,)], [("x",)], [(1, 2)], ((1,),)]
LOADS_INPUTS = [b'{"a":[1,2.5,"x"]}', "[1]", bytearray(b"1"), memoryview(b"true"), b"", b"{", 1, None]
DUMPS_INPUTS = [{"a": [1, 2.5, "x", None]}, (1,), 2**70, float("nan"), object(), {1: 2}, {(1,): 2}]


@pytest.mark.parametrize("payload", FIELD_PAYLOADS)
def test_field_plan_execute(payload):
    plan = field_plan()
    assert outcome(lambda: plan.execute(payload)) == outcome(lambda: plan.execute(payload=payload))
    assert outcome(lambda: FieldPlan.execute(plan, payload)) == outcome(lambda: plan.execute(payload=payload))


@pytest.mark.parametrize("method", ["execute", "execute_tuples"])
@pytest.mark.parametrize("rows", ROWS)
def test_row_plan_execute(method, rows):
    plan = row_plan()
    bound, unbound = getattr(plan, method), getattr(RowPlan, method)

    def hydrated(call):
        kind, result = outcome(call)
        return kind, [vars(o) for o in result] if kind == "ok" and result is not None else result

    assert hydrated(lambda: bound(rows)) == hydrated(lambda: bound(rows=rows))
    assert hydrated(lambda: unbound(plan, rows)) == hydrated(lambda: bound(rows=rows))


@pytest.mark.parametrize("data", LOADS_INPUTS)
def test_loads(data):
    assert outcome(lambda: loads(data)) == outcome(lambda: loads(data=data))


@pytest.mark.parametrize("value", DUMPS_INPUTS)
@pytest.mark.parametrize("hook", [None, repr])
def test_dumps(value, hook):
    expected = outcome(lambda: dumps(obj=value, default=hook))
    assert outcome(lambda: dumps(value, hook)) == expected
    if hook is None:
        assert outcome(lambda: dumps(value)) == expected


class Planned:
    pass


def planned(**attrs):
    obj = Planned()
    obj.__dict__.update(attrs)
    return obj


@pytest.mark.parametrize("value", DUMPS_INPUTS + [planned(a=1), [planned(a=datetime.date(2024, 1, 31))], planned()])
@pytest.mark.parametrize("hook", [None, repr, standard_default])
def test_encoder_dumps(value, hook):
    plan = ObjectPlan(Planned)
    plan.add("a")
    encoder = Encoder([plan], hook)
    expected = outcome(lambda: encoder.dumps(obj=value))
    assert outcome(lambda: encoder.dumps(value)) == expected
    assert outcome(lambda: Encoder.dumps(encoder, value)) == expected


@pytest.mark.parametrize("value", [datetime.date(2024, 1, 31), uuid.UUID(int=1), Decimal("1.5"), object(), None])
def test_standard_default(value):
    assert outcome(lambda: standard_default(value)) == outcome(lambda: standard_default(value=value))


@pytest.mark.parametrize("s", ["12345678-1234-5678-1234-567812345678", "{12345678123456781234567812345678}",
                               "not a uuid", "\ud800", b"12345678123456781234567812345678", 5])
def test_uuid_from_string(s):
    assert outcome(lambda: uuid_from_string(s)) == outcome(lambda: uuid_from_string(s=s))


class Code(int):
    pass


@pytest.mark.parametrize("code", [T.INT, T.DATE, T.UUID, T.JSON, T.UNSUPPORTED, 12, -1, 256 + T.INT, 2**31 - 1,
                                  2**31, -2**31 - 1, True, Code(T.INT), 2.0, "2"])
@pytest.mark.parametrize("raw", ["7", "2024-01-31", None, [1]])
def test_convert(code, raw):
    assert outcome(lambda: convert(code, raw)) == outcome(lambda: convert(code=code, raw=raw))


@pytest.mark.parametrize("call", [
    lambda: loads(), lambda: loads(b"1", b"2"), lambda: dumps(), lambda: dumps(1, None, 3),
    lambda: standard_default(), lambda: standard_default(1, 2),
    lambda: field_plan().execute(), lambda: field_plan().execute(None), lambda: field_plan().execute({}, {}),
    lambda: FieldPlan.execute(row_plan(), {}), lambda: row_plan().execute(None), lambda: RowPlan.execute(1, []),
    lambda: row_plan().execute_tuples(None), lambda: row_plan().execute_tuples(), lambda: RowPlan.execute_tuples(1, []),
    lambda: uuid_from_string(None), lambda: uuid_from_string(), lambda: convert(1), lambda: convert(2**31, "1"),
    lambda: Encoder([]).dumps(), lambda: Encoder([]).dumps(1, 2), lambda: Encoder.dumps(field_plan(), 1),
    lambda: Encoder.dumps(1, 1),
])
def test_other_call_shapes_get_the_binding_error(call):
    with pytest.raises(TypeError, match=re.escape("incompatible function arguments")):
        call()
