"""Timing core: contenders of one workload measured in interleaved rounds, ratios taken per round."""

from __future__ import annotations

import gc
import importlib
import itertools
import random
import statistics
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable

# Roles decide who a contender is compared with: "ours" are dravik's engines, "peer" are the
# libraries we aim to beat, "reference" are yardsticks (the copy-only floor) that are shown but
# never chosen as the best peer.
OURS, PEER, REFERENCE = "ours", "peer", "reference"

# Outcomes of a contender, as shown in the table.
OK, WRONG, MISSING, ERROR = "ok", "WRONG", "missing", "error"


@dataclass
class Contender:
    name: str
    role: str
    stmt: str = ""
    env: dict[str, Any] = field(default_factory=dict)
    produce: Callable[[], Any] | None = None
    missing: str | None = None
    unroll: int = 1
    # A reference that answers what the peers answer (the same work with a rule left out, say)
    # has its answer checked like theirs; other references (the copy-only floor) are yardsticks.
    verified: bool = False
    # Filled in by the run.
    samples: list[float] = field(default_factory=list)
    status: str = OK
    correct: bool | None = None
    note: str = ""

    @property
    def median(self) -> float | None:
        return statistics.median(self.samples) if self.samples else None

    @property
    def timed(self) -> bool:
        return bool(self.samples)


@dataclass
class Target:
    """A goal of the form ratio(ours, the fastest of refs) <= limit, judged in one run.

    `against` names the one of refs that the run found fastest, the contender the ratio is to.
    """

    label: str
    ours: str
    refs: tuple[str, ...]
    limit: float
    ratio: float | None = None
    verdict: str = MISSING
    against: str | None = None


@dataclass
class Scale:
    """Where a workload of a size sweep sits: its panel and curve, its size, and how many items
    its call handles (the figures per item divide by them)."""

    panel: str
    variant: str
    size: int
    items: int
    item: str
    ours: str
    peer: str
    note: str = ""
    # The peer's work is the same in every variant (msgspec's Structs have no dict keys): the
    # chart draws it once.
    peer_shared: bool = False


@dataclass
class Workload:
    group: str
    name: str
    contenders: list[Contender]
    verify: Callable[[Any], tuple[bool, str]] | None = None
    targets: list[Target] = field(default_factory=list)
    unit: str = "s"
    best_peer: str | None = None
    # Ratio of each contender to the best peer, as the table and the chart show it.
    ratios: dict[str, float] = field(default_factory=dict)
    # Every ratio computed in this run, by (contender, reference): each is computed once, so
    # the table, the targets and the chart can never disagree on the same comparison.
    computed: dict[tuple[str, str], float | None] = field(default_factory=dict)
    # Whatever must live while the contenders run (a database connection, its directory).
    resources: Any = None
    # Set on the workloads of a size sweep.
    scale: Scale | None = None
    # Fewest calls a sample times, whatever it lasts: the collections of calls that build large
    # pages fall unevenly, a few calls apart, so a sample of a few calls would read one mode of
    # them; many calls give the cost a steady loop pays on average.
    min_calls: int = 1
    # Makes (contenders, verify) when the workload is measured, for inputs too large to keep
    # alive beside every other workload's: the collections each call triggers walk whatever is
    # alive, so a figure would depend on which workloads were built before it. Dropped after.
    prepare: Callable[[], tuple[list[Contender], Callable[[Any], tuple[bool, str]] | None]] | None = None

    def prepared(self) -> None:
        """Builds the contenders of a workload with `prepare` (once)."""
        if self.prepare is not None and not self.contenders:
            self.contenders, self.verify = self.prepare()

    def release(self) -> None:
        """Drops what `prepare` built, keeping every figure and verdict."""
        if self.prepare is not None:
            for contender in self.contenders:
                contender.env, contender.produce = {}, None
            self.verify = None

    def contender(self, name: str) -> Contender | None:
        return next((c for c in self.contenders if c.name == name), None)


def optional(module: str, attr: str | None = None) -> tuple[Any, str | None]:
    """Imports module (and reads attr) if it exists: (object, None), else (None, reason).

    Engines still being built simply show up as missing instead of stopping the run.
    """
    try:
        obj = importlib.import_module(module)
        if attr is not None:
            for part in attr.split("."):
                obj = getattr(obj, part)
        return obj, None
    except Exception as exc:  # an engine half-built may fail in any way at import
        where = f"{module}.{attr}" if attr else module
        return None, f"{where} unavailable ({type(exc).__name__})"


