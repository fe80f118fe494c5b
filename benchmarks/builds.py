"""Builds of ours compared on the same workloads, each in short-lived interpreters that alternate.

    python3 -P -m benchmarks.builds base=build-base/stage lto=build-lto/stage [OPTIONS]

A build is a folder that holds a `dravik` package (a staged build, -DDRAVIK_STAGE_IN_BUILD=ON).
Every round runs each build once, in a fresh interpreter and a fresh order, and times our
contender of every workload there; each figure is the median over rounds of the ratio of a build's
time to the first build's time in the same round, so the drift of a shared machine between rounds
cancels. Naming the first folder twice (`again=build-base/stage`) measures the noise band of the
method itself. Lower is better: a ratio below 1 means the build is faster than the first one.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

from .harness import OK, OURS, Contender, Workload, _calibrate, _timer, check

GROUPS = ("json", "request-size", "validation", "hydration", "request", "calls", "scaling")
# The size sweeps (48 rows) run when named: `--only scaling`.
DEFAULT_GROUPS = GROUPS[:-1]
CHECKOUT = Path(__file__).resolve().parents[1]


# The module of each group, imported only when its group runs: the peers some of them import
# (SQLAlchemy, pydantic) take long to load under callgrind.
MODULES = {"json": "json_bench", "request-size": "request_size_bench",
           "validation": "validation_bench", "hydration": "hydration_bench",
           "request": "request_bench", "calls": "calls_bench", "scaling": "scaling_bench"}


def workloads(groups: list[str]) -> list[Workload]:
    found: list[Workload] = []
    for group in GROUPS:
        if group not in groups:
            continue
        module = importlib.import_module(f"benchmarks.{MODULES[group]}")
        if group == "json":
            loaded, _ = module.load(module.documents(None, []))
            found += module.workloads(loaded)
        else:
            found += module.workloads()
    for workload in found:
        workload.prepared()
    return found


def ours(found: list[Workload]) -> list[tuple[str, Workload, Contender]]:
    """(row name, workload, contender) of each of our contenders, in a fixed order."""
    return [(f"{w.group}: {w.name} [{c.name}]", w, c)
            for w in found for c in w.contenders if c.role == OURS]


def worker(args: argparse.Namespace) -> int:
    """One interpreter's share of a round: prints {row: seconds per call} and the build's path."""
    import dravik  # the build under test: PYTHONPATH names its folder first

    rows = [r for r in ours(workloads(args.groups)) if not args.rows or r[0] in args.rows]
    numbers: dict[str, int] = json.loads(args.numbers.read_text()) if args.numbers else {}
    times: dict[str, float] = {}
    status: dict[str, str] = {}
    unroll = {row: contender.unroll for row, _, contender in rows}
    for row, workload, contender in rows:
        if args.check or not numbers:
            check(workload, contender)
            status[row] = contender.status
            if contender.status != OK:
                continue
        timer = _timer(contender)
        number = numbers.get(row) or max(workload.min_calls, _calibrate(timer, args.sample_time))
        numbers[row] = number
        gc.collect()
        if not args.no_warmup:
            timer.time(max(1, number // 4))
        samples = [timer.time(number) for _ in range(args.repeats)]
        times[row] = statistics.median(samples) / (number * contender.unroll)
    json.dump({"package": str(Path(dravik.__file__).parent), "times": times, "status": status,
               "numbers": numbers, "unroll": unroll}, sys.stdout)
    return 0


def run_worker(stage: Path, args: argparse.Namespace, extra: list[str]) -> dict[str, Any]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(stage), str(CHECKOUT)]))
    command = [sys.executable, "-P", "-m", "benchmarks.builds", "--worker",
               "--sample-time", str(args.sample_time), "--repeats", str(args.repeats),
               *[a for g in args.groups for a in ("--only", g)], *extra]
    proc = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        sys.exit(f"builds: the run of {stage} failed:\n{proc.stderr[-3000:]}")
    result = json.loads(proc.stdout)
    expected = (stage / "dravik").resolve()
    if Path(result["package"]).resolve() != expected:
        sys.exit(f"builds: {stage} imported dravik from {result['package']}, not {expected}")
    return result


# Loop counts of the two callgrind runs of a row: their difference in instructions, divided by the
# difference in calls, is the cost of one call without the interpreter's start and the set-up.
CALLGRIND_LOOPS = (10, 60)


def group_of(row: str) -> str:
    """The group (as --only names it) that a row of the table belongs to."""
    for group, prefix in (("request-size", "request-size "), ("request", "request: "),
                          ("json", "json "), ("validation", "validation: "),
                          ("hydration", "hydration: "), ("calls", "calls: ")):
        if row.startswith(prefix):
            return group
    raise SystemExit(f"builds: no workload is named {row!r}")


def count_instructions(builds: dict[str, Path], args: argparse.Namespace) -> int:
    """Prints the instructions per call of each requested row in each build."""
    import re

    print(f"{'instructions per call (callgrind)':<72}" + "".join(f" {n:>12}" for n in builds))
    with tempfile.TemporaryDirectory() as scratch:
        for row in args.callgrind:
            line = f"{row[:72]:<72}"
            for stage in builds.values():
                totals = []
                for loops in CALLGRIND_LOOPS:
                    numbers = Path(scratch, "numbers.json")
                    numbers.write_text(json.dumps({row: loops}))
                    # A fixed hash seed makes both runs lay out their dicts and sets alike, so
                    # that their difference holds the calls alone.
                    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(stage), str(CHECKOUT)]),
                               PYTHONHASHSEED="0")
                    proc = subprocess.run(
                        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={scratch}/out",
                         sys.executable, "-P", "-m", "benchmarks.builds", "--worker",
                         "--numbers", str(numbers), "--row", row, "--repeats", "1", "--no-warmup",
                         "--only", group_of(row)],
                        env=env, capture_output=True, text=True, check=False)
                    found = re.search(r"Collected : (\d+)", proc.stderr)
                    result = json.loads(proc.stdout) if proc.returncode == 0 else {}
                    if not found or row not in result.get("times", ()):
                        sys.exit(f"builds: callgrind run of {row!r} in {stage} failed:\n"
                                 f"{proc.stderr[-2000:]}")
                    totals.append(int(found.group(1)))
                calls = (CALLGRIND_LOOPS[1] - CALLGRIND_LOOPS[0]) * result["unroll"][row]
                line += f" {(totals[1] - totals[0]) / calls:>12,.0f}"
            print(line, flush=True)
    return 0


def quartiles(values: list[float]) -> tuple[float, float]:
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -P -m benchmarks.builds", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*", metavar="NAME=FOLDER",
                        help="staged builds; the first is the one the others are divided by")
    parser.add_argument("--only", dest="groups", action="append", choices=GROUPS,
                        metavar="GROUP", help=f"only this group ({', '.join(GROUPS)}; all but scaling "
                             f"by default); repeatable")
    parser.add_argument("--rounds", type=int, default=20, help="rounds (one run of each build)")
    parser.add_argument("--sample-time", type=float, default=0.01,
                        help="seconds per timed sample of one workload")
    parser.add_argument("--repeats", type=int, default=3,
                        help="samples per workload in one run; their median is the run's figure")
    parser.add_argument("--out", type=Path, help="write every per-round time here (JSON)")
    parser.add_argument("--callgrind", metavar="ROW", action="append",
                        help="instead of timing, count instructions per call of this row (its "
                             "name as the table shows it) under callgrind; repeatable")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--numbers", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--row", dest="rows", action="append", help=argparse.SUPPRESS)
    parser.add_argument("--no-warmup", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.groups = args.groups or list(DEFAULT_GROUPS)
    if args.worker:
        return worker(args)

    builds: dict[str, Path] = {}
    for named_folder in args.builds:
        name, sep, folder = named_folder.partition("=")
        if not sep or not name or name in builds:
            parser.error(f"give each build as a distinct NAME=FOLDER, not {named_folder!r}")
        if not (Path(folder) / "dravik").is_dir():
            parser.error(f"{folder} holds no dravik package (stage a build there)")
        builds[name] = Path(folder).resolve()
    if len(builds) < 2:
        parser.error("give at least two builds")
    names = list(builds)
    base = names[0]
    if args.callgrind:
        return count_instructions(builds, args)
    started = time.perf_counter()

    # Loop counts come from the first build and are the same for all, so every interpreter does
    # the same work; the first run of each build also checks its answers.
    first = run_worker(builds[base], args, ["--check"])
    scratch = tempfile.TemporaryDirectory()
    numbers_file = Path(scratch.name, "numbers.json")
    numbers_file.write_text(json.dumps(first["numbers"]))
    rows = list(first["numbers"])
    wrong = {}
    for name in names[1:]:
        result = run_worker(builds[name], args, ["--check", "--numbers", str(numbers_file)])
        wrong.update({f"{name}: {row}": s for row, s in result["status"].items() if s != OK})
    wrong.update({f"{base}: {row}": s for row, s in first["status"].items() if s != OK})
    if wrong:
        sys.exit("builds: wrong answers: " + ", ".join(f"{k} ({v})" for k, v in wrong.items()))

    times: dict[str, list[dict[str, float]]] = {name: [] for name in names}
    shuffle = random.Random(0)
    for round_no in range(args.rounds):
        order = list(names)
        shuffle.shuffle(order)
        for name in order:
            times[name].append(run_worker(builds[name], args, ["--numbers", str(numbers_file)])["times"])
        print(f"round {round_no + 1}/{args.rounds} ({time.perf_counter() - started:.0f} s)",
              file=sys.stderr, flush=True)

    ratios = {name: {row: [t[row] / b[row] for t, b in zip(times[name], times[base])]
                     for row in rows} for name in names[1:]}
    header = f"{'workload (ours)':<72} {base:>10}" + "".join(f" {n:>20}" for n in names[1:])
    print(header)
    for row in rows:
        line = f"{row[:72]:<72} {fmt_time(statistics.median(t[row] for t in times[base])):>10}"
        for name in names[1:]:
            values = ratios[name][row]
            low, high = quartiles(values)
            line += f" {statistics.median(values):>7.3f} [{low:.2f}-{high:.2f}]"
        print(line)
    print()
    for name in names[1:]:
        medians = [statistics.median(ratios[name][row]) for row in rows]
        geomean = math.exp(statistics.fmean(math.log(m) for m in medians))
        print(f"{name}: geometric mean {geomean:.3f} of {base}; rows from {min(medians):.3f} "
              f"to {max(medians):.3f}")
    print(f"took {time.perf_counter() - started:.0f} s")
    if args.out:
        args.out.write_text(json.dumps({
            "builds": {n: str(p) for n, p in builds.items()}, "rounds": args.rounds,
            "sample_time": args.sample_time, "repeats": args.repeats, "groups": args.groups,
            "numbers": first["numbers"], "times": times}, indent=1))
        print(f"results: {args.out}")
    return 0


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


if __name__ == "__main__":
    sys.exit(main())
