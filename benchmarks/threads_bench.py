"""The threads group: calls per second of each hot entry point at 1, 2, 4 and 8 threads, every
thread with its own data and the plans and the encoder shared, and the speed-up over one thread.

On a free-threaded interpreter with the GIL off the threads run at once, so the speed-up shows
what is left shared between them (a reference count, a counter, a process-wide object). Each plan
and encoder entry runs twice: in the shape of a real request (Decimal, UUID, enum, date and
pattern fields, a foreign-key wrapper) and with plain int and str fields only, whose values are
the threads' own. Below them, lines marked "CPython" time the interpreter's own operations that
the mixed shapes make per call (`decimal.Decimal(text)`, making a `uuid.UUID`, handing out a
shared enum member, creating an instance of a shared class...): none of our code runs there, so
they are the floor under what a mixed entry can reach.
With a GIL build of the same CPython source at hand (`--gil-python`, `--gil-stage`, which
`./dev --python 3.14t bench` passes), each entry's one-thread figure is also set against that
interpreter's, measured in a child process in alternation with this one's: the cost of running
without the GIL, with every other difference left out.

    python3 -m benchmarks.threads_bench --serve SECONDS   (the child: one entry name a line in,
                                                           its calls per second out)
    python3 -m benchmarks.threads_bench --calls NAME N    (N calls of one entry on one thread, for
                                                           callgrind: the difference of two N is
                                                           the count of N calls)
"""

from __future__ import annotations

import datetime
import decimal
import enum
import functools
import os
import re
import statistics
import subprocess
import sys
import sysconfig
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, TextIO

THREADS = (1, 2, 4, 8)
# Rows of one RowPlan page, and instances of one Encoder.dumps call: a page's worth of work per
# call, so that the call's entry and exit, which every thread pays alike, are not all it measures.
PAGE = 20
# Calls between two looks at the clock: the look is cheap, but not free beside a short call.
BATCH = 8


class Status(enum.Enum):
    DRAFT = "draft"
    PUBLISHED = "published"


class Book:
    pass


class Related:
    def __init__(self, pk: Any, *, field_name: str, owner_model_name: str) -> None:
        self.pk, self.field_name, self.owner_model_name = pk, field_name, owner_model_name


class Item:
    """The plain entries' model: int and str attributes, no wrapper."""


ISBN = re.compile(r"^[0-9]{9}[0-9X]([0-9]{3})?$")
INT_FIELDS = ("id", "pages", "year", "stock", "edition")
STR_FIELDS = ("title", "isbn", "author", "publisher", "language")
ITEM_COLUMNS = (("id", "INT"), ("title", "STR"), ("isbn", "STR"), ("pages", "INT"), ("author", "STR"))


def _payload(i: int) -> dict[str, Any]:
    return {"title": f"Book {i}", "isbn": "0141439580", "price": f"{i % 90 + 7}.99",
            "published": "1815-12-23", "status": "published", "tags": ["novel", "classic"],
            "author_id": "8c3a6f4e-2b9d-4c1e-9f7a-0d5e1b2c3a4f"}


def _body(i: int) -> bytes:
    import json
    return json.dumps(_payload(i)).encode()


def _document() -> list[dict[str, Any]]:
    """A page of records as a response or a request carries them (about 3 KB of JSON)."""
    return [dict(_payload(i), id=i, score=i * 0.25, active=i % 2 == 0, note=None)
            for i in range(PAGE)]


def _plain_payload(i: int) -> dict[str, Any]:
    """Ten int and str values made at run time, so that they are the calling thread's own."""
    base = 1000 + i
    return {"id": base, "pages": base * 3, "year": base + 800, "stock": base * 7, "edition": base * 11,
            "title": f"Book {i}", "isbn": f"{i:010d}", "author": f"Author {i}",
            "publisher": f"Publisher {i}", "language": f"en-{i}"}


