"""Every entry point called from several threads at once, with callbacks that hand the
interpreter to another thread in the middle of a call; every answer is checked."""
import datetime
import re
import sys
import threading
import time
import uuid

import pytest

from dravik import _json, _velarin as v

T, C, F = v.TypeCode, v.ContainerKind, v.FieldFlags
THREADS = 6
SECONDS = 1.5


def yield_thread():
    time.sleep(0)


class SlowPattern:
    """A pattern whose search gives the other threads a turn."""

    def __init__(self, regex):
        self.regex = re.compile(regex)

    def search(self, text):
        yield_thread()
        return self.regex.search(text)


class Model:
    def __new__(cls):
        yield_thread()
        return object.__new__(cls)


def related_not_loaded(value, field_name, owner_model_name):
    yield_thread()
    return ("fk", value, field_name, owner_model_name)


def make_field_plan():
    plan = v.FieldPlan()
    plan.add("id", T.INT, C.NONE, F.REQUIRED, None, 0, 10**6, -1, -1)
    plan.add("name", T.STR, C.NONE, F.REQUIRED, None, None, None, 1, 20, pattern=SlowPattern("^[a-z]+$"))
    plan.add("when", T.DATETIME, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    plan.add("tags", T.STR, C.LIST, 0, None, None, None, -1, -1, max_items=5)
    return plan


def make_row_plan():
    plan = v.RowPlan()
    plan.set_model(Model, related_not_loaded, "Model")
    plan.add("id", "id", T.INT, 0)
    plan.add("owner", "owner_id", T.UUID, v.ColumnFlags.FK_WRAP)
    return plan


def hook(obj):
    yield_thread()
    return sorted(obj)


def check_loads_dumps(i):
    doc = {"i": i, "items": [i, str(i), {i, i + 1}], "f": i / 3}
    text = _json.dumps(doc, default=hook)
    assert _json.loads(text) == {"i": i, "items": [i, str(i), sorted({i, i + 1})], "f": i / 3}


def check_field_plan(plan, i):
    payload = {"id": i, "name": "abc", "when": "2024-01-02T03:04:05", "tags": ["x", "y"]}
    assert plan.execute(payload) == {"id": i, "name": "abc",
                                     "when": datetime.datetime(2024, 1, 2, 3, 4, 5), "tags": ["x", "y"]}
    assert plan.execute({**payload, "name": "ABC"}) is None


def check_row_plan(plan, i):
    key = uuid.UUID(int=i)
    rows = [{"id": i, "owner": str(key)}, {"id": i + 1, "owner": None}]
    first, second = plan.execute(rows)
    assert first.__dict__["owner_id"] == ("fk", key, "owner_id", "Model")
    assert second._original_values == {"id": i + 1, "owner_id": None}


def check_conversions(i):
    key = uuid.UUID(int=i)
    assert v.uuid_from_string(str(key)) == key
    assert v.convert(T.INT, str(i)) == i


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def test_all_entry_points_under_thread_switching(fast_switching):
    field_plan, row_plan = make_field_plan(), make_row_plan()
    errors, counts = [], [0] * THREADS
    deadline = time.monotonic() + SECONDS

    def worker(n):
        i = n
        try:
            while time.monotonic() < deadline:
                check_loads_dumps(i)
                check_field_plan(field_plan, i)
                check_row_plan(row_plan, i)
                check_conversions(i)
                counts[n] += 1
                i += THREADS
        except BaseException as error:  # noqa: BLE001 - reported below with its thread
            errors.append((n, error))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert all(counts), counts
