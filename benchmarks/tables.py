"""`python -m benchmarks.tables RESULTS.json`: the request tables of docs/performance.md.

Reads a results file of `./dev bench` and prints the request-size and request tables as
Markdown, with every ratio computed as the run computed it (median of per-round ratios).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

from .harness import per_round_median

SIZE_PEERS = (("orjson", ("orjson",)),
              ("msgspec", ("msgspec.json functions", "msgspec Decoder/Encoder")))


def _ratio(workload: dict[str, Any], ours: str, refs: tuple[str, ...]) -> str:
    by_name = {c["name"]: c for c in workload["contenders"]}
    timed = [by_name[r] for r in refs if r in by_name and by_name[r]["samples"]]
    mine = by_name.get(ours)
    if not timed or len(timed) != len(refs) or not mine or not mine["samples"]:
        return "-"
    ref = min(timed, key=lambda c: c["median"])
    value = per_round_median(mine["samples"], ref["samples"])
    return "-" if value is None else f"{value:.2f}×"


def _time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def request_size(workloads: list[dict[str, Any]]) -> list[str]:
    loads = {w["name"]: w for w in workloads if w["group"] == "request-size loads"}
    dumps = {w["name"]: w for w in workloads if w["group"] == "request-size dumps"}
    lines = ["Medians, and ratios of ours to the peer: lower is better.\n",
             "| Document | loads | loads / orjson | loads / msgspec | dumps | dumps / orjson "
             "| dumps / msgspec |", "|---|---:|---:|---:|---:|---:|---:|"]
    for name, load in loads.items():
        dump = dumps.get(name, {"contenders": []})
        ours = "dravik._json"
        load_time = next((c["median"] for c in load["contenders"] if c["name"] == ours), None)
        dump_time = next((c["median"] for c in dump["contenders"] if c["name"] == ours), None)
        cells = [_time(load_time)] + [_ratio(load, ours, refs) for _, refs in SIZE_PEERS]
        cells += [_time(dump_time)] + [_ratio(dump, ours, refs) for _, refs in SIZE_PEERS]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def request(workloads: list[dict[str, Any]]) -> list[str]:
    """One table per request workload: every contender's median and its ratio to the best peer
    (starred), the numbers of the bench's own table."""
    lines = ["Medians, and ratios to the best peer (starred), ours in bold: lower is better."]
    for workload in workloads:
        if not workload["group"].startswith("request: "):
            continue
        step = workload["group"].removeprefix("request: ")
        lines += [f"\n**{step}: {workload['name']}**\n", "| Contender | Median | vs best peer |",
                  "|---|---:|---:|"]
        for c in workload["contenders"]:
            name = f"**{c['name']}**" if c["role"] == "ours" else c["name"]
            star = " *" if c["name"] == workload["best_peer"] else ""
            ratio = c["ratio_to_best_peer"]
            lines.append(f"| {name} | {_time(c['median'])} | "
                         f"{'-' if ratio is None else f'{ratio:.2f}×'}{star} |")
    return lines


def targets(document: dict[str, Any], prefix: tuple[str, ...]) -> list[str]:
    lines = ["Ratios of ours to the peer: lower is better.\n", "| Target | Ratio | Met |", "|---|---:|---|"]
    for t in document["targets"]:
        if t["label"].startswith(prefix):
            ratio = "-" if t["ratio"] is None else f"{t['ratio']:.2f}×"
            against = f" (to {t['against']})" if len(t["refs"]) > 1 and t["against"] else ""
            lines.append(f"| {t['label']}{against} | {ratio} | "
                         f"{'yes' if t['verdict'] == 'PASS' else 'no'} |")
    return lines


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    document = json.loads(Path(argv[0]).read_text())
    workloads = document["workloads"]
    print("\n".join(request_size(workloads)))
    print()
    print("\n".join(targets(document, ("loads ", "dumps "))))
    print("\n".join(request(workloads)))
    print()
    print("\n".join(targets(document, ("incoming", "rows", "hydration", "outgoing", "whole"))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
