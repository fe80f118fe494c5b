"""The benchmark harness runs end to end and judges contenders by their answers, not their speed."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import require_shared
from benchmarks.harness import (
    ERROR, MISSING, OK, OURS, PEER, WRONG, Target, Workload, call, failed, measure,
)

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpora" / "github_events.json"


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    """One tiny run of `python -m benchmarks`: one round, one small document."""
    require_shared("corpora", CORPUS.name)
    out = tmp_path_factory.mktemp("bench")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(REPO),
                                                                   os.environ.get("PYTHONPATH")])))
    proc = subprocess.run(
        [sys.executable, "-m", "benchmarks", "--quick", "--rounds", "1", "--sample-time", "0.0002",
         "--corpus", "github_events", "--out", str(out)],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=120)
    return proc, out


def test_tiny_run_prints_table_and_writes_results(tiny_run):
    proc, out = tiny_run
    assert proc.returncode == 0, proc.stderr[-2000:]
    for heading in ("== json loads ==", "== json dumps ==", "== validation ==", "== hydration ==",
                    "== calls ==", "== memory loads ==", "== memory dumps ==", "== targets"):
        assert heading in proc.stdout
    results = sorted(out.glob("bench-*.json"))
    charts = sorted(out.glob("bench-*.png"))
    assert len(results) == 1 and len(charts) == 1
    assert f"results: {results[0]}" in proc.stdout
    assert f"chart:   {charts[0]}" in proc.stdout
    assert charts[0].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tiny_run_checks_every_peer(tiny_run):
    proc, out = tiny_run
    document = json.loads(next(out.glob("bench-*.json")).read_text())
    groups = {w["group"] for w in document["workloads"]}
    assert groups == {"json loads", "json dumps", "validation", "hydration", "calls",
                      "memory loads", "memory dumps"}
    for workload in document["workloads"]:
        for contender in workload["contenders"]:
            assert contender["status"] in (OK, WRONG, MISSING, ERROR)
            # The established libraries answer correctly on clean input: a checker that
            # rejected them would be broken.
            if contender["role"] == PEER:
                assert contender["status"] == OK, (workload["name"], contender)
                assert contender["median"] is not None
    assert all(t["verdict"] in ("PASS", "FAIL", MISSING) for t in document["targets"])


def _workload(ours, peer=lambda x: x + 1):
    contenders = [ours, call("peer", PEER, peer, 1)]
    verify = lambda result: (result == 2, f"got {result!r}")  # noqa: E731
    return Workload("g", "w", contenders, verify, [Target("t", "ours", ("peer",), 100.0)])


@pytest.mark.parametrize("ours, status, verdict", [
    (call("ours", OURS, lambda x: x + 1, 1), OK, "PASS"),
    (call("ours", OURS, lambda x: x, 1), WRONG, "FAIL"),
    (call("ours", OURS, None, missing="not built yet"), MISSING, MISSING),
    (failed("ours", OURS, TypeError("bad add")), ERROR, "FAIL"),
])
def test_target_needs_a_right_answer(ours, status, verdict):
    workload = _workload(ours)
    measure(workload, rounds=1, sample_time=1e-4)
    assert ours.status == status
    assert workload.targets[0].verdict == verdict


def test_wrong_peer_is_never_the_best_peer():
    fast_but_wrong = call("wrong peer", PEER, lambda x: x, 1)
    workload = _workload(call("ours", OURS, lambda x: x + 1, 1))
    workload.contenders.append(fast_but_wrong)
    measure(workload, rounds=1, sample_time=1e-4)
    assert fast_but_wrong.status == WRONG
    assert workload.best_peer == "peer"
