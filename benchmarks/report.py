"""Results out: the table on stdout, the JSON file and the PNG chart of the ratios.

`python -m benchmarks.report RESULTS.json [--chart PNG] [--request-chart PNG] [--scaling-chart PNG]`
draws the charts again from a results file of `./dev bench`, for instance after a change of their layout.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import platform
import sys
from importlib import metadata
from pathlib import Path
from typing import Any, TextIO

from .harness import (COLLECTOR, MISSING, OK, OURS, PEER, REFERENCE, WRONG, Contender, Scale,
                      Workload, collector_state, ratio)

# ./dev may show the checkout inside its toolchain root under another path than the host's (one
# whose characters build tools mishandle); paths printed for the reader are the host's.
CHECKOUT = Path(__file__).resolve().parents[1]
HOST_CHECKOUT = Path(os.environ.get("DRAVIK_HOST_CHECKOUT") or CHECKOUT)


def host_path(path: Path | str) -> Path:
    """path as the host names it: below the checkout, or below the shared data next to it."""
    path = Path(path)
    for inside, host in ((CHECKOUT, HOST_CHECKOUT),
                         (CHECKOUT.parent / "shared", HOST_CHECKOUT.parent / "shared")):
        if path.is_relative_to(inside):
            return host / path.relative_to(inside)
    return path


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


def best(workload: Workload) -> str | None:
    """The fastest contender with a right answer, ours or a peer (references are yardsticks and
    never the best): the one every "vs best" figure divides by."""
    candidates = [c for c in workload.contenders
                  if c.role in (OURS, PEER) and c.timed and c.status == OK]
    return min(candidates, key=lambda c: c.median).name if candidates else None


def vs_best(workload: Workload) -> dict[str, float]:
    """Each timed contender's median of per-round ratios to the best; the best itself is 1."""
    fastest = best(workload)
    if fastest is None:
        return {}
    ratios = {}
    for contender in workload.contenders:
        if contender.timed:
            value = ratio(workload, contender.name, (fastest,))
            if value is not None:
                ratios[contender.name] = value
    return ratios


LOWER_IS_BETTER = ("times are medians, memory figures peaks; \"vs best\" is the ratio to the fastest "
                   "contender with a right answer, ours included (marked *): lower is better")


def table(workloads: list[Workload], out: TextIO = sys.stdout) -> None:
    groups: dict[str, list[Workload]] = {}
    for workload in workloads:
        # The sweeps get their own table (scaling_table), of cost per item.
        if workload.scale is None:
            groups.setdefault(workload.group, []).append(workload)
    print(f"({LOWER_IS_BETTER})", file=out)
    print(f"(timed with {COLLECTOR}; in this run the collector was {collector_state()})", file=out)
    for group, members in groups.items():
        # Columns as wide as this group's longest entries, so every row lines up.
        names = [f"{c.name} (ours)" if c.role == OURS else c.name
                 for w in members for c in w.contenders]
        name_width = max(len("workload"), *(len(w.name) for w in members))
        contender_width = max(len("contender"), *map(len, names))
        value_head = "peak" if members[0].unit == "B" else "median"
        print(f"\n== {group} == (lower is better)", file=out)
        print(f"{'workload':<{name_width}}  {'contender':<{contender_width}}  {value_head:>10}  "
              f"{'vs best':>8}   check", file=out)
        for workload in members:
            ratios = vs_best(workload)
            fastest = best(workload)
            for index, contender in enumerate(workload.contenders):
                value = ratios.get(contender.name)
                mark = "*" if contender.name == fastest else " "
                name = f"{contender.name} (ours)" if contender.role == OURS else contender.name
                print(f"{workload.name if index == 0 else '':<{name_width}}  "
                      f"{name:<{contender_width}}  {_value(workload, contender.median):>10}  "
                      f"{(f'{value:.2f}x' if value is not None else '-'):>8}{mark}  "
                      f"{_check(contender)}", file=out)
    targets = [t for w in workloads for t in w.targets]
    if targets:
        print("\n== targets (ratio of dravik to the named peer, same run; lower is better) ==",
              file=out)
        width = max(len(t.label) for t in targets)
        limit_width = max(len(f"{t.limit:g}") for t in targets)
        for target in targets:
            measured = f"{target.ratio:.2f}x" if target.ratio is not None else "-"
            against = f"  (to {target.against})" if target.against and len(target.refs) > 1 else ""
            print(f"{target.label:<{width}}  {measured:>8}  <= {f'{target.limit:g}x':<{limit_width + 1}}  "
                  f"{target.verdict:<7}{against}".rstrip(), file=out)
        passed = sum(t.verdict == "PASS" for t in targets)
        missing = sum(t.verdict == MISSING for t in targets)
        print(f"{passed} of {len(targets)} targets met, {missing} not measurable yet", file=out)
    print("(ratios are medians of per-round ratios, so one may read a little under 1.00x next to "
          "the fastest by median; a target with several peers compares with the fastest of them, "
          "the number its line shows)", file=out)


