"""Request-size JSON workloads: the bodies and responses of single requests, both directions."""

from __future__ import annotations

import json
from typing import Any

from .equality import same
from .harness import OURS, PEER, Contender, Target, Workload, call, optional

OURS_NAME = "dravik._json"
ORJSON = "orjson"
MSGSPEC_MODULE = "msgspec.json functions"
MSGSPEC_BUILT = "msgspec Decoder/Encoder"

OWNERS = ("ada", "grace", "linus", "barbara", "ken", "dennis", "margaret")


def documents() -> list[tuple[str, Any]]:
    """(name, value) of every request-size document, smallest first."""
    login = {"email": "ada@example.com", "password": "hunter2!", "remember": True}
    order = {
        "order_id": 981277,
        "placed_at": "2024-05-17T10:21:33+00:00",
        "customer": {"id": 4411, "name": "Grace Hopper", "email": "grace@navy.mil"},
        "lines": [
            {"sku": "SKU-00017", "name": "USB-C cable, 2 m", "quantity": 2, "unit_price": 9.99},
            {"sku": "SKU-00342", "name": "Laptop stand", "quantity": 1, "unit_price": 39.5},
        ],
        "total": 59.48,
        "currency": "EUR",
        "paid": False,
    }
    page = {
        "page": 3,
        "per_page": 20,
        "total": 1234,
        "items": [
            {
                "id": 1000 + i,
                "title": f"Report {i:02d}",
                "owner": {"id": i % 7 + 1, "name": OWNERS[i % 7]},
                "tags": [f"q{i % 4 + 1}", "final" if i % 3 == 0 else "draft"],
                "score": round(i * 3.7 % 100, 1),
                "public": i % 2 == 0,
                "created_at": f"2024-05-{i % 28 + 1:02d}T10:21:{i % 60:02d}Z",
            }
            for i in range(20)
        ],
    }
    return [
        ("{}", {}),
        ("login form", login),
        ("nested order", order),
        ("page of 20 rows", page),
        ("1000 ints", list(range(1000))),
        ("1000 floats", [(i * 7919 % 100003) / 100 for i in range(1000)]),
        ("1000 short strings", [f"item-{i:x}" for i in range(1000)]),
    ]


def _libraries() -> dict[str, tuple[Any, Any, str | None]]:
    """(loads, dumps, reason when unavailable) per contender."""
    ours_loads, why_loads = optional("dravik._json", "loads")
    ours_dumps, why_dumps = optional("dravik._json", "dumps")
    orjson, why_orjson = optional("orjson")
    msgspec, why_msgspec = optional("msgspec")
    libs: dict[str, tuple[Any, Any, str | None]] = {
        OURS_NAME: (ours_loads, ours_dumps, why_loads or why_dumps),
        ORJSON: (getattr(orjson, "loads", None), getattr(orjson, "dumps", None), why_orjson),
    }
    if msgspec is None:
        libs[MSGSPEC_MODULE] = libs[MSGSPEC_BUILT] = (None, None, why_msgspec)
    else:
        libs[MSGSPEC_MODULE] = (msgspec.json.decode, msgspec.json.encode, None)
        libs[MSGSPEC_BUILT] = (msgspec.json.Decoder().decode, msgspec.json.Encoder().encode, None)
    return libs


def _verify_dumps(expected: Any):
    def verify(result: Any) -> tuple[bool, str]:
        if type(result) is not bytes:
            return False, f"returned {type(result).__name__}, not bytes"
        return same(json.loads(result), expected)
    return verify


def workloads() -> list[Workload]:
    """A loads and a dumps workload per document, every contender on each."""
    libs = _libraries()
    loads_set: list[Workload] = []
    dumps_set: list[Workload] = []
    for name, value in documents():
        body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
        label = f"{name} ({len(body)} B)"
        loaders: list[Contender] = []
        dumpers: list[Contender] = []
        for lib, (loads, dumps, why) in libs.items():
            role = OURS if lib == OURS_NAME else PEER
            loaders.append(call(lib, role, loads, body, missing=why, unroll=10))
            dumpers.append(call(lib, role, dumps, value, missing=why, unroll=10))
        loads_set.append(Workload(
            "request-size loads", label, loaders, lambda result, v=value: same(result, v), [
                Target(f"loads {name} <= 1.0x orjson", OURS_NAME, (ORJSON,), 1.0),
                Target(f"loads {name} <= 1.0x msgspec", OURS_NAME,
                       (MSGSPEC_MODULE, MSGSPEC_BUILT), 1.0),
            ]))
        dumps_set.append(Workload(
            "request-size dumps", label, dumpers, _verify_dumps(value),
            [Target(f"dumps {name} <= 1.0x orjson", OURS_NAME, (ORJSON,), 1.0)]))
    return loads_set + dumps_set
