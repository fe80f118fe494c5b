"""Memory workload: peak resident memory of one loads or dumps, each in a fresh interpreter.

Run as `python -m benchmarks.memory_bench LIBRARY loads|dumps FILE` it is the child that measures
one operation and prints its result as one JSON line.
"""

from __future__ import annotations

import gc
import json
import os
import random
import resource
import subprocess
import sys
from pathlib import Path
from typing import Any

from .harness import ERROR, MISSING, OURS, PEER, Contender, Target, Workload, finish
from .json_bench import LIBRARIES, OURS_NAME, library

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


def child(lib: str, op: str, path: str) -> dict[str, Any]:
    loads, dumps, why = library(lib)
    fn = loads if op == "loads" else dumps
    if fn is None:
        return {"status": MISSING, "note": why[op] or f"{lib} {op} unavailable"}
    data = Path(path).read_bytes()
    arg: Any = data if op == "loads" else json.loads(data)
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


def workloads(documents: list[tuple[str, Path]], repeats: int, seed: int = 0) -> list[Workload]:
    """One workload per document and operation; every sample comes from its own interpreter."""
    shuffle = random.Random(seed)
    result = []
    for op in ("loads", "dumps"):
        for name, path in documents:
            contenders = {lib: Contender(lib, OURS if lib == OURS_NAME else PEER)
                          for lib in LIBRARIES}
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
            targets = []
            if op == "loads":
                targets.append(Target(f"peak RSS of loads {name} <= orjson's", OURS_NAME,
                                      ("orjson",), 1.0))
            workload = Workload(f"memory {op}", name, list(contenders.values()), None, targets,
                                unit="B")
            for contender in workload.contenders:
                if not contender.note and methods:
                    contender.note = ", ".join(sorted(methods))
            finish(workload)
            result.append(workload)
    return result


if __name__ == "__main__":
    lib_name, op_name, file_name = sys.argv[1:4]
    print(json.dumps(child(lib_name, op_name, file_name)))