def _plain_row(i: int) -> tuple[Any, ...]:
    return (1000 + i, f"Book {i}", f"{i:010d}", 300 + i * 1000, f"Author {i}")


def _filled_instance(cls: type, row: tuple[Any, ...]) -> Any:
    """What a row plan makes of one row, in Python: a bare instance, the columns stored into its
    attribute dict, and that dict's copy stored as the snapshot."""
    instance = object.__new__(cls)
    attrs = instance.__dict__
    for (attr, _), value in zip(ITEM_COLUMNS, row):
        attrs[attr] = value
    attrs["_original_values"] = attrs.copy()
    return instance


def _row(i: int) -> tuple[Any, ...]:
    return (f"{i:08x}-2fa1-11d2-883f-0016d3cca427", f"Book {i}", f"{i}.99", "1815-12-23",
            "8c3a6f4e-2b9d-4c1e-9f7a-0d5e1b2c3a4f")


@dataclass
class Entry:
    """One entry point: `make` builds one thread's own call (its data made in that thread).

    The call is a `functools.partial` of a bound method or function taken in that thread, not a
    closure over the shared plan: on 3.14t loading a closure's free variable counts a reference
    to the plan, shared by every thread, on each call (the plain plan of 10 int and str fields
    reached 1.4x at 8 threads that way, 7.7x this way): the harness's cost, no caller's.
    """

    name: str
    make: Callable[[], Callable[[], Any]]
    per_call: str
    # CPython's own operation, none of our code: the floor under the entries that make it.
    cpython: bool = False


@dataclass
class Result:
    name: str
    per_call: str
    cpython: bool = False
    # Calls per second, every thread's together, by thread count: one figure per round.
    rates: dict[int, list[float]] = field(default_factory=dict)
    # One thread here against one thread on the GIL build, per alternated round.
    gil_rates: list[float] = field(default_factory=list)
    one_thread: list[float] = field(default_factory=list)
    missing: str | None = None

    def rate(self, threads: int) -> float | None:
        samples = self.rates.get(threads)
        return statistics.median(samples) if samples else None

    def speedup(self, threads: int) -> float | None:
        one, many = self.rate(1), self.rate(threads)
        return many / one if one and many else None

    def gil_ratio(self) -> float | None:
        """Time per call here over time per call on the GIL build, median of the rounds."""
        pairs = list(zip(self.one_thread, self.gil_rates))
        return statistics.median(gil / ft for ft, gil in pairs) if pairs else None


