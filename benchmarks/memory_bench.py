"""Memory workloads: peak resident memory of one loads or dumps, and of the incoming step of a
request on a large body that breaks its first rule, each in a fresh interpreter.

Run as `python -m benchmarks.memory_bench LIBRARY loads|dumps|incoming FILE` it is the child that
measures one operation and prints its result as one JSON line.
"""

from __future__ import annotations

import gc
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

from .harness import ERROR, MISSING, OURS, PEER, REFERENCE, Contender, Target, Workload, finish, optional
from .json_bench import LIBRARIES, OURS_NAME, library
from . import validation_bench as vb

REPO = Path(__file__).resolve().parents[1]
CHILD_TIMEOUT = 120


def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    """Lowers the kernel's high-water mark to the current RSS (Linux 4.0+), if allowed.

    Without it the peak of preparing the input (parsing the document for dumps) would hide the
    peak of the operation itself.
    """
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


# The incoming step on a body of about 5 MiB whose first field breaks its rule (order_id 0, below
# its minimum of 1): each contender's way from the body to its answer, a refusal.
REJECTED_MIB = 5
INCOMING_OURS = "FieldPlan.execute_json"
INCOMING_CONTENDERS = (INCOMING_OURS, "loads + FieldPlan.execute", "msgspec Decoder(Struct)")


def rejected_body() -> bytes:
    """The nested order with order_id 0 and enough lines to weigh REJECTED_MIB MiB."""
    line = vb.ORDER_PAYLOAD["lines"][0]
    one = len(json.dumps(line, separators=(",", ":"))) + 1
    payload = {**vb.ORDER_PAYLOAD, "order_id": 0, "lines": [line] * (REJECTED_MIB * 2**20 // one)}
    return json.dumps(payload, separators=(",", ":")).encode()


def incoming_function(name: str) -> tuple[Any, str | None]:
    """(the body's way to an answer, None) or (None, why it is unavailable)."""
    user, order, why = vb.field_plans()
    if name == "msgspec Decoder(Struct)":
        peers = vb.msgspec_peers()
        if isinstance(peers, str):
            return None, peers
        decode, error = peers["order_json"], peers["error"]

        def refused(body: bytes) -> Any:
            try:
                return decode(body)
            except error:
                return None
        return refused, None
    if order is None:
        return None, why
    if name == INCOMING_OURS:
        return order.execute_json, None
    loads, why = optional("dravik._json", "loads")
    return (None, why) if loads is None else ((lambda body: order.execute(loads(body))), None)


def child(lib: str, op: str, path: str) -> dict[str, Any]:
    if op == "incoming":
        fn, reason = incoming_function(lib)
        why = {op: reason}
    else:
        loads, dumps, why = library(lib)
        fn = loads if op == "loads" else dumps
    if fn is None:
        return {"status": MISSING, "note": why[op] or f"{lib} {op} unavailable"}
    data = Path(path).read_bytes()
    arg: Any = json.loads(data) if op == "dumps" else data
    if op == "dumps":
        del data
    gc.collect()
    if _reset_peak() and _status_kib("VmHWM") is not None:
        method = "VmHWM after clear_refs"
        before = _status_kib("VmRSS")
        result = fn(arg)
        after = _status_kib("VmHWM")
    else:
        method = "ru_maxrss"
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = fn(arg)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    return {"status": "ok", "bytes": max(0, after - before) * 1024, "method": method}


def _run_child(lib: str, op: str, path: Path) -> dict[str, Any]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(REPO), env.get("PYTHONPATH")) if p)
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "benchmarks.memory_bench", lib, op, str(path)],
            cwd=REPO, env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"status": ERROR, "note": f"timed out after {CHILD_TIMEOUT} s"}
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return {"status": ERROR, "note": f"child failed: {tail}"[:200]}
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"status": ERROR, "note": "child printed no result"}


def _measured(group: str, name: str, op: str, path: Path, contenders: dict[str, Contender],
              targets: list[Target], repeats: int, shuffle: random.Random) -> Workload:
    """Samples every contender `repeats` times, each in its own interpreter, in shuffled order."""
    methods = set()
    for _ in range(repeats):
        order = [c for c in contenders.values() if c.status not in (MISSING, ERROR)]
        shuffle.shuffle(order)
        for contender in order:
            outcome = _run_child(contender.name, op, path)
            if outcome["status"] == "ok":
                contender.samples.append(float(outcome["bytes"]))
                methods.add(outcome["method"])
            else:
                contender.status, contender.note = outcome["status"], outcome["note"]
                contender.samples.clear()
    workload = Workload(group, name, list(contenders.values()), None, targets, unit="B")
    for contender in workload.contenders:
        if not contender.note and methods:
            contender.note = ", ".join(sorted(methods))
    finish(workload)
    return workload


def workloads(documents: list[tuple[str, Path]], repeats: int, seed: int = 0) -> list[Workload]:
    """One workload per document and operation, and the incoming step on a rejected body; every
    sample comes from its own interpreter."""
    shuffle = random.Random(seed)
    result = []
    for op in ("loads", "dumps"):
        for name, path in documents:
            contenders = {lib: Contender(lib, OURS if lib == OURS_NAME else PEER)
                          for lib in LIBRARIES}
            targets = []
            if op == "loads":
                targets.append(Target(f"peak RSS of loads {name} <= orjson's", OURS_NAME,
                                      ("orjson",), 1.0))
            result.append(_measured(f"memory {op}", name, op, path, contenders, targets, repeats, shuffle))
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "rejected.json"
        path.write_bytes(rejected_body())
        contenders = {name: Contender(name, OURS if name == INCOMING_OURS else
                                      REFERENCE if name.startswith("loads") else PEER)
                      for name in INCOMING_CONTENDERS}
        # Shown beside msgspec's, which stops reading at the first broken rule: the plan walks a
        # whole parse (yyjson's document), but no Python tree.
        result.append(_measured("memory incoming", f"order of {REJECTED_MIB} MiB, first field invalid",
                                "incoming", path, contenders, [], repeats, shuffle))
    return result


if __name__ == "__main__":
    lib_name, op_name, file_name = sys.argv[1:4]
    print(json.dumps(child(lib_name, op_name, file_name)))