def _per_item(workload: Workload, name: str) -> float | None:
    contender = workload.contender(name)
    if contender is None or contender.median is None or contender.status != OK:
        return None
    return contender.median / workload.scale.items


def _item_value(workload: Workload, value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:.0f} B" if workload.unit == "B" else _duration(value)


def sweeps(workloads: list[Workload]) -> dict[str, list[Workload]]:
    """The workloads of the size sweeps by panel, in the order they ran."""
    panels: dict[str, list[Workload]] = {}
    for workload in workloads:
        if workload.scale is not None:
            panels.setdefault(workload.scale.panel, []).append(workload)
    return panels


def flatness(members: list[Workload]) -> dict[str, float]:
    """Per variant and contender of a sweep: cost per item at its largest size over that at its
    smallest (1.00 is flat)."""
    found: dict[str, float] = {}
    variants: dict[str, list[Workload]] = {}
    for workload in members:
        variants.setdefault(workload.scale.variant, []).append(workload)
    for variant, runs in variants.items():
        runs = sorted(runs, key=lambda w: w.scale.size)
        if len(runs) < 2:
            continue
        for name in (runs[0].scale.ours, runs[0].scale.peer):
            small, large = _per_item(runs[0], name), _per_item(runs[-1], name)
            if small and large:
                found[f"{name}{f' ({variant})' if variant else ''}"] = large / small
    return found


def scaling_table(workloads: list[Workload], out: TextIO = sys.stdout) -> None:
    """Per sweep: each size's cost per item, ours and the peer's, and their ratio (the median of
    per-round ratios of the same run); then how much the cost per item grows over the sweep."""
    panels = sweeps(workloads)
    if not panels:
        return
    print(f"\n== scaling: cost per item as the size grows (lower is better; ratio ours/peer, "
          f"same rounds) ==", file=out)
    for panel, members in panels.items():
        first = members[0].scale
        print(f"\n{panel}: per {first.item}, ours {first.ours}, peer {first.peer}"
              + (f"\n  ({first.note})" if first.note else ""), file=out)
        print(f"  {'variant':<18} {'size':>6}  {'ours':>10}  {'peer':>10}  {'ours/peer':>9}  "
              f"others", file=out)
        for workload in members:
            sc = workload.scale
            value = ratio(workload, sc.ours, (sc.peer,))
            others = []
            for contender in workload.contenders:
                if contender.name in (sc.ours, sc.peer):
                    continue
                per = _per_item(workload, contender.name)
                versus = ratio(workload, contender.name, (sc.peer,))
                others.append(f"{contender.name} {_item_value(workload, per)}"
                              + (f" ({versus:.2f}x)" if versus is not None else ""))
            problems = [f"{c.name}: {_check(c)}" for c in workload.contenders
                        if c.status != OK]
            print(f"  {sc.variant:<18} {sc.size:>6}  {_item_value(workload, _per_item(workload, sc.ours)):>10}  "
                  f"{_item_value(workload, _per_item(workload, sc.peer)):>10}  "
                  f"{(f'{value:.2f}x' if value is not None else '-'):>9}  "
                  f"{'; '.join(others + problems)}".rstrip(), file=out)
        grown = flatness(members)
        if grown:
            print("  largest size / smallest, per item: "
                  + ", ".join(f"{name} {value:.2f}x" for name, value in grown.items()), file=out)


