"""RowPlan.execute_tuples: every outcome equals that of `execute` on the same rows as dicts (keyed
by distinct columns' keys); keys that are not used; the declines that only rows read by position
have."""

import collections
import contextlib
import datetime as dt
import gc
import sqlite3
import sys
import uuid
from decimal import Decimal

import pytest

from dravik._velarin import ColumnFlags as CF
from dravik._velarin import RowPlan
from dravik._velarin import TypeCode as T

UID = uuid.UUID("12345678-1234-5678-1234-567812345678")
SENTINEL = object()


def related(value, *, field_name, owner_model_name):
    return ("fk", value, field_name, owner_model_name)


class Plain:
    pass


class Hooked:
    """Instances of `object.__new__` whose class hooks every assignment."""

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)


class OwnNew:
    """A model with its own creation: the plan builds the snapshot beside the instance's dict."""

    def __new__(cls):
        obj = super().__new__(cls)
        obj.__dict__["made"] = True
        return obj


class RaisingNew:
    def __new__(cls):
        raise LookupError("no instance")


class Slotted:
    __slots__ = ("a",)


class RefusingSnapshot:
    def __setattr__(self, name, value):
        raise AttributeError(name)


class Falsy:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        # Raised afresh: a traceback kept from an earlier run would grow with every run.
        raise self.error.with_traceback(None)


class Wrapped:
    """A class as the wrapper: it is constructed with the keywords."""

    def __init__(self, value, *, field_name, owner_model_name):
        self.args = (value, field_name, owner_model_name)

    def __eq__(self, other):
        return type(other) is Wrapped and other.args == self.args

    def __hash__(self):
        return hash(self.args)


def raising_wrapper(error):
    def wrapper(value, **kw):
        raise error.with_traceback(None)
    return wrapper


def clearing_wrapper(rows):
    def wrapper(value, **kw):
        rows.clear()
        return value
    return wrapper


def appending_new(rows):
    class Growing:
        def __new__(cls):
            rows.append(rows[0])
            return object.__new__(cls)
    return Growing


ALL_CODES = [("s", "s", T.STR, 0), ("i", "i", T.INT, 0), ("f", "f", T.FLOAT, CF.NULLABLE), ("b", "b", T.BOOL, 0),
             ("d", "d", T.DATE, 0), ("dt", "dt", T.DATETIME, 0), ("t", "t", T.TIME, 0), ("m", "m", T.DECIMAL, 0),
             ("u", "u", T.UUID, 0), ("j", "j", T.JSON, 0), ("y", "y", T.BYTES, 0), ("k", "k", T.INT, CF.FK_WRAP),
             ("kept", "kept", 256 + T.STR, 0)]
ALL_VALUES = [
    ("a", 1, 1.5, 1, "2024-01-31", "2024-01-31T10:00:00", "10:30", "1.25", str(UID), "[1]", b"x", 7, SENTINEL),
    (5, "x", "1.5", 0, dt.date(2024, 1, 1), dt.datetime(2024, 1, 1, 5), dt.time(1), 0.1, UID, b'{"a": 1}', "s",
     UID, 2),
    (None,) * 13,
    ("", 0, 0.0, "", " ", "\t", "", " ", " ", "bad json", bytearray(b"1"), "", None),
]