def call(name: str, role: str, fn: Any, *args: Any, missing: str | None = None,
         unroll: int = 1) -> Contender:
    """A contender that times fn(*args), called directly from the timing loop.

    The call is written into the loop's source so that no wrapper function adds its own
    cost to what is measured.
    """
    if fn is None:
        return Contender(name, role, missing=missing or "unavailable")
    env: dict[str, Any] = {"_f": fn}
    names = []
    for i, arg in enumerate(args):
        env[f"_a{i}"] = arg
        names.append(f"_a{i}")
    stmt = f"_f({', '.join(names)})"
    return Contender(name, role, stmt=stmt, env=env, produce=lambda: fn(*args), unroll=unroll)


def beside(contender: Contender) -> Contender:
    """contender as a reference whose answer is checked: shown beside the peers, never the one
    to beat (the same work as a peer's with a rule left out, or as ours with one kept)."""
    contender.role, contender.verified = REFERENCE, True
    return contender


def method_call(name: str, role: str, obj: Any, method: str, *args: Any, missing: str | None = None,
                unroll: int = 1) -> Contender:
    """A contender that times obj.method(*args) written as such in the loop: the attribute is
    looked up and called in one step, the way the interpreter runs a method call (a bound method
    taken beforehand is another, slower call)."""
    if obj is None:
        return Contender(name, role, missing=missing or "unavailable")
    env: dict[str, Any] = {"_o": obj}
    names = []
    for i, arg in enumerate(args):
        env[f"_a{i}"] = arg
        names.append(f"_a{i}")
    stmt = f"_o.{method}({', '.join(names)})"
    return Contender(name, role, stmt=stmt, env=env, produce=lambda: getattr(obj, method)(*args),
                     unroll=unroll)


def failed(name: str, role: str, exc: BaseException) -> Contender:
    """A contender whose setup raised: shown as an error with the exception, never timed."""
    def produce() -> None:
        raise exc
    return Contender(name, role, produce=produce)


def per_round_median(samples: list[float], ref: list[float]) -> float | None:
    rounds = min(len(samples), len(ref))
    if rounds == 0 or min(ref[:rounds]) <= 0:
        return None
    return statistics.median(samples[i] / ref[i] for i in range(rounds))


def fastest(workload: Workload, names: tuple[str, ...]) -> str | None:
    """The one of names with the lowest median, or None unless all of them were timed.

    A comparison with "the best of" several peers is a comparison with this one contender, so
    it reads the same wherever it is shown. (A per-round minimum over several peers would pick
    each peer's lucky rounds and make the peers look faster than any one of them is.)
    """
    found = [workload.contender(n) for n in names]
    if not found or any(c is None or not c.timed for c in found):
        return None
    return min(found, key=lambda c: c.median).name


def ratio(workload: Workload, ours: str, refs: tuple[str, ...]) -> float | None:
    """Median over rounds of ours / the fastest of refs (by median), both from the same round.

    Dividing within a round cancels the drift of a shared, noisy machine between rounds.
    """
    ref = fastest(workload, refs)
    mine = workload.contender(ours)
    if ref is None or mine is None or not mine.timed:
        return None
    key = (ours, ref)
    if key not in workload.computed:
        workload.computed[key] = per_round_median(mine.samples, workload.contender(ref).samples)
    return workload.computed[key]


def check(workload: Workload, contender: Contender) -> None:
    """Runs the contender once and records whether its result is right."""
    if contender.missing:
        contender.status, contender.note = MISSING, contender.missing
        return
    try:
        result = contender.produce() if contender.produce else None
    except Exception as exc:
        contender.status, contender.note = ERROR, f"{type(exc).__name__}: {exc}"[:200]
        return
    if workload.verify is None or (contender.role == REFERENCE and not contender.verified):
        return
    try:
        ok, note = workload.verify(result)
    except Exception as exc:
        ok, note = False, f"check raised {type(exc).__name__}: {exc}"
    contender.correct = ok
    if not ok:
        contender.status, contender.note = WRONG, note[:200]


