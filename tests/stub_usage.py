"""Every entry point of both engines, called the way the framework calls it.

tests/test_stubs.py type-checks this file with `mypy --strict` against the built package (each
`assert_type` pins a result type the stubs promise) and then runs it, so the example is also true.
"""
import datetime
import enum
import re
import uuid
from decimal import Decimal
from typing import TYPE_CHECKING, Any, assert_type

import dravik._velarin.TypeCode
from dravik import _json
from dravik._velarin import ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, TypeCode, convert
from dravik._velarin import noop, uuid_from_string

if TYPE_CHECKING:
    # Types of the stubs only; at runtime the constants are plain ints.
    from dravik._velarin import FieldFlagsValue, TypeCodeValue


class Colour(enum.Enum):
    RED = "red"


class Book:
    title: str
    author_id: object
    _original_values: dict[str, Any]


def related_not_loaded(value: object, *, field_name: str, owner_model_name: str) -> tuple[object, str, str]:
    return (value, field_name, owner_model_name)


# The constant namespaces: submodules of fixed ints, each of its own type for type checkers.
assert_type(TypeCode.UUID, "TypeCodeValue")
assert dravik._velarin.TypeCode.DURATION == 14
code: TypeCodeValue = TypeCode.INT
flags: FieldFlagsValue = FieldFlags.REQUIRED | FieldFlags.TRIM
assert ContainerKind.LIST == 1 and ColumnFlags.FK_WRAP == 1

# Module functions.
noop()
_json.noop()
parsed = uuid_from_string("12345678-1234-5678-1234-567812345678")
assert_type(parsed, uuid.UUID | None)
assert parsed is not None and parsed.hex == "12345678123456781234567812345678"
assert_type(convert(code, "7"), Any)
assert convert(TypeCode.DATE, "2024-01-31") == datetime.date(2024, 1, 31)

# A validation plan: every parameter of `add`, by keyword where the framework names it.
address = FieldPlan()
address.add("city", TypeCode.STR, ContainerKind.NONE, FieldFlags.REQUIRED, None, None, None, 1, 80)
plan = FieldPlan()
plan.add("name", TypeCode.STR, ContainerKind.NONE, flags, None, None, None, 1, 40,
         pattern=re.compile(r"^\w+$"))
plan.add("age", TypeCode.INT, ContainerKind.NONE, FieldFlags.HAS_DEFAULT, 18, 0, 150, -1, -1, multiple_of=1)
plan.add("tags", TypeCode.STR, ContainerKind.LIST, 0, None, None, None, -1, -1, min_items=0, max_items=5)
plan.add("size", TypeCode.CHOICE, ContainerKind.NONE, 0, None, None, None, -1, -1, choices=frozenset({"S", "M"}))
plan.add("colour", TypeCode.ENUM, ContainerKind.NONE, 0, None, None, None, -1, -1, enum_cls=Colour,
         enum_by_value={"red": Colour.RED}, enum_by_name={"RED": Colour.RED})
plan.add("price", TypeCode.DECIMAL, ContainerKind.NONE, FieldFlags.ALLOW_NULL, None, Decimal(0), None, -1, -1,
         max_digits=8, decimal_places=2)
plan.add("address", TypeCode.NESTED, ContainerKind.NONE, 0, None, None, None, -1, -1, nested_plan=address)
plan.add("extra", TypeCode.INT, ContainerKind.DICT, 0, None, None, None, -1, -1, max_keys=10)
assert len(plan) == 8
validated = plan.execute({"name": "ada", "tags": ["x"], "size": "S", "colour": "RED", "price": "9.99",
                          "address": {"city": "Oslo"}, "extra": {"a": "1"}})
assert_type(validated, dict[str, Any] | None)
assert validated is not None and validated["age"] == 18 and validated["extra"] == {"a": 1}
assert plan.execute([]) is None

# A hydration plan.
books = RowPlan()
books.set_model(Book, related_not_loaded, "Book")
books.add("title", "title", TypeCode.STR, 0)
books.add("author_id", "author_id", TypeCode.INT, ColumnFlags.FK_WRAP | ColumnFlags.NULLABLE)
hydrated = books.execute([{"title": "Emma", "author_id": 3}])
assert_type(hydrated, list[Any] | None)
assert hydrated is not None and hydrated[0].author_id == (3, "author_id", "Book")
from_tuples = books.execute_tuples([("Emma", 3)])
assert_type(from_tuples, list[Any] | None)
assert from_tuples is not None and vars(from_tuples[0]) == vars(hydrated[0])
assert len(books) == 2

# JSON.
text = _json.dumps({"when": datetime.date(2024, 1, 31)}, default=lambda o: o.isoformat())
assert_type(text, bytes)
assert text == b'{"when":"2024-01-31"}'
for data in (text, bytearray(text), memoryview(text), text.decode()):
    assert_type(_json.loads(data), Any)
    assert _json.loads(data) == {"when": "2024-01-31"}
page = {"id": uuid.UUID(int=1), "at": datetime.datetime(2024, 1, 31, 9, 30), "price": Decimal("9.99")}
assert_type(_json.standard_default(datetime.date(2024, 1, 31)), str)
assert _json.dumps(page, default=_json.standard_default) == \
    b'{"id":"00000000-0000-0000-0000-000000000001","at":"2024-01-31T09:30:00","price":"9.99"}'

# Responses straight from model instances: one Encoder per application, built after the models.
book_plan = _json.ObjectPlan(Book)
book_plan.add("title")
book_plan.add("author_id", "author")
assert len(book_plan) == 2
encoder = _json.Encoder([book_plan], default=_json.standard_default)
assert hydrated is not None
assert_type(encoder.dumps(hydrated[:1]), bytes)
assert encoder.dumps(hydrated[:1]) == b'[{"title":"Emma","author":[3,"author_id","Book"]}]'
