"""JSON workloads: loads and dumps of every corpus document, every library, output checked."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Callable

from .equality import same
from .harness import OURS, PEER, Contender, Target, Workload, call, optional

# Next to the checkout, or where DRAVIK_SHARED names the shared data (as for the tests).
CORPORA = Path(os.environ.get("DRAVIK_SHARED")
               or Path(__file__).resolve().parents[2] / "shared") / "corpora"

OURS_NAME = "dravik._json"
LIBRARIES = (OURS_NAME, "orjson", "msgspec", "ujson", "rapidjson", "json")


def _stdlib() -> tuple[Callable, Callable]:
    encoder = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False)

    def dumps(obj: Any) -> bytes:
        return encoder.encode(obj).encode()

    return json.loads, dumps


def library(name: str) -> tuple[Callable | None, Callable | None, dict[str, str | None]]:
    """(loads, dumps, reasons) of a library; a function is None when unavailable, and
    reasons["loads"] or reasons["dumps"] says why.

    Every dumps yields compact UTF-8 bytes without ASCII escaping, so all of them do the same job.
    """
    if name == OURS_NAME:
        loads, why_loads = optional("dravik._json", "loads")
        dumps, why_dumps = optional("dravik._json", "dumps")
        return loads, dumps, {"loads": why_loads, "dumps": why_dumps}
    none: dict[str, str | None] = {"loads": None, "dumps": None}
    if name == "json":
        return (*_stdlib(), none)
    module, why = optional(name)
    if module is None:
        return None, None, {"loads": why, "dumps": why}
    if name == "orjson":
        return module.loads, module.dumps, none
    if name == "msgspec":
        return module.json.Decoder().decode, module.json.Encoder().encode, none
    if name == "ujson":
        def ujson_dumps(obj: Any) -> bytes:
            return module.dumps(obj, ensure_ascii=False, escape_forward_slashes=False).encode()
        return module.loads, ujson_dumps, none
    if name == "rapidjson":
        def rapidjson_dumps(obj: Any) -> bytes:
            return module.dumps(obj, ensure_ascii=False).encode()
        return module.loads, rapidjson_dumps, none
    raise ValueError(f"unknown library {name}")


def documents(only: list[str] | None, extra: list[str]) -> list[tuple[str, Path]]:
    """The corpus documents (optionally filtered by stem or name) followed by the given files."""
    found = sorted(CORPORA.glob("*.json")) if CORPORA.is_dir() else []
    if only:
        found = [p for p in found if p.stem in only or p.name in only]
    return [(p.name, p) for p in found] + [(Path(f).name, Path(f)) for f in extra]


def _verify_loads(expected: Any) -> Callable[[Any], tuple[bool, str]]:
    return lambda result: same(result, expected)


def _verify_dumps(expected: Any) -> Callable[[Any], tuple[bool, str]]:
    def verify(result: Any) -> tuple[bool, str]:
        if type(result) is not bytes:
            return False, f"returned {type(result).__name__}, not bytes"
        return same(json.loads(result), expected)
    return verify


def load(documents: list[tuple[str, Path]]) -> tuple[list[tuple[str, Path, bytes, Any]], list[str]]:
    """(name, path, bytes, value as the stdlib decodes it) of every readable document, and a
    note for each one that cannot be read or is not JSON."""
    loaded, problems = [], []
    for name, path in documents:
        try:
            data = path.read_bytes()
            loaded.append((name, path, data, json.loads(data)))
        except (OSError, ValueError) as exc:
            problems.append(f"{path}: skipped ({type(exc).__name__}: {exc})")
    return loaded, problems


def workloads(loaded: list[tuple[str, Path, bytes, Any]]) -> list[Workload]:
    """A loads and a dumps workload for every document, every library on each."""
    libs = {name: library(name) for name in LIBRARIES}
    loads_set: list[Workload] = []
    dumps_set: list[Workload] = []
    for name, _, data, expected in loaded:
        loaders: list[Contender] = []
        dumpers: list[Contender] = []
        for lib, (loads, dumps, why) in libs.items():
            role = OURS if lib == OURS_NAME else PEER
            loaders.append(call(lib, role, loads, data, missing=why["loads"]))
            dumpers.append(call(lib, role, dumps, expected, missing=why["dumps"]))
        loads_set.append(Workload(
            "json loads", name, loaders, _verify_loads(expected),
            [Target(f"loads {name} <= 1.0x best of orjson, msgspec", OURS_NAME,
                    ("orjson", "msgspec"), 1.0)]))
        dumps_set.append(Workload(
            "json dumps", name, dumpers, _verify_dumps(expected),
            [Target(f"dumps {name} <= 1.0x orjson", OURS_NAME, ("orjson",), 1.0)]))
    return loads_set + dumps_set