def entries() -> tuple[list[Entry], str | None]:
    """The entries over shared plans and encoder, then CPython's floors; (entries, why none) where
    dravik is missing."""
    try:
        from dravik import _json, _velarin
    except Exception as exc:  # a half-built engine may fail in any way at import
        return [], f"dravik unavailable ({type(exc).__name__}: {exc})"
    v = _velarin
    by_value = {m.value: m for m in Status}
    plan = v.FieldPlan()
    plan.add("title", v.TypeCode.STR, v.ContainerKind.NONE, v.FieldFlags.REQUIRED | v.FieldFlags.TRIM,
             None, None, None, 1, 200)
    plan.add("isbn", v.TypeCode.STR, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None, None, None,
             10, 13, pattern=ISBN)
    plan.add("price", v.TypeCode.DECIMAL, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None,
             decimal.Decimal("0"), None, -1, -1, max_digits=8, decimal_places=2)
    plan.add("published", v.TypeCode.DATE, v.ContainerKind.NONE, v.FieldFlags.ALLOW_NULL, None, None,
             None, -1, -1)
    plan.add("status", v.TypeCode.ENUM, v.ContainerKind.NONE, v.FieldFlags.HAS_DEFAULT, Status.DRAFT,
             None, None, -1, -1, enum_cls=Status, enum_by_value=by_value,
             enum_by_name=dict(Status.__members__))
    plan.add("tags", v.TypeCode.STR, v.ContainerKind.LIST, v.FieldFlags.HAS_DEFAULT, (), None, None,
             -1, -1, max_items=10)
    plan.add("author_id", v.TypeCode.UUID, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None, None,
             None, -1, -1)

    rows = v.RowPlan()
    rows.set_model(Book, Related, "Book")
    rows.add("book_id", "id", v.TypeCode.UUID, 0)
    rows.add("book_title", "title", v.TypeCode.STR, 0)
    rows.add("book_price", "price", v.TypeCode.DECIMAL, 0)
    rows.add("book_published", "published", v.TypeCode.DATE, v.ColumnFlags.NULLABLE)
    rows.add("book_author_id", "author", v.TypeCode.UUID, v.ColumnFlags.FK_WRAP)

    book_out = _json.ObjectPlan(Book)
    for attr in ("id", "title", "price", "published"):
        book_out.add(attr)
    book_out.add("author", "author_id")
    related_out = _json.ObjectPlan(Related, "pk")
    encoder = _json.Encoder([book_out, related_out], _json.standard_default)

    # The same entry points over int and str only: what is left is the plans' own sharing.
    plain_plan = v.FieldPlan()
    for name in INT_FIELDS:
        plain_plan.add(name, v.TypeCode.INT, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None, 0, None,
                       -1, -1)
    for name in STR_FIELDS:
        plain_plan.add(name, v.TypeCode.STR, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None, None,
                       None, 1, 200)
    plain_rows = v.RowPlan()
    plain_rows.set_model(Item, Related, "Item")
    for attr, code in ITEM_COLUMNS:
        plain_rows.add(attr, attr, getattr(v.TypeCode, code), 0)
    item_out = _json.ObjectPlan(Item)
    for attr, _ in ITEM_COLUMNS:
        item_out.add(attr)
    plain_encoder = _json.Encoder([item_out], _json.standard_default)

    def loads() -> Callable[[], Any]:
        data = _json.dumps(_document())
        return functools.partial(_json.loads, data)

    def dumps() -> Callable[[], Any]:
        document = _document()
        return functools.partial(_json.dumps, document)

    def execute() -> Callable[[], Any]:
        payload = _payload(threading.get_ident() % 1000)
        return functools.partial(plan.execute, payload)

    def execute_json() -> Callable[[], Any]:
        body = _body(threading.get_ident() % 1000)
        return functools.partial(plan.execute_json, body)

    def execute_tuples() -> Callable[[], Any]:
        page = [_row(i) for i in range(PAGE)]
        return functools.partial(rows.execute_tuples, page)

    def encoder_dumps() -> Callable[[], Any]:
        books = rows.execute_tuples([_row(i) for i in range(PAGE)])
        return functools.partial(encoder.dumps, books)

    def plain_execute() -> Callable[[], Any]:
        payload = _plain_payload(threading.get_ident() % 1000)
        return functools.partial(plain_plan.execute, payload)

    def plain_execute_json() -> Callable[[], Any]:
        import json
        body = json.dumps(_plain_payload(threading.get_ident() % 1000)).encode()
        return functools.partial(plain_plan.execute_json, body)

    def plain_execute_tuples() -> Callable[[], Any]:
        page = [_plain_row(i) for i in range(PAGE)]
        return functools.partial(plain_rows.execute_tuples, page)

    def plain_encoder_dumps() -> Callable[[], Any]:
        items = plain_rows.execute_tuples([_plain_row(i) for i in range(PAGE)])
        return functools.partial(plain_encoder.dumps, items)

    # CPython's floors: each the bare operation, on the values the mixed entries pass.
    def decimal_text() -> Callable[[], Any]:
        text = f"{threading.get_ident() % 90 + 7}.99"
        return functools.partial(decimal.Decimal, text)

    def decimal_own_context() -> Callable[[], Any]:
        # What the plans do on a free-threaded build: a context of the thread's own, exact.
        create = decimal.Context(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                                 clamp=0).create_decimal
        text = f"{threading.get_ident() % 90 + 7}.99"
        return functools.partial(create, text)

    def decimal_str() -> Callable[[], Any]:
        price = decimal.Decimal(f"{threading.get_ident() % 90 + 7}.99")
        return functools.partial(str, price)

    def uuid_text() -> Callable[[], Any]:
        text = f"{threading.get_ident() % 2**32:08x}-2fa1-11d2-883f-0016d3cca427"
        return functools.partial(uuid.UUID, text)

    def uuid_from_int() -> Callable[[], Any]:
        # The plans' fast path at Python level: object.__new__(UUID), then the int and is_safe
        # slots, is_safe the shared SafeUUID.unknown.
        value = uuid.UUID(f"{threading.get_ident() % 2**32:08x}-2fa1-11d2-883f-0016d3cca427").int
        return functools.partial(uuid.UUID._from_int, value)

    def enum_member() -> Callable[[], Any]:
        key = "".join(("publ", "ished"))  # the thread's own string, as a payload's is
        return functools.partial(by_value.__getitem__, key)

    def date_text() -> Callable[[], Any]:
        return functools.partial(datetime.date.fromisoformat, "1815-12-23")

    def pattern_search() -> Callable[[], Any]:
        isbn = "".join(("01414", "39580"))
        return functools.partial(ISBN.search, isbn)

    def filled_instance() -> Callable[[], Any]:
        return functools.partial(_filled_instance, Item, _plain_row(threading.get_ident() % 1000))

    def bare_instance() -> Callable[[], Any]:
        return functools.partial(Book)

    def wrapper_instance() -> Callable[[], Any]:
        pk = uuid.UUID("8c3a6f4e-2b9d-4c1e-9f7a-0d5e1b2c3a4f")
        return functools.partial(Related, pk, field_name="author", owner_model_name="Book")

    found = [
        Entry("loads", loads, f"{PAGE} records of JSON"),
        Entry("dumps", dumps, f"{PAGE} records"),
        Entry("FieldPlan.execute", execute, "one 7-field payload"),
        Entry("FieldPlan.execute_json", execute_json, "one 7-field body"),
        Entry("RowPlan.execute_tuples", execute_tuples, f"{PAGE} rows of 5 columns"),
        Entry("Encoder.dumps", encoder_dumps, f"{PAGE} instances"),
        Entry("FieldPlan.execute/plain", plain_execute, "10 int/str fields"),
        Entry("FieldPlan.execute_json/plain", plain_execute_json, "10 int/str fields, as JSON"),
        Entry("RowPlan.execute_tuples/plain", plain_execute_tuples,
              f"{PAGE} rows, 5 int/str cols, no wrapper"),
        Entry("Encoder.dumps/plain", plain_encoder_dumps, f"{PAGE} instances, 5 int/str attrs"),
        Entry("CPython:Decimal(text)", decimal_text, 'decimal.Decimal("12.99")', cpython=True),
        Entry("CPython:create_decimal", decimal_own_context, "own exact Context, same text",
              cpython=True),
        Entry("CPython:str(Decimal)", decimal_str, "str() of a Decimal", cpython=True),
        Entry("CPython:UUID(text)", uuid_text, "uuid.UUID(36-char text)", cpython=True),
        Entry("CPython:UUID._from_int", uuid_from_int, "new UUID, SafeUUID.unknown", cpython=True),
        Entry("CPython:enum member", enum_member, "shared dict -> shared member", cpython=True),
        Entry("CPython:date.fromisoformat", date_text, '"1815-12-23"', cpython=True),
        Entry("CPython:Pattern.search", pattern_search, "shared compiled pattern", cpython=True),
        Entry("CPython:Book()", bare_instance, "shared class, no __init__", cpython=True),
        Entry("CPython:instance __dict__", filled_instance, "5 attrs into it, copied: one row",
              cpython=True),
        Entry("CPython:Related(...)", wrapper_instance, "shared class, Python __init__",
              cpython=True),
    ]
    for entry in found:
        if entry.make()() is None:
            raise RuntimeError(f"threads: {entry.name} declined its input")
    return found, None


