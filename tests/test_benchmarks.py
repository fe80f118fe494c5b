"""The benchmark harness runs end to end and judges contenders by their answers, not their speed."""

import gc
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import IMPORT_PATH, SHARED, emulator, require_shared, young_threshold_decides
from benchmarks import report
from benchmarks.harness import (
    ERROR, MISSING, OK, OURS, PEER, REFERENCE, WRONG, Scale, Target, Timer, Workload, _timer,
    beside, call, collector_state, failed, measure,
)

REPO = Path(__file__).resolve().parents[1]
SCALING_GROUPS = {"scaling: execute_json", "scaling: execute", "scaling: nested order",
                  "scaling: Encoder", "scaling: columns", "scaling: rows", "scaling: request",
                  "scaling: memory"}
CORPUS = SHARED / "corpora" / "github_events.json"


def import_failure(statement):
    """Why `statement` (an import) fails in a fresh interpreter of this release, or None."""
    proc = subprocess.run([sys.executable, "-c", statement], capture_output=True, text=True)
    return proc.stderr.strip().splitlines()[-1] if proc.returncode else None


# Debian builds pydantic-core and matplotlib's imaging for one interpreter release only: on
# another, the pydantic peers are missing and no chart is drawn, and the run says why.
RELEASE = f"Python {sys.version_info.major}.{sys.version_info.minor}{sys.abiflags}"
PYDANTIC_MISSING = import_failure("import pydantic")
CHART_MISSING = import_failure("import matplotlib; matplotlib.use('Agg'); import matplotlib.pyplot")
# The JSON peers, which Debian builds for its GIL interpreters only: the free-threaded one has none,
# and the checks of a run against them skip.
PEERS_MISSING = import_failure("import orjson, msgspec, ujson, rapidjson")


def skip_without_peers():
    """Skips a check of a run against the peers where they do not import; called in the test's
    body, after its fixtures, so that a missing corpus is the reason given first."""
    if PEERS_MISSING:
        pytest.skip(f"the JSON peers do not import on {RELEASE}: {PEERS_MISSING}")


def _bench(out, *args):
    """One tiny run of `python -m benchmarks`: one round, samples of a single call."""
    if emulator():
        pytest.skip(f"under emulation ({emulator()}) timings mean nothing and a run of every group outlasts "
                    f"its time limit: the harness is tested natively")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [IMPORT_PATH, os.environ.get("PYTHONPATH")])))
    return subprocess.run(
        [sys.executable, "-P", "-m", "benchmarks", "--quick", "--rounds", "1", "--sample-time", "0.0002",
         "--out", str(out), *args],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=240)


@pytest.fixture(scope="module")
def tiny_run(shared_dir, tmp_path_factory):
    """Every group on one small corpus document."""
    require_shared("corpora", CORPUS.name)
    out = tmp_path_factory.mktemp("bench")
    return _bench(out, "--corpus", "github_events"), out


