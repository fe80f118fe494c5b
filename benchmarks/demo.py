"""Shows both engines doing their job on small data, timed next to plain Python."""
import datetime
import decimal
import json
import pathlib
import timeit
import uuid

from dravik import _json, _velarin as v
from dravik._velarin import ColumnFlags as CF, ContainerKind as C, FieldFlags as F, TypeCode as T

CORPORA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpora"


def per_call(fn, number):
    """Best-of-five time of one call, in microseconds."""
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def show(title, native, python, number=20000):
    fast, slow = per_call(native, number), per_call(python, number)
    print(f"  {title:<44} native {fast:9.2f} us   python {slow:9.2f} us   x{slow / fast:5.1f}")


def demo_functions():
    print(f"dravik._velarin: {v.__doc__}")
    text = "urn:uuid:{12345678-9ABC-DEF0-1234-56789ABCDEF0}"
    print(f"  uuid_from_string({text!r}) -> {v.uuid_from_string(text)!r}")
    show("uuid_from_string vs uuid.UUID", lambda: v.uuid_from_string(text), lambda: uuid.UUID(text))
    for code, raw, python in [(T.DATETIME, "2024-05-06T07:08:09", datetime.datetime.fromisoformat),
                              (T.DECIMAL, "12.50", decimal.Decimal)]:
        name = next(k for k, value in vars(T).items() if value == code and k.isupper())
        print(f"  convert(TypeCode.{name}, {raw!r}) -> {v.convert(code, raw)!r}")
        show(f"convert {name} vs {python.__qualname__}", lambda: v.convert(code, raw), lambda: python(raw))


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
    show("RowPlan.execute vs Python loop (100 rows)", lambda: plan.execute(rows), lambda: python_hydrate(rows), 200)


def demo_json():
    print(f"dravik._json: {_json.__doc__}")
    data = (CORPORA / "twitter.json").read_bytes()
    obj = _json.loads(data)
    assert obj == json.loads(data)
    out = _json.dumps(obj)
    print(f"  twitter.json: {len(data)} bytes -> {len(obj['statuses'])} statuses -> {len(out)} bytes of compact JSON")
    show("loads vs json.loads", lambda: _json.loads(data), lambda: json.loads(data), 20)
    show("dumps vs json.dumps", lambda: _json.dumps(obj),
         lambda: json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode(), 20)


if __name__ == "__main__":
    demo_functions()
    demo_field_plan()
    demo_row_plan()
    demo_json()
