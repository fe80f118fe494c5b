"""Shows both engines doing their job on small data, timed next to plain Python.

Every figure is the median of per-round ratios over interleaved rounds (the native and the
Python side alternate within each round), so a busy machine moves both sides alike.
"""
import datetime
import decimal
import json
import pathlib
import sys
import uuid

if __package__ in (None, ""):  # run as a script: `python3 benchmarks/demo.py`
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from benchmarks import report, request_bench
from benchmarks.harness import OURS, PEER, Workload, call, measure, ratio
from dravik import _json, _velarin as v
from dravik._velarin import ColumnFlags as CF, ContainerKind as C, FieldFlags as F, TypeCode as T

CORPORA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpora"
ROUNDS, SAMPLE_TIME = 11, 0.01


def show(title, native, python):
    """Times native() against python() and prints both medians and the speed-up."""
    workload = Workload("demo", title, [call("native", OURS, native), call("python", PEER, python)])
    measure(workload, ROUNDS, SAMPLE_TIME)
    fast, slow = (workload.contender(n).median * 1e6 for n in ("native", "python"))
    speedup = 1 / ratio(workload, "native", ("python",))
    print(f"  {title:<44} native {fast:9.2f} us   python {slow:9.2f} us   x{speedup:5.1f}")


def demo_functions():
    print(f"dravik._velarin: {v.__doc__}")
    text = "urn:uuid:{12345678-9ABC-DEF0-1234-56789ABCDEF0}"
    print(f"  uuid_from_string({text!r}) -> {v.uuid_from_string(text)!r}")
    show("uuid_from_string vs uuid.UUID", lambda: v.uuid_from_string(text), lambda: uuid.UUID(text))
    for code, raw in [(T.DATETIME, "2024-05-06T07:08:09"), (T.DECIMAL, "12.50")]:
        name = next(k for k, value in vars(T).items() if value == code and k.isupper())
        print(f"  convert(TypeCode.{name}, {raw!r}) -> {v.convert(code, raw)!r}")
    # One `convert` call costs about as much as the plain call: its binding (named arguments,
    # None accepted) takes nanobind's general dispatcher, about 200 instructions, which is what
    # the native date parser saves over fromisoformat; DECIMAL calls Decimal(text) itself, as
    # there is no native way to build one. The plans convert without a call per value:
    print("  (convert is the parity-test entry: one call costs about the plain call, its binding"
          " using what the native parser saves; the plans convert without a call per value)")
    texts = [f"2024-{m:02d}-{d:02d}T{h:02d}:{d:02d}:{m:02d}.{d * 31:06d}"
             for m in range(1, 13) for d in range(1, 29) for h in (7, 19)]
    plan = v.FieldPlan()
    plan.add("at", T.DATETIME, C.LIST, F.REQUIRED, None, None, None, -1, -1)
    payload = {"at": texts}
    fromisoformat = datetime.datetime.fromisoformat
    assert plan.execute(payload)["at"] == [fromisoformat(t) for t in texts]
    show(f"{len(texts)} DATETIME texts vs fromisoformat", lambda: plan.execute(payload),
         lambda: [fromisoformat(t) for t in texts])


def demo_field_plan():
    print("FieldPlan: validate a signup payload")
    plan = v.FieldPlan()  # name, code, container, flags, default, min, max, min_len, max_len
    plan.add("name", T.STR, C.NONE, F.REQUIRED | F.TRIM, None, None, None, 1, 50)
    plan.add("age", T.INT, C.NONE, F.REQUIRED, None, 0, 150, -1, -1)
    plan.add("joined", T.DATE, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    plan.add("tags", T.STR, C.LIST, F.HAS_DEFAULT, (), None, None, -1, -1, max_items=5)
    payload = {"name": "Ada", "age": "36", "joined": "2024-01-31", "tags": ["admin", "ops"]}

    def python_validate(p):
        name, age = p["name"], int(p["age"])
        if type(name) is not str or not 1 <= len(name) <= 50 or name != name.strip() or not 0 <= age <= 150:
            return None
        tags = p.get("tags", ())
        if not all(type(t) is str and t for t in tags) or len(tags) > 5:
            return None
        return {"name": name, "age": age, "joined": datetime.date.fromisoformat(p["joined"]), "tags": list(tags)}

    print(f"  execute({payload}) -> {plan.execute(payload)}")
    print(f"  execute with a padded name -> {plan.execute({**payload, 'name': ' Ada'})} (falls back to Python)")
    show("FieldPlan.execute vs Python checks", lambda: plan.execute(payload), lambda: python_validate(payload))


def demo_row_plan():
    print("RowPlan: hydrate 100 rows into Book instances")

    class Book:
        def __init__(self):
            raise AssertionError("hydration bypasses __init__")

    def related(pk, *, field_name, owner_model_name):
        return (owner_model_name, field_name, pk)

    plan = v.RowPlan()
    plan.set_model(Book, related, "Book")
    plan.add("id", "id", T.INT, 0)
    plan.add("price", "price", T.DECIMAL, 0)
    plan.add("published", "published", T.DATETIME, 0)
    plan.add("author_id", "author", T.INT, CF.FK_WRAP)
    rows = [{"id": i, "price": "9.50", "published": "2024-05-06T07:08:09", "author_id": 7} for i in range(100)]

    def python_hydrate(rows):
        books = []
        for r in rows:
            book = Book.__new__(Book)
            d = book.__dict__
            d["id"] = r["id"]
            d["price"] = decimal.Decimal(r["price"])
            d["published"] = datetime.datetime.fromisoformat(r["published"])
            d["author"] = related(r["author_id"], field_name="author", owner_model_name="Book")
            book._original_values = dict(d)
            books.append(book)
        return books

    print(f"  first instance: {vars(plan.execute(rows)[0])}")
    show("RowPlan.execute vs Python loop (100 rows)", lambda: plan.execute(rows), lambda: python_hydrate(rows))


def demo_json():
    print(f"dravik._json: {_json.__doc__}")
    path = CORPORA / "twitter.json"
    if not path.is_file():
        print(f"  skipped: the corpus document {path} is missing (the corpora live in ../shared "
              f"next to the checkout)")
        return
    data = path.read_bytes()
    obj = _json.loads(data)
    assert obj == json.loads(data)
    out = _json.dumps(obj)
    print(f"  twitter.json: {len(data)} bytes -> {len(obj['statuses'])} statuses -> {len(out)} bytes of compact JSON")
    show("loads vs json.loads", lambda: _json.loads(data), lambda: json.loads(data))
    show("dumps vs json.dumps", lambda: _json.dumps(obj),
         lambda: json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode())


def demo_request():
    print("One request over sqlite3: body in, a page of rows out (every output checked equal)")
    workloads = request_bench.workloads()
    for workload in workloads:
        measure(workload, ROUNDS, SAMPLE_TIME)
    report.table(workloads)


if __name__ == "__main__":
    demo_functions()
    demo_field_plan()
    demo_row_plan()
    demo_json()
    demo_request()