def run(entry: Entry, threads: int, seconds: float) -> float:
    """Calls per second of `threads` threads calling entry at once for about `seconds`."""
    ready = threading.Barrier(threads + 1)
    counts = [0] * threads
    stop = [0.0]

    def worker(slot: int) -> None:
        fn = entry.make()
        fn()
        ready.wait()
        deadline = stop[0]
        clock = time.perf_counter
        n = 0
        while clock() < deadline:
            for _ in range(BATCH):
                fn()
            n += BATCH
        counts[slot] = n

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    started = time.perf_counter()
    stop[0] = started + seconds
    ready.wait()
    started = time.perf_counter()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - started)


class GilChild:
    """The GIL build running `--serve` over its own modules, asked for one entry at a time."""

    def __init__(self, python: str, stage: str, seconds: float) -> None:
        checkout = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join((stage, checkout)))
        self.process = subprocess.Popen(
            # -P: the folder it starts in does not go first on the path, ahead of the stage.
            [python, "-P", "-m", "benchmarks.threads_bench", "--serve", str(seconds)], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=checkout)
        self.where = self._ask("where")

    def _ask(self, line: str) -> str:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError(f"the GIL build's child answered {answer or 'nothing'} to {line}")
        return answer

    def rate(self, name: str) -> float:
        return float(self._ask(name))

    def close(self) -> None:
        try:
            if self.process.stdin:
                self.process.stdin.close()
        except OSError:  # a child that died has closed its end already
            pass
        self.process.wait(timeout=30)