# (label, columns, rows as tuples, model, wrapper): the model and wrapper may be factories of the
# list being hydrated, marked by taking it.
CASES = [
    ("empty list", ALL_CODES, [], Plain, related),
    ("every code, nulls, blanks", ALL_CODES, ALL_VALUES, Plain, related),
    ("every code, hooked model", ALL_CODES, ALL_VALUES, Hooked, related),
    ("every code, own __new__", ALL_CODES, ALL_VALUES, OwnNew, related),
    ("no columns", [], [(), ()], Plain, related),
    ("same attr twice", [("a", "x", T.INT, 0), ("b", "x", T.INT, 0)], [(1, 2)], Plain, related),
    ("class wrapper", [("a", "a", T.UUID, CF.FK_WRAP)], [(str(UID),), (UID,), (None,)], Plain, Wrapped),
    ("bad date", [("a", "a", T.DATE, 0)], [("2024-01-01",), ("bad",)], Plain, related),
    ("non-ASCII decimal", [("a", "a", T.DECIMAL, 0)], [("1",), ("é",)], Plain, related),
    ("uuid from int", [("a", "a", T.UUID, 0)], [(UID.int,)], OwnNew, related),
    ("passthrough code", [("a", "a", T.PASSTHROUGH, 0)], [(1,)], Plain, related),
    ("code 12", [("a", "a", 12, 0)], [(1,)], Plain, related),
    ("truth test raises", [("a", "a", T.BOOL, 0)], [(Falsy(ValueError("no")),)], Plain, related),
    ("truth test interrupted", [("a", "a", T.BOOL, 0)], [(Falsy(KeyboardInterrupt("stop")),)], Plain, related),
    ("wrapper raises", [("a", "a", T.INT, CF.FK_WRAP)], [(1,)], Plain, raising_wrapper(ValueError("fk"))),
    ("wrapper exits", [("a", "a", T.INT, CF.FK_WRAP)], [(1,)], OwnNew, raising_wrapper(SystemExit(3))),
    ("wrapper clears the rows", [("a", "a", T.INT, CF.FK_WRAP)], [(1,), (2,)], Plain, clearing_wrapper),
    ("__new__ grows the rows", [("a", "a", T.INT, 0)], [(1,), (2,)], appending_new, related),
    ("__new__ raises", [("a", "a", T.INT, 0)], [(1,)], RaisingNew, related),
    ("no attribute dict", [("a", "a", T.INT, 0)], [(1,)], Slotted, related),
    ("snapshot refused", [("a", "a", T.INT, 0)], [(1,)], RefusingSnapshot, related),
    ("unhashable attr", [("a", ["a"], T.INT, 0)], [(1,)], Plain, related),
]


def built(factory, rows):
    """The model or wrapper of a case, made for the list being hydrated when it asks for it."""
    return factory(rows) if factory in (clearing_wrapper, appending_new) else factory


def outcome(columns, rows, model, wrapper, method):
    plan = RowPlan()
    plan.set_model(built(model, rows), built(wrapper, rows), "Model")
    for column in columns:
        plan.add(*column)
    try:
        result = getattr(plan, method)(rows)
    except BaseException as error:  # interrupts too: the type and message are what is compared
        return type(error), str(error)
    if result is None:
        return None
    states = []
    for obj in result:
        attrs = dict(vars(obj))
        snapshot = attrs.pop("_original_values")
        shared = all(snapshot[k] is attrs[k] for k in snapshot)
        states.append((type(obj).__name__, [(k, type(v), v) for k, v in attrs.items()], snapshot, shared))
    return states


@pytest.mark.parametrize("label, columns, rows, model, wrapper", CASES, ids=[c[0] for c in CASES])
def test_same_outcome_as_execute_on_dicts(label, columns, rows, model, wrapper):
    keys = [key for key, *_ in columns]
    as_dicts = [dict(zip(keys, row)) for row in rows]
    expected = outcome(columns, as_dicts, model, wrapper, "execute")
    assert outcome(columns, list(rows), model, wrapper, "execute_tuples") == expected
    if label.startswith("every code"):
        assert expected is not None and len(expected) == len(rows)


@pytest.mark.parametrize("keys", [("k", "k"), (["unhashable"], {"un": "hashable"}), ("b", "a")],
                         ids=["one key twice", "unhashable keys", "keys of the other columns"])
def test_column_i_reads_item_i_whatever_its_key(keys):
    plan = RowPlan()
    plan.set_model(Plain, related, "Model")
    plan.add(keys[0], "a", T.INT, 0)
    plan.add(keys[1], "b", T.STR, CF.FK_WRAP)
    [obj] = plan.execute_tuples([(1, "x")])
    assert vars(obj) == {"a": 1, "b": ("fk", "x", "b", "Model"), "_original_values": {"a": 1, "b": ("fk", "x", "b", "Model")}}


Pair = collections.namedtuple("Pair", "a b")


class OwnItems(tuple):
    def __getitem__(self, index):
        raise AssertionError("not used")


def plan_of_two():
    plan = RowPlan()
    plan.set_model(Plain, related, "Model")
    plan.add("a", "a", T.INT, 0)
    plan.add("b", "b", T.INT, CF.FK_WRAP)
    return plan


