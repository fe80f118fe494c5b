"""Call workloads: the cost of one native call, of each hot entry point on the smallest input it
takes, UUID parsing and one conversion per type code."""

from __future__ import annotations

import json
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any
from uuid import UUID

from .equality import same
from .harness import OURS, PEER, Target, Workload, call, method_call, optional

# Calls this short are repeated inside the timing loop so the loop's own cost hardly counts.
UNROLL = 10

UUID_TEXT = "c9a646d3-9c61-4cb7-bfcd-ee2522c8f633"

# (code name, raw value, the Python conversion the framework would otherwise run)
CONVERSIONS: tuple[tuple[str, Any, Any], ...] = (
    ("STR", "hello", str),
    ("INT", "1234567", int),
    ("FLOAT", "3.25", float),
    ("BOOL", 1, bool),
    ("DATE", "2024-05-17", date.fromisoformat),
    ("DATETIME", "2024-05-17T10:21:33.123456", datetime.fromisoformat),
    ("TIME", "10:21:33", time.fromisoformat),
    ("DECIMAL", "1234.50", Decimal),
    ("UUID", UUID_TEXT, UUID),
    ("JSON", '{"a":[1,2,3],"b":"x"}', json.loads),
    ("BYTES", "h\u00e9llo", str.encode),
)


def _verify_same(expected: Any):
    return lambda result: same(result, expected)


def workloads() -> list[Workload]:
    velarin, velarin_why = optional("dravik._velarin")
    json_noop, json_why = optional("dravik._json", "noop")
    result = []

    noop = getattr(velarin, "noop", None)
    empty = ()
    result.append(Workload("calls", "noop()", [
        call("_velarin.noop", OURS, noop, missing=velarin_why or "noop unavailable",
             unroll=UNROLL),
        call("_json.noop", OURS, json_noop, missing=json_why, unroll=UNROLL),
        call("builtin len(())", PEER, len, empty, unroll=UNROLL),
    ], None, [
        Target("_velarin.noop <= 2x builtin call", "_velarin.noop", ("builtin len(())",), 2.0),
        Target("_json.noop <= 2x builtin call", "_json.noop", ("builtin len(())",), 2.0),
    ]))

    result += entry_points(velarin, velarin_why)

    from_string = getattr(velarin, "uuid_from_string", None)
    result.append(Workload("calls", "uuid_from_string", [
        call("uuid_from_string", OURS, from_string, UUID_TEXT,
             missing=velarin_why or "uuid_from_string unavailable", unroll=UNROLL),
        call("uuid.UUID(s)", PEER, UUID, UUID_TEXT, unroll=UNROLL),
    ], _verify_same(UUID(UUID_TEXT)), [
        Target("uuid_from_string <= 0.15x uuid.UUID(s)", "uuid_from_string", ("uuid.UUID(s)",),
               0.15),
    ]))

    convert = getattr(velarin, "convert", None)
    codes = getattr(velarin, "TypeCode", None)
    for code_name, raw, python in CONVERSIONS:
        code = getattr(codes, code_name, None)
        why = velarin_why or (None if convert and code is not None else "convert unavailable")
        result.append(Workload("calls", f"convert {code_name}", [
            call("convert", OURS, convert if not why else None, code, raw, missing=why,
                 unroll=UNROLL),
            call("Python conversion", PEER, python, raw, unroll=UNROLL),
        ], _verify_same(python(raw))))
    return result


class _Row:
    """The model of the one-row and one-instance workloads."""

    def __init__(self, n: int) -> None:
        self.n = n


def _hydrate(rows: list[tuple[int]]) -> list[_Row]:
    return [_Row(n) for (n,) in rows]


def _dumps_vars(obj: _Row) -> bytes:
    return json.dumps(vars(obj), separators=(",", ":")).encode()


def entry_points(velarin: Any, velarin_why: str | None) -> list[Workload]:
    """Each hot entry point on the least it takes, so that the call itself is most of the time:
    where argument handling or the binding layer changes, these rows show it."""
    codec, codec_why = optional("dravik._json")
    result = []
    loads = getattr(codec, "loads", None)
    result.append(Workload("calls", "loads(b'{}')", [
        call("loads", OURS, loads, b"{}", missing=codec_why, unroll=UNROLL),
        call("json.loads", PEER, json.loads, b"{}", unroll=UNROLL),
    ], _verify_same({})))
    dumps = getattr(codec, "dumps", None)
    result.append(Workload("calls", "dumps(1)", [
        call("dumps", OURS, dumps, 1, missing=codec_why, unroll=UNROLL),
        call("json.dumps(obj).encode()", PEER, lambda obj: json.dumps(obj).encode(), 1, unroll=UNROLL),
    ], _verify_same(b"1")))

    plan = None
    if velarin is not None:
        plan = velarin.FieldPlan()
        plan.add("n", velarin.TypeCode.INT, velarin.ContainerKind.NONE, velarin.FieldFlags.REQUIRED,
                 None, None, None, -1, -1)
    result.append(Workload("calls", "execute_json, one field", [
        method_call("execute_json", OURS, plan, "execute_json", b'{"n":1}', missing=velarin_why,
                    unroll=UNROLL),
        call("json.loads", PEER, json.loads, b'{"n":1}', unroll=UNROLL),
    ], _verify_same({"n": 1})))

    rows = None
    if velarin is not None:
        rows = velarin.RowPlan()
        rows.set_model(_Row, lambda value, **_: value, "Row")
        rows.add("n", "n", velarin.TypeCode.INT, 0)
    result.append(Workload("calls", "execute_tuples, one row", [
        method_call("execute_tuples", OURS, rows, "execute_tuples", [(1,)], missing=velarin_why,
                    unroll=UNROLL),
        call("Python hydration", PEER, _hydrate, [(1,)], unroll=UNROLL),
    ], lambda result: (len(result) == 1 and result[0].n == 1, f"{result!r}")))

    encoder = None
    if codec is not None:
        object_plan = codec.ObjectPlan(_Row)
        object_plan.add("n")
        encoder = codec.Encoder([object_plan])
    result.append(Workload("calls", "Encoder.dumps, one instance", [
        method_call("Encoder.dumps", OURS, encoder, "dumps", _Row(1), missing=codec_why,
                    unroll=UNROLL),
        call("json.dumps(vars(obj)).encode()", PEER, _dumps_vars, _Row(1), unroll=UNROLL),
    ], _verify_same(b'{"n":1}')))
    return result
