"""Results out: the table on stdout, the JSON file and the PNG chart of the ratios."""

from __future__ import annotations

import json
import math
import os
import platform
import sys
from importlib import metadata
from pathlib import Path
from typing import Any, TextIO

from .harness import MISSING, OK, OURS, REFERENCE, WRONG, Workload

DISTRIBUTIONS = ("orjson", "msgspec", "ujson", "python-rapidjson", "pydantic", "pydantic-core")


def _duration(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def _size(value: float) -> str:
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.0f} B"


def _value(workload: Workload, value: float | None) -> str:
    if value is None:
        return "-"
    return _size(value) if workload.unit == "B" else _duration(value)


def _check(contender: Any) -> str:
    if contender.status == OK:
        if contender.correct is None:
            return "n/a" if contender.role == REFERENCE or not contender.samples else "ok"
        return "ok"
    if contender.status == MISSING:
        return f"missing ({contender.note})" if contender.note else "missing"
    return f"{contender.status}: {contender.note}"


def table(workloads: list[Workload], out: TextIO = sys.stdout) -> None:
    group = None
    for workload in workloads:
        if workload.group != group:
            group = workload.group
            value_head = "peak" if workload.unit == "B" else "median"
            print(f"\n== {group} ==", file=out)
            print(f"{'workload':<26} {'contender':<26} {value_head:>10} {'vs best':>8}  check",
                  file=out)
        first = True
        for contender in workload.contenders:
            ratio = workload.ratios.get(contender.name)
            best = "*" if contender.name == workload.best_peer else " "
            print(f"{workload.name if first else '':<26} {contender.name:<26} "
                  f"{_value(workload, contender.median):>10} "
                  f"{(f'{ratio:.2f}x' if ratio is not None else '-'):>8}{best} {_check(contender)}",
                  file=out)
            first = False
    targets = [t for w in workloads for t in w.targets]
    if targets:
        print("\n== targets (ratio of dravik to the named peer, same run) ==", file=out)
        width = max(len(t.label) for t in targets)
        for target in targets:
            measured = f"{target.ratio:.2f}x" if target.ratio is not None else "-"
            against = f"  (to {target.against})" if target.against and len(target.refs) > 1 else ""
            print(f"{target.label:<{width}}  {measured:>8}  <= {target.limit:g}x  "
                  f"{target.verdict}{against}", file=out)
        passed = sum(t.verdict == "PASS" for t in targets)
        missing = sum(t.verdict == MISSING for t in targets)
        print(f"{passed} of {len(targets)} targets met, {missing} not measurable yet", file=out)
    print("(* marks the best peer; ratios are medians of per-round ratios to it; a target with "
          "several peers compares with the fastest of them, the same number as the table)", file=out)