def test_tiny_run_prints_table_and_writes_results(tiny_run):
    proc, out = tiny_run
    assert proc.returncode == 0, proc.stderr[-2000:]
    for heading in ("== json loads ==", "== json dumps ==", "== request-size loads ==",
                    "== validation ==", "== hydration ==", "== request: whole ==", "== calls ==",
                    "== memory loads ==", "== memory dumps ==", "== targets",
                    "== scaling: cost per item as the size grows"):
        assert heading in proc.stdout
    results = sorted(out.glob("bench-*.json"))
    charts = sorted(out.glob("bench-*.png"))
    assert len(results) == 1
    assert f"results: {results[0]}" in proc.stdout
    if CHART_MISSING:
        assert charts == [] and "chart:   not written (" in proc.stdout
        return
    assert len(charts) == 1
    assert f"chart:   {charts[0]}" in proc.stdout
    assert charts[0].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tiny_run_checks_every_peer(tiny_run):
    skip_without_peers()
    proc, out = tiny_run
    document = json.loads(next(out.glob("bench-*.json")).read_text())
    groups = {w["group"] for w in document["workloads"]}
    assert groups == {"json loads", "json dumps", "request-size loads", "request-size dumps",
                      "validation", "hydration", "request: incoming", "request: rows",
                      "request: outgoing", "request: whole", "calls", "memory loads",
                      "memory dumps", "memory incoming", *SCALING_GROUPS}
    for workload in document["workloads"]:
        for contender in workload["contenders"]:
            assert contender["status"] in (OK, WRONG, MISSING, ERROR)
            # The established libraries answer correctly on clean input: a checker that
            # rejected them would be broken.
            if contender["role"] == PEER and PYDANTIC_MISSING and contender["name"].startswith("pydantic"):
                assert contender["status"] == MISSING and "pydantic" in contender["note"]
            elif contender["role"] == PEER:
                assert contender["status"] == OK, (workload["name"], contender)
                assert contender["median"] is not None
    assert all(t["verdict"] in ("PASS", "FAIL", MISSING) for t in document["targets"])


@pytest.mark.skipif(bool(PYDANTIC_MISSING or CHART_MISSING),
                    reason=f"pydantic or matplotlib does not import on {RELEASE}, and both peers and the chart "
                           f"are part of this check: {PYDANTIC_MISSING or CHART_MISSING}")
def test_request_groups_run_without_the_corpora(tmp_path):
    """The request-size and request groups need no corpus; the json group says why it is skipped."""
    chart = tmp_path / "request.png"
    proc = _bench(tmp_path, "--only", "json", "--only", "request-size", "--only", "request",
                  "--corpus", "no-such-document", "--request-chart", str(chart))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "note: json and memory groups skipped: no JSON documents found" in proc.stdout
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    document = json.loads(next(tmp_path.glob("bench-*.json")).read_text())
    workloads = document["workloads"]
    assert {w["group"] for w in workloads} == {
        "request-size loads", "request-size dumps", "request: incoming", "request: rows",
        "request: outgoing", "request: whole"}
    # Every contender, ours included, gave the checked answer: the same work on every side.
    wrong = [(w["name"], c["name"], c["status"], c["note"])
             for w in workloads for c in w["contenders"] if c["status"] != OK]
    assert wrong == []
    assert all(t["ratio"] is not None for t in document["targets"])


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