def serve(seconds: float) -> int:
    """The child's loop: where its dravik comes from first, then a rate per entry name."""
    found, why = entries()
    by_name = {e.name: e for e in found}
    for line in sys.stdin:
        name = line.strip()
        if name == "where":
            import dravik
            answer = (f"{sys.version.split()[0]} gil={int(sys._is_gil_enabled())} "
                      f"dravik={os.path.dirname(dravik.__file__)}") if not why else f"error {why}"
        elif name in by_name:
            answer = repr(run(by_name[name], 1, seconds))
        else:
            answer = f"error no entry {name!r}"
        print(answer, flush=True)
    return 0


def interpreter() -> str:
    gil = "GIL on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "GIL off"
    kind = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL build"
    return f"CPython {sys.version.split()[0]} ({kind}, {gil})"


def measure(rounds: int, seconds: float, gil_python: str | None = None,
            gil_stage: str | None = None, log: TextIO = sys.stderr) -> tuple[list[Result], list[str]]:
    """Each entry at every thread count, the counts alternated within a round; with a GIL build
    given, its one-thread figure is taken beside this one's in every round."""
    notes: list[str] = []
    found, why = entries()
    if why:
        return [Result(name, "", missing=why) for name in (
            "loads", "dumps", "FieldPlan.execute", "FieldPlan.execute_json",
            "RowPlan.execute_tuples", "Encoder.dumps")], [f"threads group: {why}"]
    child = None
    if gil_python and gil_stage:
        try:
            child = GilChild(gil_python, gil_stage, seconds)
            notes.append(f"threads: one thread set against {child.where}")
        except (OSError, RuntimeError) as exc:
            notes.append(f"threads: no GIL build to compare one thread with ({exc})")
    elif sysconfig.get_config_var("Py_GIL_DISABLED"):
        notes.append("threads: no GIL build given (--gil-python, --gil-stage): ./dev --python 3.14t "
                     "bench passes the one built from the same source")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    notes.append(f"threads: {interpreter()}; {cores} cores, load average {load:.1f} at the start")
    results = []
    for index, entry in enumerate(found):
        print(f"[threads {index + 1}/{len(found)}] {entry.name}", file=log, flush=True)
        result = Result(entry.name, entry.per_call, entry.cpython)
        for r in range(rounds):
            # Rotated per round, so that no thread count always runs right after another.
            order = THREADS[r % len(THREADS):] + THREADS[:r % len(THREADS)]
            for threads in order:
                result.rates.setdefault(threads, []).append(run(entry, threads, seconds))
            if child is not None:
                try:
                    result.gil_rates.append(child.rate(entry.name))
                except (OSError, RuntimeError, ValueError) as exc:
                    notes.append(f"threads: the GIL build's child stopped answering ({exc}); "
                                 f"no one-thread comparison from {entry.name} on")
                    child.close()
                    child = None
                    continue
                result.one_thread.append(run(entry, 1, seconds))
        results.append(result)
    if child is not None:
        child.close()
    if hasattr(os, "getloadavg"):
        # The other work on the machine takes cores from the higher thread counts: said for both ends.
        notes.append(f"threads: load average {os.getloadavg()[0]:.1f} at the end")
    return results, notes