def write_scaling_chart(path: Path, workloads: list[Workload]) -> bool:
    """One panel per sweep: cost per item against size (a log axis), ours solid and hatched
    markers, the peers dashed; one curve per contender and variant. False when nothing to draw."""
    panels = {p: m for p, m in sweeps(workloads).items() if m[0].unit == "s"}
    if not panels:
        return False
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    columns = 3 if len(panels) > 2 else len(panels)
    rows = -(-len(panels) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5.4 * columns, 3.9 * rows), squeeze=False)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, (panel, members) in zip(axes.flat, panels.items()):
        curves: dict[tuple[str, str], list[tuple[int, float]]] = {}
        roles: dict[tuple[str, str], str] = {}
        for workload in members:
            sc = workload.scale
            for contender in workload.contenders:
                per = _per_item(workload, contender.name)
                if per is None:
                    continue
                # A peer that each variant times alike is drawn once, from the first variant.
                variant = sc.variant
                if sc.peer_shared and contender.name == sc.peer:
                    if variant != members[0].scale.variant:
                        continue
                    variant = ""
                key = (contender.name, variant)
                curves.setdefault(key, []).append((sc.size, per * 1e9))
                roles[key] = contender.role
        for i, (key, points) in enumerate(curves.items()):
            points.sort()
            name, variant = key
            ours = roles[key] == OURS
            label = name + (f" ({variant})" if variant else "")
            ax.plot([p[0] for p in points], [p[1] for p in points],
                    marker="o" if ours else "s", markersize=4, linewidth=2.0 if ours else 1.2,
                    linestyle="-" if ours else ("--" if roles[key] == PEER else ":"),
                    color=colours[i % len(colours)], label=label + (" (ours)" if ours else ""))
        first = members[0].scale
        ax.set_xscale("log")
        sizes = sorted({m.scale.size for m in members})
        ax.set_xticks(sizes)
        ax.set_xticklabels([str(v) for v in sizes], fontsize=7)
        ax.minorticks_off()
        ax.set_ylim(bottom=0)
        ax.set_xlabel({"field": "fields", "line": "lines", "attribute": "instances",
                       "cell": "columns", "row": "rows"}.get(first.item, "size"), fontsize=8)
        ax.set_ylabel(f"ns per {first.item} (lower is better)", fontsize=8)
        ax.set_title(panel, fontsize=9)
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=6, loc="best")
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    fig.suptitle("Cost per item as the work grows: dravik (solid) against its peer (dashed), "
                 "references dotted; collector on, results dropped in a steady loop", fontsize=9)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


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


def _contender_json(workload: Workload, contender: Any, to_best: dict[str, float]) -> dict[str, Any]:
    return {
        "name": contender.name,
        "role": contender.role,
        "status": contender.status,
        "correct": contender.correct,
        "note": contender.note,
        "median": contender.median,
        "ratio_to_best_peer": workload.ratios.get(contender.name),
        "ratio_to_best": to_best.get(contender.name),
        "samples": contender.samples,
    }


def write_json(path: Path, workloads: list[Workload], settings: dict[str, Any],
               problems: list[str], threads: list[dict[str, Any]] | None = None) -> None:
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
                "best": best(w),
                "scale": dataclasses.asdict(w.scale) if w.scale else None,
                "contenders": [_contender_json(w, c, vs_best(w)) for c in w.contenders],
            }
            for w in workloads
        ],
        "targets": [
            {"label": t.label, "ours": t.ours, "refs": list(t.refs), "against": t.against,
             "limit": t.limit, "ratio": t.ratio, "verdict": t.verdict}
            for w in workloads for t in w.targets
        ],
    }
    if threads is not None:
        document["threads"] = threads
    path.write_text(json.dumps(document, indent=1, default=str) + "\n")


# Ratios above this are drawn to it, with their value written on top: a linear axis that held a
# 15x stdlib bar would flatten every comparison that matters.
CHART_CAP = 3.0
HATCH_NOTE = ("Hatched bars are dravik's own engines (ours); the others are the peers. Each bar is "
              "a contender's time (or peak memory) divided by the fastest contender's, ours "
              "included: the line at 1.0 is the fastest, lower is better.")