def test_target_and_table_give_one_ratio_for_one_comparison():
    ours = call("ours", OURS, lambda x: x + 1, 1)
    workload = _workload(ours, peer=lambda x: sum([x, 1] * 50) // 50)
    workload.contenders.append(call("fast peer", PEER, lambda x: x + 1, 1))
    workload.targets = [Target("t", "ours", ("peer", "fast peer"), 100.0)]
    measure(workload, rounds=3, sample_time=1e-4)
    target = workload.targets[0]
    assert target.against == workload.best_peer == "fast peer"
    assert target.ratio == workload.ratios["ours"]


@pytest.fixture
def collector_off():
    """The collector switched off, as a caller may have it, and given back as it was."""
    was = gc.isenabled()
    gc.disable()
    yield
    if was:
        gc.enable()


@pytest.mark.parametrize("switched_off", [False, True])
def test_timer_leaves_the_collector_as_the_caller_has_it(request, switched_off):
    if switched_off:
        request.getfixturevalue("collector_off")
    seen = []
    workload = _workload(call("ours", OURS, lambda x: seen.append(gc.isenabled()) or x + 1, 1))
    measure(workload, rounds=2, sample_time=1e-4)
    assert workload.contender("ours").timed
    assert set(seen) == {not switched_off}
    assert gc.isenabled() is not switched_off
    assert collector_state() == ("off" if switched_off else "on")


def _cycles():
    """Garbage only the collector frees: a page of objects that refer to each other."""
    page = [[] for _ in range(200)]
    for a, b in zip(page, page[1:] + page[:1]):
        a.append(b)


def test_collections_fall_inside_the_timed_calls():
    """timeit switched the collector off: the collections that a call's garbage triggers were
    never part of its figure. Now they run inside the loop that times the call."""
    if not gc.isenabled():
        pytest.skip("the collector is off in this interpreter")
    inside = []
    timing = [False]

    def note(phase, info):
        if phase == "start":
            inside.append(timing[0])

    def timed():
        timing[0] = True
        _cycles()
        timing[0] = False

    gc.callbacks.append(note)
    try:
        with young_threshold_decides():
            Timer("_f()", {"_f": timed}).time(200)
    finally:
        gc.callbacks.remove(note)
    assert True in inside


def test_timer_runs_every_line_of_an_unrolled_statement():
    count = []
    contender = call("ours", OURS, count.append, 1, unroll=3)
    _timer(contender).time(5)
    assert len(count) == 15


def test_results_file_redraws_the_scaling_chart(tmp_path):
    """A sweep's place survives the results file, so its table and chart can be made again."""
    workloads = []
    for size in (1, 10):
        workload = _workload(call("ours", OURS, lambda x: x + 1, 1))
        workload.name = f"size {size}"
        workload.scale = Scale("panel", "variant", size, size, "field", "ours", "peer")
        measure(workload, rounds=2, sample_time=1e-4)
        workloads.append(workload)
    path = tmp_path / "results.json"
    report.write_json(path, workloads, {}, [])
    again = report.read_json(path)
    assert [w.scale for w in again] == [w.scale for w in workloads]
    out = io.StringIO()
    report.scaling_table(again, out)
    assert "panel: per field, ours ours, peer peer" in out.getvalue()
    assert "largest size / smallest, per item: ours (variant)" in out.getvalue()
    if CHART_MISSING:
        pytest.skip(f"matplotlib does not draw on {RELEASE}: {CHART_MISSING}")
    assert report.write_scaling_chart(tmp_path / "s.png", again)
    assert (tmp_path / "s.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Only sweeps: the ratio chart has nothing to draw and says so.
    assert report.write_chart(tmp_path / "r.png", again) is False


def test_scaling_group_checks_every_contender_of_every_size(tmp_path):
    """Each size of each sweep: every contender, ours included, gives the checked answer, every
    target has its ratio, and the cost per item is printed and drawn."""
    skip_without_peers()
    proc = _bench(tmp_path, "--only", "scaling")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "== scaling: cost per item as the size grows" in proc.stdout
    assert "in this run the collector was on" in proc.stdout
    document = json.loads(next(tmp_path.glob("bench-*.json")).read_text())
    assert document["settings"]["collector"] == "on"
    workloads = document["workloads"]
    assert {w["group"] for w in workloads} == SCALING_GROUPS
    assert all(w["scale"] is not None for w in workloads)
    wrong = [(w["name"], c["name"], c["status"], c["note"])
             for w in workloads for c in w["contenders"] if c["status"] != OK]
    assert wrong == []
    assert all(t["ratio"] is not None for t in document["targets"])
    memory = next(w for w in workloads if w["group"] == "scaling: memory")
    assert all(c["median"] > 0 for c in memory["contenders"])
    charts = list(tmp_path.glob("scaling-*.png"))
    if CHART_MISSING:
        assert charts == [] and "scaling: chart not written (" in proc.stdout
    else:
        assert len(charts) == 1 and charts[0].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_sample_times_at_least_min_calls():
    calls = []
    workload = _workload(call("ours", OURS, lambda x: calls.append(x) or x + 1, 1))
    workload.min_calls = 40
    measure(workload, rounds=1, sample_time=1e-9)
    # The check, the calibration's one call, then the warm-up round and one timed round.
    assert len(calls) >= 1 + 1 + 2 * 40


def test_prepared_workload_is_built_when_measured_and_dropped_after():
    built = []

    def prepare():
        built.append(True)
        workload = _workload(call("ours", OURS, lambda x: x + 1, 1))
        return workload.contenders, workload.verify

    workload = Workload("g", "w", [], None, [Target("t", "ours", ("peer",), 100.0)],
                        prepare=prepare)
    assert built == []
    measure(workload, rounds=1, sample_time=1e-4)
    assert built == [True]
    assert workload.targets[0].verdict == "PASS"
    assert all(c.timed and c.env == {} and c.produce is None for c in workload.contenders)


@pytest.mark.parametrize("verified, status", [(True, WRONG), (False, OK)])
def test_a_reference_beside_the_peers_has_its_answer_checked(verified, status):
    """A reference that does a peer's work with a rule left out is checked like the peer; a
    yardstick (the copy-only floor) is not."""
    reference = call("ruleless", REFERENCE, lambda x: x, 1)
    if verified:
        beside(reference)
    workload = _workload(call("ours", OURS, lambda x: x + 1, 1))
    workload.contenders.append(reference)
    measure(workload, rounds=1, sample_time=1e-4)
    assert (reference.role, reference.status) == (REFERENCE, status)
    assert workload.best_peer == "peer"


THREAD_ENTRIES = ["loads", "dumps", "FieldPlan.execute", "FieldPlan.execute_json", "RowPlan.execute_tuples",
                  "Encoder.dumps", "FieldPlan.execute/plain", "FieldPlan.execute_json/plain",
                  "RowPlan.execute_tuples/plain", "Encoder.dumps/plain"]
THREAD_FLOORS = ["CPython:Decimal(text)", "CPython:create_decimal", "CPython:str(Decimal)", "CPython:UUID(text)",
                 "CPython:UUID._from_int", "CPython:enum member", "CPython:date.fromisoformat",
                 "CPython:Pattern.search", "CPython:Book()", "CPython:instance __dict__",
                 "CPython:Related(...)"]


def test_threads_group_reports_every_entry_at_every_thread_count_and_against_a_gil_build(tmp_path):
    """The threads group alone: every entry, ours then CPython's floors under its own heading, at
    1, 2, 4 and 8 threads with its speed-up, and the one-thread comparison through the child
    protocol, here with this interpreter and its own package standing in for the GIL build."""
    import dravik
    stage = str(Path(dravik.__file__).resolve().parents[1])
    proc = _bench(tmp_path, "--only", "threads", "--gil-python", sys.executable, "--gil-stage", stage)
    assert proc.returncode == 0, proc.stderr
    document = json.loads(next(tmp_path.glob("bench-*.json")).read_text())
    entries = document["threads"]
    assert [e["name"] for e in entries] == THREAD_ENTRIES + THREAD_FLOORS
    assert [e["cpython"] for e in entries] == [False] * len(THREAD_ENTRIES) + [True] * len(THREAD_FLOORS)
    for entry in entries:
        assert entry["missing"] is None
        assert all(len(rates) == 1 and rates[0] > 0 for rates in entry["calls_per_second"].values())
        assert set(entry["speedup"]) == {"2", "4", "8"} and all(entry["speedup"].values())
        assert len(entry["gil_build_calls_per_second"]) == 1 and entry["vs_gil_build"] > 0
    assert f"one thread set against {sys.version.split()[0]}" in proc.stdout
    assert f"dravik={stage}" in proc.stdout
    table = proc.stdout[proc.stdout.index("threads (calls per second"):].splitlines()
    assert "x8" in table[1] and "1 thr vs GIL" in table[1]
    heading = 2 + len(THREAD_ENTRIES)
    assert [line.split()[0] for line in table[2:heading]] == THREAD_ENTRIES
    assert table[heading].startswith("-- CPython's own operations")
    floors = table[heading + 1:heading + 1 + len(THREAD_FLOORS)]
    # A floor's one-thread cost without the GIL is CPython's, never flagged against our target.
    assert [line[:28].rstrip() for line in floors] == THREAD_FLOORS
    assert not any("target" in line for line in floors)