# How every figure is timed, as the table and the results file say it.
COLLECTOR = ("the cyclic collector as the application has it (on, unless the caller switched it "
             "off), each call's result dropped before the next, as a server builds and drops "
             "its pages in a steady loop")


class Timer:
    """Times `number` runs of a statement in a loop compiled from its source.

    Unlike timeit's, this loop leaves the cyclic collector as it finds it: with the collector on,
    the collections a call's garbage triggers fall inside the calls that cause them, as they do
    in a running application, and are part of each figure.
    """

    TEMPLATE = ("def _loop(_repeat, _clock):\n"
                "    _t0 = _clock()\n"
                "    for _ in _repeat:\n"
                "{body}\n"
                "    return _clock() - _t0\n")

    def __init__(self, stmt: str, env: dict[str, Any]) -> None:
        body = "\n".join(f"        {line}" for line in stmt.splitlines() or ["pass"])
        namespace: dict[str, Any] = {}
        exec(compile(self.TEMPLATE.format(body=body), "<benchmark>", "exec"), env, namespace)
        self._loop = namespace["_loop"]

    def time(self, number: int) -> float:
        """Seconds that `number` runs of the statement took."""
        return self._loop(itertools.repeat(None, number), time.perf_counter)


def collector_state() -> str:
    return "on" if gc.isenabled() else "off"


def _timer(contender: Contender) -> Timer:
    return Timer("\n".join([contender.stmt] * contender.unroll), contender.env)


def _calibrate(timer: Timer, sample_time: float) -> int:
    """Loop count that makes one sample last about sample_time (this also warms up)."""
    number = 1
    while True:
        elapsed = timer.time(number)
        if elapsed >= sample_time or number >= 1 << 30:
            return number
        grow = sample_time / elapsed * 1.2 if elapsed > 0 else 10
        number = max(number * 2, int(number * min(grow, 100)))


def measure(workload: Workload, rounds: int, sample_time: float, seed: int = 0) -> None:
    """Checks every contender, then times the working ones in interleaved rounds.

    The rounds start from a collected heap; within them the collector runs as the calls make it.
    """
    workload.prepared()
    gc.collect()
    for contender in workload.contenders:
        check(workload, contender)
    timed = [c for c in workload.contenders if c.status in (OK, WRONG) and c.stmt]
    timers = {}
    for contender in timed:
        try:
            timer = _timer(contender)
            timers[contender.name] = (timer, max(workload.min_calls,
                                                  _calibrate(timer, sample_time)))
        except Exception as exc:
            contender.status, contender.note = ERROR, f"{type(exc).__name__}: {exc}"[:200]
    timed = [c for c in timed if c.name in timers]
    order = list(timed)
    shuffle = random.Random(seed)
    # Round 0 is a warm-up and is discarded. No collection is forced between rounds: the
    # collector keeps the state the calls leave it in, as between an application's requests.
    for round_no in range(rounds + 1):
        shuffle.shuffle(order)
        for contender in order:
            timer, number = timers[contender.name]
            try:
                elapsed = timer.time(number)
            except Exception:
                contender.status = ERROR
                contender.note = traceback.format_exc(limit=1).strip().splitlines()[-1][:200]
                contender.samples.clear()
                continue
            if round_no and contender.status != ERROR:
                contender.samples.append(elapsed / (number * contender.unroll))
    finish(workload)
    workload.release()


def finish(workload: Workload) -> None:
    """Picks the best peer and computes every ratio and target verdict."""
    # A peer with a wrong answer is shown but never taken as the one to beat.
    peers = [c for c in workload.contenders if c.role == PEER and c.timed and c.status == OK]
    if peers:
        best = min(peers, key=lambda c: c.median)
        workload.best_peer = best.name
        for contender in workload.contenders:
            if contender.timed:
                value = ratio(workload, contender.name, (best.name,))
                if value is not None:
                    workload.ratios[contender.name] = value
    for target in workload.targets:
        mine = workload.contender(target.ours)
        if mine is None or mine.status == MISSING:
            target.verdict = MISSING
            continue
        if mine.status != OK:
            target.verdict = "FAIL"  # a wrong or crashing result never meets a target
            continue
        target.against = fastest(workload, target.refs)
        target.ratio = ratio(workload, target.ours, target.refs)
        if target.ratio is None:
            target.verdict = MISSING
        else:
            target.verdict = "PASS" if target.ratio <= target.limit else "FAIL"