def write_chart(path: Path, workloads: list[Workload]) -> bool:
    """One panel per group, two panels a row: each contender's ratio to the best, as a bar from
    zero on a linear axis, so every bar's height is its ratio.

    Each workload has slots for its own contenders only. dravik's bars are hatched and labelled
    with their ratio; a dravik contender that is not available yet is marked with its status
    where its bar would be; bars above CHART_CAP are cut there and labelled.
    """
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    groups: dict[str, list[Workload]] = {}
    for workload in workloads:
        # The sweeps have their own chart, of cost per item against size.
        if workload.scale is None:
            groups.setdefault(workload.group, []).append(workload)
    if not groups:
        return False
    columns = 2 if len(groups) > 1 else 1
    rows = -(-len(groups) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(8.5 * columns, 5.2 * rows), squeeze=False)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, (group, members) in zip(axes.flat, groups.items()):
        roles: dict[str, str] = {}
        for workload in members:
            for contender in workload.contenders:
                roles.setdefault(contender.name, contender.role)
        colour = {name: colours[i % len(colours)] for i, name in enumerate(roles)}
        ratios = [vs_best(w) for w in members]
        shown = [r for rs in ratios for r in rs.values() if math.isfinite(r)]
        top = min(CHART_CAP, max(shown, default=1.0)) * 1.18
        for x, (workload, to_best) in enumerate(zip(members, ratios)):
            present = [c for c in workload.contenders
                       if c.name in to_best or c.role == OURS]
            width = 0.84 / max(1, len(present))
            for i, contender in enumerate(present):
                pos = x - 0.42 + width * (i + 0.5)
                value = to_best.get(contender.name)
                ours = contender.role == OURS
                if value is None or not math.isfinite(value) or value <= 0:
                    ax.annotate(contender.status, (pos, 0.03 * top), fontsize=6, ha="center",
                                va="bottom", rotation=90)
                    continue
                ax.bar(pos, min(value, CHART_CAP), width, color=colour[contender.name],
                       hatch="//" if ours else None, edgecolor="black" if ours else None,
                       linewidth=0.4)
                wrong = contender.status == WRONG
                if ours or wrong or value > CHART_CAP:
                    ax.annotate(f"{value:.2f}" + (" wrong" if wrong else ""),
                                (pos, min(value, CHART_CAP)), fontsize=6, ha="center", va="bottom",
                                rotation=90 if width < 0.12 or not ours else 0)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_ylim(0, top)
        ax.set_xlim(-0.5, len(members) - 0.5)
        ax.set_xticks(range(len(members)))
        ax.set_xticklabels([w.name for w in members], fontsize=7, rotation=12, ha="right")
        what = "time" if members[0].unit == "s" else "peak memory"
        ax.set_ylabel(f"{what} / fastest's\n(lower is better)", fontsize=8)
        ax.set_title(group, fontsize=10)
        handles = [Patch(facecolor=colour[name], hatch="//" if role == OURS else None,
                         edgecolor="black" if role == OURS else colour[name], linewidth=0.4,
                         label=f"{name} (ours)" if role == OURS else name)
                   for name, role in roles.items()]
        # Below the workload names, where it hides no bar.
        ax.legend(handles=handles, fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.16),
                  ncol=3, frameon=False)
    for ax in axes.flat[len(groups):]:
        ax.set_visible(False)
    fig.suptitle(HATCH_NOTE, fontsize=9, wrap=True)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.5 / (5.2 * rows)))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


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
    from matplotlib.patches import Patch
    lefts = [0.0] * len(rows)
    handles = []
    for i, (label, _) in enumerate(steps):
        widths = [r[1][i] for r in rows]
        bars = ax.barh(range(len(rows)), widths, left=lefts,
                       hatch=["//" if r[0] == "dravik" else None for r in rows])
        # The step's colour alone: whether a bar is hatched depends on its stack, not its step.
        handles.append(Patch(facecolor=bars.patches[0].get_facecolor(), label=label))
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
    ax.set_xlabel("microseconds per request (medians of each step; lower is better)")
    ax.set_title("One request: sign-up form in, page of 20 rows from sqlite3, JSON out\n"
                 "(hatched: dravik's own engines)", fontsize=10)
    ax.legend(handles=handles, fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def read_json(path: Path) -> list[Workload]:
    """The workloads of a results file, with their samples, as the run left them."""
    workloads = []
    for w in json.loads(path.read_text())["workloads"]:
        contenders = []
        for c in w["contenders"]:
            contender = Contender(c["name"], c["role"])
            contender.samples, contender.status = list(c["samples"]), c["status"]
            contender.correct, contender.note = c["correct"], c["note"]
            contenders.append(contender)
        workload = Workload(w["group"], w["name"], contenders, unit=w["unit"],
                            best_peer=w["best_peer"],
                            scale=Scale(**w["scale"]) if w.get("scale") else None)
        workload.ratios = {c["name"]: c["ratio_to_best_peer"] for c in w["contenders"]
                           if c["ratio_to_best_peer"] is not None}
        workloads.append(workload)
    return workloads


def main(argv: list[str]) -> int:
    import argparse
    from . import request_bench

    parser = argparse.ArgumentParser(prog="python -m benchmarks.report",
                                     description="Draw the charts of a results file again.")
    parser.add_argument("results", type=Path)
    parser.add_argument("--chart", type=Path, help="the chart of every group (default: next to "
                                                   "the results, with .png)")
    parser.add_argument("--request-chart", type=Path, help="also the per-step chart of one request")
    parser.add_argument("--scaling-chart", type=Path,
                        help="also the chart of cost per item against size")
    args = parser.parse_args(argv)
    workloads = read_json(args.results)
    chart = args.chart or args.results.with_suffix(".png")
    if write_chart(chart, workloads):
        print(f"chart:   {chart}")
    if args.scaling_chart:
        if write_scaling_chart(args.scaling_chart, workloads):
            print(f"scaling: {args.scaling_chart}")
        else:
            print("scaling: chart not written (the results hold no scaling workload)")
    if args.request_chart:
        if write_request_chart(args.request_chart, workloads, request_bench.STEP_WORKLOADS):
            print(f"request: {args.request_chart}")
        else:
            print("request: chart not written (the results lack a request step)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