NAME_WIDTH, PER_CALL_WIDTH = 28, 36


def table(results: list[Result], out: TextIO = sys.stdout) -> None:
    if not results:
        return
    print("\nthreads (calls per second, every thread's together; higher is better)", file=out)
    with_gil = any(r.gil_rates for r in results)
    head = f"{'entry':{NAME_WIDTH}} {'per call':{PER_CALL_WIDTH}}" \
        + "".join(f" {f'{t} thr':>10}" for t in THREADS) \
        + "".join(f" {f'x{t}':>6}" for t in THREADS[1:]) + ("  1 thr vs GIL" if with_gil else "")
    print(head, file=out)
    floors = False
    for r in results:
        if r.cpython and not floors:
            floors = True
            print("-- CPython's own operations, none of our code: the floors under the mixed "
                  "entries above --", file=out)
        if r.missing:
            print(f"{r.name:{NAME_WIDTH}} missing: {r.missing}", file=out)
            continue
        line = f"{r.name:{NAME_WIDTH}} {r.per_call:{PER_CALL_WIDTH}}"
        line += "".join(f" {r.rate(t):10.0f}" for t in THREADS)
        line += "".join(f" {r.speedup(t):6.2f}" for t in THREADS[1:])
        if with_gil:
            ratio = r.gil_ratio()
            if ratio is None:
                line += "  -"
            else:
                # The target is ours: CPython's own cost without the GIL is only shown.
                line += f"  {ratio:.2f}x" + ("" if ratio <= 1.15 or r.cpython else "  (target <= 1.15x)")
        print(line, file=out)
    if with_gil:
        print("(x2..x8: speed-up over one thread; 1 thr vs GIL: time per call here over time per "
              "call on the GIL build of the same source, one thread each, median of the rounds)",
              file=out)


def as_json(results: list[Result]) -> list[dict[str, Any]]:
    return [{"name": r.name, "per_call": r.per_call, "cpython": r.cpython, "missing": r.missing,
             "calls_per_second": {str(t): r.rates.get(t, []) for t in THREADS},
             "speedup": {str(t): r.speedup(t) for t in THREADS[1:]},
             "gil_build_calls_per_second": r.gil_rates, "one_thread_beside_gil": r.one_thread,
             "vs_gil_build": r.gil_ratio()} for r in results]


def calls(name: str, n: int) -> int:
    found, why = entries()
    if why:
        print(why, file=sys.stderr)
        return 1
    fn = {e.name: e for e in found}[name].make()
    for _ in range(n):
        fn()
    return 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["--serve"] and len(argv) == 2:
        return serve(float(argv[1]))
    if argv[:1] == ["--calls"] and len(argv) == 3:
        return calls(argv[1], int(argv[2]))
    print(__doc__.split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
