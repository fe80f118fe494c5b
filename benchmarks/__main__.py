"""`./dev bench [--quick] [FILES...]`: every workload against its peers, then table, JSON and chart."""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

from . import (calls_bench, hydration_bench, json_bench, memory_bench, report, request_bench,
               request_size_bench, scaling_bench, threads_bench, validation_bench)
from .harness import COLLECTOR, Workload, collector_state, measure

GROUPS = ("json", "request-size", "validation", "hydration", "request", "calls", "scaling",
          "memory", "threads")
RESULTS = Path(__file__).resolve().parent / "results"

# (rounds, seconds per sample, memory repeats); --quick must stay under a minute in total.
FULL = (15, 0.02, 3)
QUICK = (5, 0.004, 1)
# The threads group: (rounds, seconds each thread count runs per round).
THREADS_FULL = (3, 0.5)
THREADS_QUICK = (1, 0.1)


def parse(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="./dev bench", description=__doc__)
    parser.add_argument("files", nargs="*", metavar="FILES",
                        help="extra JSON documents for the loads, dumps and memory workloads")
    parser.add_argument("--quick", action="store_true", help="fewer, shorter rounds (< 1 min)")
    parser.add_argument("--only", action="append", choices=GROUPS, metavar="GROUP",
                        help=f"run only this group ({', '.join(GROUPS)}); repeatable")
    parser.add_argument("--corpus", action="append", metavar="NAME",
                        help="only this corpus document (by name or stem); repeatable")
    parser.add_argument("--rounds", type=int, help="timed rounds per workload")
    parser.add_argument("--sample-time", type=float, help="seconds per timed sample")
    parser.add_argument("--memory-repeats", type=int, help="fresh interpreters per memory figure")
    parser.add_argument("--out", type=Path, default=RESULTS, help="directory for JSON and PNG")
    parser.add_argument("--request-chart", type=Path, metavar="PNG",
                        help="also write the per-step chart of one request here "
                             "(docs/request.png for the performance notes)")
    parser.add_argument("--scaling-chart", type=Path, metavar="PNG",
                        help="also write the chart of cost per item against size here "
                             "(docs/scaling.png for the performance notes)")
    parser.add_argument("--gil-python", metavar="PYTHON", default=os.environ.get("DRAVIK_GIL_PYTHON"),
                        help="threads group: a GIL build of this interpreter's CPython source, "
                             "whose one-thread figures each entry's is set against "
                             "(DRAVIK_GIL_PYTHON by default)")
    parser.add_argument("--gil-stage", metavar="DIR", default=os.environ.get("DRAVIK_GIL_STAGE"),
                        help="threads group: the folder holding the dravik package built for it "
                             "(DRAVIK_GIL_STAGE by default)")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse(argv)
    rounds, sample_time, repeats = QUICK if args.quick else FULL
    rounds = args.rounds or rounds
    sample_time = args.sample_time or sample_time
    repeats = args.memory_repeats or repeats
    groups = set(args.only or GROUPS)
    started = time.perf_counter()

    problems: list[str] = []
    missing_files = [f for f in args.files if not Path(f).is_file()]
    for name in missing_files:
        problems.append(f"{name}: no such file")
    files = [f for f in args.files if f not in missing_files]
    loaded: list = []
    if groups & {"json", "memory"}:
        loaded, skipped = json_bench.load(json_bench.documents(args.corpus, files))
        problems += skipped
        if not loaded:
            problems.append(f"json and memory groups skipped: no JSON documents found (the "
                            f"corpora are read from {report.host_path(json_bench.CORPORA)}, next to the checkout)")
    documents = [(name, path) for name, path, _, _ in loaded]

    timed: list[Workload] = []
    if "json" in groups:
        timed += json_bench.workloads(loaded)
    if "request-size" in groups:
        timed += request_size_bench.workloads()
    if "validation" in groups:
        timed += validation_bench.workloads()
    if "hydration" in groups:
        timed += hydration_bench.workloads()
    if "request" in groups:
        timed += request_bench.workloads()
    if "calls" in groups:
        timed += calls_bench.workloads()
    scaling: list[Workload] = []
    if "scaling" in groups:
        scaling = scaling_bench.workloads()
        timed += scaling

    for index, workload in enumerate(timed):
        print(f"[{index + 1}/{len(timed)}] {workload.group}: {workload.name}", file=sys.stderr,
              flush=True)
        measure(workload, rounds, sample_time, seed=index)

    results = list(timed)
    if scaling:
        print("scaling: peak memory per row (tracemalloc)", file=sys.stderr, flush=True)
        results += scaling_bench.memory_workloads(scaling, repeats)
    if "memory" in groups and documents:
        # The quick run measures only the largest document; the full run measures them all.
        chosen = documents if not args.quick else [max(documents, key=lambda d: d[1].stat().st_size)]
        print(f"memory: {len(chosen)} document(s), fresh interpreter per figure", file=sys.stderr,
              flush=True)
        results += memory_bench.workloads(chosen, repeats)

    threads: list = []
    if "threads" in groups:
        thread_rounds, thread_seconds = THREADS_QUICK if args.quick else THREADS_FULL
        threads, notes = threads_bench.measure(args.rounds or thread_rounds, thread_seconds,
                                               args.gil_python, args.gil_stage)
        problems += notes

    elapsed = time.perf_counter() - started
    if results or not threads:
        report.table(results)
    report.scaling_table(results)
    threads_bench.table(threads)
    for problem in problems:
        print(f"note: {problem}")

    args.out.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    json_path = args.out / f"bench-{stamp}.json"
    png_path = args.out / f"bench-{stamp}.png"
    settings = {"quick": args.quick, "rounds": rounds, "sample_time": sample_time,
                "memory_repeats": repeats, "groups": sorted(groups), "files": files,
                "seconds": round(elapsed, 1), "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
                "collector": collector_state(), "timing": COLLECTOR}
    report.write_json(json_path, results, settings, problems,
                      threads=threads_bench.as_json(threads) if threads else None)
    print(f"\nresults: {report.host_path(json_path)}")
    if not results:
        print("chart:   not written (no timed workloads ran)")
    else:
        try:
            if report.write_chart(png_path, results):
                print(f"chart:   {report.host_path(png_path)}")
            else:
                print("chart:   not written (only the sweeps ran: their chart is below)")
        except ImportError as exc:  # matplotlib is optional for the figures themselves
            print(f"chart:   not written ({exc})")
    scaling_png = png_path.with_name(f"scaling-{stamp}.png")
    for path in filter(None, (scaling_png if scaling else None, args.scaling_chart)):
        try:
            if report.write_scaling_chart(path, results):
                print(f"scaling: {report.host_path(path)}")
            else:
                print("scaling: chart not written (the scaling group did not run)")
        except ImportError as exc:
            print(f"scaling: chart not written ({exc})")
    if args.request_chart:
        try:
            if report.write_request_chart(args.request_chart, results,
                                          request_bench.STEP_WORKLOADS):
                print(f"request: {report.host_path(args.request_chart)}")
            else:
                print("request: chart not written (the request group did not run in full)")
        except ImportError as exc:
            print(f"request: chart not written ({exc})")
    print(f"took {elapsed:.1f} s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\nbench: interrupted; no results written", file=sys.stderr)
        sys.exit(130)