@pytest.mark.parametrize("rows", [
    ((1, 2),), type("Rows", (list,), {})([(1, 2)]), iter([(1, 2)]), [[1, 2]], [{"a": 1, "b": 2}], [(1,)],
    [(1, 2, 3)], [(1, 2), (1,)], [(1, 2), [1, 2]], [(1, 2), "12"], [None],
], ids=repr)
def test_rows_that_are_not_a_list_of_tuples_of_the_plan_s_length(rows):
    assert plan_of_two().execute_tuples(rows) is None


def test_tuple_subclasses_are_read_by_their_storage():
    result = plan_of_two().execute_tuples([Pair(1, 2), OwnItems((3, 4))])
    assert [vars(o)["a"] for o in result] == [1, 3]
    assert vars(result[1])["b"] == ("fk", 4, "b", "Model")


def test_cursor_tuples_hydrate_as_their_dicts_and_sqlite3_rows_decline():
    with contextlib.closing(sqlite3.connect(":memory:")) as conn:
        hydrate_from(conn)


def hydrate_from(conn):
    conn.execute("CREATE TABLE t (a INTEGER, b INTEGER, at TEXT, m TEXT)")
    conn.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", [(1, 10, "2024-01-31T10:00:00", "1.5"), (2, None, "", "x")])
    plan = plan_of_two()
    plan.add("at", "at", T.DATETIME, 0)
    plan.add("m", "m", T.DECIMAL, 0)
    query = "SELECT a, b, at, m FROM t ORDER BY a"
    cursor = conn.execute(query + " LIMIT 1")
    keys = [d[0] for d in cursor.description]
    tuples = cursor.fetchall()
    assert [vars(o) for o in plan.execute_tuples(tuples)] == \
        [vars(o) for o in plan.execute([dict(zip(keys, r)) for r in tuples])]
    assert vars(plan.execute_tuples(tuples)[0])["m"] == Decimal("1.5")
    assert plan.execute_tuples(conn.execute(query).fetchall()) is None  # "x" is no Decimal
    conn.row_factory = sqlite3.Row
    assert plan.execute_tuples(conn.execute(query + " LIMIT 1").fetchall()) is None


def test_before_set_model():
    plan = RowPlan()
    plan.add("a", "a", T.INT, 0)
    assert plan.execute_tuples([]) == []
    assert plan.execute_tuples([(1, 2)]) is None
    with pytest.raises(RuntimeError, match="^dravik._velarin: RowPlan.execute_tuples called before set_model$"):
        plan.execute_tuples([(1,)])


def test_a_later_row_replaced_mid_call_is_read_as_it_then_is():
    rows = [(1, 2), (3, 4)]

    def wrapper(value, **kw):
        rows[1] = (5, 6) if value == 2 else rows[1]
        return value

    plan = plan_of_two()
    plan.set_model(Plain, wrapper, "Model")
    assert [vars(o)["a"] for o in plan.execute_tuples(rows)] == [1, 5]
    rows[:] = [(1, 2), (3, 4)]
    plan.set_model(Plain, lambda value, **kw: rows.__setitem__(1, [3, 4]), "Model")
    assert plan.execute_tuples(rows) is None


def test_reference_counts_are_stable_over_each_outcome():
    big, raw_uuid, money = 10**30, str(UID), "".join(["12", ".50"])
    plan = RowPlan()
    plan.set_model(Plain, related, "Model")
    plan.add("a", "a", T.INT, CF.FK_WRAP)
    plan.add("u", "u", T.UUID, 0)
    plan.add("m", "m", T.DECIMAL, 0)
    ok_rows = [(big, raw_uuid, money)] * 3
    fallback_rows = [(big, raw_uuid, money), (big, "bad", money)]
    short_rows = [(big, raw_uuid, money), (big, money)]
    watched = [Plain, big, raw_uuid, money, ok_rows[0], fallback_rows[1], short_rows[1]]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(1000):
        assert len(plan.execute_tuples(ok_rows)) == 3
        assert plan.execute_tuples(fallback_rows) is None
        assert plan.execute_tuples(short_rows) is None
    del _
    assert [sys.getrefcount(o) for o in watched] == before
