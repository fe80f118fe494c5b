"""Call workloads: the cost of one native call, UUID parsing and one conversion per type code."""

from __future__ import annotations

import json
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any
from uuid import UUID

from .equality import same
from .harness import OURS, PEER, Target, Workload, call, optional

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