def _cpu() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine() -> dict[str, Any]:
    versions = {}
    for dist in DISTRIBUTIONS:
        try:
            versions[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            versions[dist] = None
    return {
        "python": sys.version,
        "platform": platform.platform(),
        "cpu": _cpu(),
        "cpus": os.cpu_count(),
        "libraries": versions,
    }


def _contender_json(workload: Workload, contender: Any) -> dict[str, Any]:
    return {
        "name": contender.name,
        "role": contender.role,
        "status": contender.status,
        "correct": contender.correct,
        "note": contender.note,
        "median": contender.median,
        "ratio_to_best_peer": workload.ratios.get(contender.name),
        "samples": contender.samples,
    }


def write_json(path: Path, workloads: list[Workload], settings: dict[str, Any],
               problems: list[str]) -> None:
    document = {
        "machine": machine(),
        "settings": settings,
        "problems": problems,
        "workloads": [
            {
                "group": w.group,
                "name": w.name,
                "unit": w.unit,
                "best_peer": w.best_peer,
                "contenders": [_contender_json(w, c) for c in w.contenders],
            }
            for w in workloads
        ],
        "targets": [
            {"label": t.label, "ours": t.ours, "refs": list(t.refs), "against": t.against,
             "limit": t.limit, "ratio": t.ratio, "verdict": t.verdict}
            for w in workloads for t in w.targets
        ],
    }
    path.write_text(json.dumps(document, indent=1, default=str) + "\n")


# Ratios above this are drawn to it, with their value written on top: a linear axis that held a
# 15x stdlib bar would flatten every comparison that matters.
CHART_CAP = 3.0


def write_chart(path: Path, workloads: list[Workload]) -> None:
    """One panel per group: each contender's ratio to the best peer, as a bar from zero.

    The axis is linear and the line at 1.0 is the best peer, so every bar's height is its ratio
    and bars below the line are faster than the best peer. dravik's bars are hatched and
    labelled with their ratio; a dravik contender that is not available yet is marked
    "missing" where its bar would be; bars above CHART_CAP are cut there and labelled.
    """
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups: dict[str, list[Workload]] = {}
    for workload in workloads:
        groups.setdefault(workload.group, []).append(workload)
    fig, axes = plt.subplots(len(groups), 1, figsize=(13, 3.2 * len(groups)), squeeze=False)
    for ax, (group, members) in zip(axes[:, 0], groups.items()):
        roles: dict[str, str] = {}
        for workload in members:
            for contender in workload.contenders:
                roles.setdefault(contender.name, contender.role)
        names = list(roles)
        width = 0.8 / max(1, len(names))
        shown = [r for w in members for r in w.ratios.values() if math.isfinite(r)]
        top = min(CHART_CAP, max(shown, default=1.0)) * 1.15
        for i, name in enumerate(names):
            xs, ys = [], []
            for x, workload in enumerate(members):
                contender = workload.contender(name)
                ratio = workload.ratios.get(name)
                pos = x - 0.4 + width * (i + 0.5)
                if ratio is not None and ratio > 0 and math.isfinite(ratio):
                    xs.append(pos)
                    ys.append(min(ratio, CHART_CAP))
                    wrong = contender is not None and contender.status == WRONG
                    if roles[name] == OURS or wrong or ratio > CHART_CAP:
                        label = f"{ratio:.2f}" + (" wrong" if wrong else "")
                        ax.annotate(label, (pos, min(ratio, CHART_CAP)), fontsize=6,
                                    ha="center", va="bottom",
                                    rotation=90 if roles[name] != OURS else 0)
                elif contender is not None and roles[name] == OURS:
                    ax.annotate(contender.status, (pos, 0.05), fontsize=6, ha="center",
                                va="bottom", rotation=90)
            ax.bar(xs, ys, width, label=name, hatch="//" if roles[name] == OURS else None)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_ylim(0, top)
        ax.set_xlim(-0.5, len(members) - 0.5)
        ax.set_xticks(range(len(members)))
        ax.set_xticklabels([w.name for w in members], fontsize=7, rotation=15)
        ax.set_ylabel("time / best peer" if members[0].unit == "s" else "peak / best peer")
        ax.set_title(group)
        ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_request_chart(path: Path, workloads: list[Workload], layout: dict[str, Any]) -> bool:
    """Where the time of one request goes: per stack, its steps' medians stacked, with the whole
    request as measured in one go marked next to them. False when a step was not measured."""
    def find(group: str, start: str) -> Workload | None:
        return next((w for w in workloads if w.group == group and w.name.startswith(start)), None)

    steps = [(label, find(group, start)) for label, group, start in layout["steps"]]
    whole = find(*layout["whole"])
    if whole is None or any(w is None for _, w in steps):
        return False
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = []
    for stack, names in layout["stacks"].items():
        parts = [w.contender(n) for (_, w), n in zip(steps, names)]
        if any(p is None or p.median is None for p in parts):
            continue
        measured = whole.contender(stack)
        rows.append((stack, [p.median * 1e6 for p in parts],
                     measured.median * 1e6 if measured and measured.median else None))
    if not rows:
        return False
    fig, ax = plt.subplots(figsize=(10, 0.7 * len(rows) + 1.4))
    lefts = [0.0] * len(rows)
    for i, (label, _) in enumerate(steps):
        widths = [r[1][i] for r in rows]
        ax.barh(range(len(rows)), widths, left=lefts, label=label,
                hatch=["//" if r[0] == "dravik" else None for r in rows])
        lefts = [a + b for a, b in zip(lefts, widths)]
    for y, (_, parts, measured) in enumerate(rows):
        text = f"{sum(parts):.0f} us" + (f" (whole, in one go: {measured:.0f} us)" if measured
                                           else "")
        ax.annotate(text, (sum(parts), y), xytext=(4, 0), textcoords="offset points",
                    va="center", fontsize=7)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r[0] for r in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlim(0, max(max(sum(r[1]), r[2] or 0) for r in rows) * 1.45)
    ax.set_xlabel("microseconds per request (medians of each step)")
    ax.set_title("One request: sign-up form in, page of 20 rows from sqlite3, JSON out")
    ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
