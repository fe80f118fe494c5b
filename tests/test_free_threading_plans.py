"""The data engine's plans with the GIL off: shared plans changed while other threads run them,
payload dicts, row lists and rows changed under a run by other threads, Decimal conversions of many
threads. Each stress runs eight threads in a child interpreter, so that a crash fails its test."""
import gc
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
import threading
import tracemalloc
import weakref

import pytest

from conftest import IMPORT_PATH
from dravik import _velarin as v

T, C, F = v.TypeCode, v.ContainerKind, v.FieldFlags

without_gil = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED") or sys._is_gil_enabled(),
    reason="needs a free-threaded interpreter with the GIL off")
# What the build decides, whether the GIL is off or forced on (PYTHON_GIL=1).
free_threaded_build = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="a GIL build refuses a change mid-run (tests/test_field_plan.py, tests/test_row_plan.py)")

# What every stress shares: its threads start together and stop together after SECONDS, and a
# thread's failure is reported by the child after the others are joined.
PRELUDE = '''
import decimal, json, sys, threading, time, uuid
from dravik import _velarin as v
assert not sys._is_gil_enabled()
T, C, F, CF = v.TypeCode, v.ContainerKind, v.FieldFlags, v.ColumnFlags
SECONDS = 1.2
THREADS = 8
failures = []
stop = threading.Event()

def run(*workers):
    """Runs each worker in a loop on its own thread (cycling through `workers`) until SECONDS pass."""
    start = threading.Barrier(THREADS + 1)
    def loop(work):
        start.wait()
        try:
            while not stop.is_set():
                work()
        except BaseException as error:
            failures.append(repr(error))
            stop.set()
    threads = [threading.Thread(target=loop, args=(workers[i % len(workers)],)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    start.wait()
    time.sleep(SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]
    print("ok")
'''

NAMES = [f"f{i}" for i in range(40)]

STRESSES = {
    # `add` while other threads validate: each result holds the fields of one state of the plan,
    # a prefix of the names, every value validated.
    "field_plan_add": '''
names = %(names)r
def fresh():
    plan = v.FieldPlan()
    plan.add(names[0], T.INT, C.NONE, 0, None, None, None, -1, -1)
    return plan
plan = fresh()
payload = {name: i for i, name in enumerate(names)}
text = json.dumps(payload).encode()
lock = threading.Lock()

def adder():
    # A new plan once the shared one is full, which keeps the adders busy.
    global plan
    with lock:
        count = len(plan)
        if count == len(names):
            plan = fresh()
        else:
            plan.add(names[count], T.INT, C.NONE, F.REQUIRED, None, 0, None, -1, -1)

def current():
    # Handed over under the lock: a module global is published with a relaxed store, which
    # ThreadSanitizer cannot see order the new plan's construction before its first run.
    with lock:
        return plan

def check(result):
    keys = list(result)
    assert keys == names[:len(keys)], keys
    assert all(result[name] == payload[name] for name in keys)

def execute():
    check(current().execute(payload))

def execute_json():
    check(current().execute_json(text))

run(adder, execute, execute_json, execute)
''',
    # `add` and `set_model` while other threads hydrate: each instance is of one of the models,
    # with the columns of one state of the plan.
    "row_plan_change": '''
names = %(names)r
class A: pass
class B: pass
wrap = lambda value, field_name, owner_model_name: value
def fresh():
    plan = v.RowPlan()
    plan.set_model(A, wrap, "A")
    plan.add(names[0], names[0], T.INT, 0)
    return plan
plan = fresh()
rows = [{name: i for i, name in enumerate(names)} for _ in range(20)]
lock = threading.Lock()

def change():
    global plan
    with lock:
        count = len(plan)
        if count == len(names):
            plan = fresh()
            return
        plan.set_model(B if count %% 2 else A, wrap, "M")
        plan.add(names[count], names[count], T.INT, 0)

def current():
    # Handed over under the lock, as in the FieldPlan mode.
    with lock:
        return plan

def hydrate():
    result = current().execute(rows)
    assert result is not None
    for instance in result:
        assert type(instance) in (A, B)
        keys = [key for key in vars(instance) if key != "_original_values"]
        assert keys == names[:len(keys)], keys

def hydrate_tuples():
    shared = current()
    count = len(shared)
    result = shared.execute_tuples([tuple(range(count))] * 20)
    # A change between len() and the run declines, as a row of another length does.
    assert result is None or all(type(instance) in (A, B) for instance in result)

run(change, hydrate, hydrate_tuples, hydrate)
''',
    # A payload dict, the dict and list values of its fields, and a bytearray value, changed by
    # other threads while validations read them: every answer is None or a validated dict.
    "payload_mutated": '''
plan = v.FieldPlan()
plan.add("a", T.INT, C.NONE, 0, None, None, None, -1, -1)
plan.add("items", T.INT, C.LIST, 0, None, None, None, -1, -1)
plan.add("map", T.INT, C.DICT, 0, None, None, None, -1, -1)
plan.add("blob", T.BYTES, C.NONE, 0, None, None, None, -1, -1)
for i in range(12):
    plan.add(f"k{i}", T.STR, C.NONE, 0, None, None, None, -1, -1)
payload = {"a": 1, "items": list(range(50)), "map": {str(i): i for i in range(50)}, "blob": bytearray(b"x" * 64)}

def mutate_payload():
    for i in range(12):
        payload[f"k{i}"] = "v" * i
    for i in range(64):
        payload[f"extra{i}"] = i
    for i in range(64):
        payload.pop(f"extra{i}", None)
    for i in range(12):
        payload.pop(f"k{i}", None)

def mutate_values():
    items, mapping, blob = payload["items"], payload["map"], payload["blob"]
    items.extend(range(200)); del items[50:]; items.clear(); items.extend(range(50))
    for i in range(50, 120):
        mapping[str(i)] = i
    for i in range(50, 120):
        mapping.pop(str(i), None)
    blob.extend(b"y" * 4096); del blob[64:]; blob[:] = b"z" * 8

def execute():
    result = plan.execute(payload)
    if result is not None:
        assert result["a"] == 1 and all(type(x) is int for x in result["items"])
        assert all(type(x) is int for x in result["map"].values())
        assert set(result["blob"]) <= {ord("x"), ord("y"), ord("z")}

run(mutate_payload, mutate_values, execute, execute)
''',
    # A row list and its row dicts changed by other threads while hydrations read them.
    "rows_mutated": '''
class M: pass
plan = v.RowPlan()
plan.set_model(M, lambda value, field_name, owner_model_name: value, "M")
for i in range(8):
    plan.add(f"c{i}", f"c{i}", T.INT, 0)
row = {f"c{i}": i for i in range(8)}
rows = [dict(row) for _ in range(30)]
tuples = [tuple(range(8)) for _ in range(30)]

def mutate_rows():
    rows.extend(dict(row) for _ in range(100)); del rows[30:]
    rows[:] = [dict(row) for _ in range(30)]
    tuples.extend([tuple(range(8))] * 100); del tuples[30:]; tuples.clear(); tuples.extend([tuple(range(8))] * 30)

def mutate_cells():
    for r in rows[:10]:
        for i in range(20):
            r[f"x{i}"] = i
        for i in range(20):
            r.pop(f"x{i}", None)
        r["c0"] = 0

def hydrate():
    result = plan.execute(rows)
    assert result is None or all(vars(m)["c1"] == 1 for m in result)
    result = plan.execute_tuples(tuples)
    assert result is None or all(vars(m)["c7"] == 7 for m in result)

run(mutate_rows, mutate_cells, hydrate, hydrate)
''',
    # Decimal fields and columns from every thread at once: each thread converts through its own
    # context, and every value is exact.
    "decimals": '''
plan = v.FieldPlan()
plan.add("price", T.DECIMAL, C.NONE, F.REQUIRED, None, None, None, -1, -1, max_digits=30, decimal_places=10)
plan.add("cost", T.DECIMAL, C.NONE, 0, None, None, None, -1, -1)
class M: pass
rows_plan = v.RowPlan()
rows_plan.set_model(M, lambda value, field_name, owner_model_name: value, "M")
rows_plan.add("d", "d", T.DECIMAL, 0)
texts = ["12345678901234567890.0123456789", "-0.5", "1", "99.99"]

def fields():
    for text in texts:
        result = plan.execute({"price": text, "cost": int(float(text))})
        assert str(result["price"]) == text and result["cost"] == int(float(text)), result

def columns():
    result = rows_plan.execute([{"d": text} for text in texts])
    assert [str(vars(m)["d"]) for m in result] == texts

run(fields, columns)
''',
    # The module executed again, after it left `sys.modules`, while other threads call its
    # functions the way that goes through their nanobind functions (by keyword).
    "module_executed_again": '''
import importlib
def reimport():
    sys.modules.pop("dravik._velarin", None)
    importlib.import_module("dravik._velarin")

def call():
    for _ in range(50):
        assert v.convert(code=T.INT, raw="12") == 12
        assert v.uuid_from_string(s="12345678123456781234567812345678") is not None

# One thread imports: another's removal from `sys.modules` in the middle of an import would fail
# that import.
run(reimport, *[call] * (THREADS - 1))
''',
}


def run_child(script):
    env = dict(os.environ, PYTHONPATH=IMPORT_PATH)
    return subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", script], capture_output=True, text=True,
                          timeout=120, env=env)


@without_gil
@pytest.mark.parametrize("name", sorted(STRESSES))
def test_stress(name):
    script = PRELUDE + textwrap.dedent(STRESSES[name] % {"names": NAMES})
    child = run_child(script)
    assert child.returncode == 0 and child.stdout.strip() == "ok", (child.returncode, child.stdout, child.stderr[-3000:])


class Model:
    pass


class Other:
    pass


@free_threaded_build
def test_field_plan_run_keeps_the_records_it_started_with():
    """An `add` made mid-run (here by the run's own pattern) is allowed on a free-threaded build:
    the run ends with the fields it began with, and the next run has the new one."""
    plan = v.FieldPlan()

    class Adding:
        def search(self, text):
            plan.add("late", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
            return re.search("", text)

    plan.add("a", T.STR, C.NONE, 0, None, None, None, -1, -1, pattern=Adding())
    plan.add("b", T.INT, C.NONE, 0, None, None, None, -1, -1)
    assert plan.execute({"a": "x", "b": 1}) == {"a": "x", "b": 1}
    assert len(plan) == 3
    # The new field is required: a payload without it now declines, one with it passes.
    assert plan.execute({"a": "x", "b": 1}) is None
    assert plan.execute_json(b'{"a": "x", "b": 1, "late": 2}') == {"a": "x", "b": 1, "late": 2}


@free_threaded_build
def test_row_plan_run_keeps_the_model_and_columns_it_started_with():
    """`set_model` and `add` made mid-run by the foreign-key wrapper: every row of that run is
    hydrated with the model and columns it began with."""
    plan = v.RowPlan()

    def wrap(value, field_name, owner_model_name):
        if len(plan) == 2:
            plan.set_model(Other, wrap, "Other")
            plan.add("c", "c", T.INT, 0)
        return value

    plan.set_model(Model, wrap, "Model")
    plan.add("a", "a", T.INT, v.ColumnFlags.FK_WRAP)
    plan.add("b", "b", T.INT, 0)
    rows = [{"a": i, "b": -i, "c": 0} for i in range(3)]
    first = plan.execute(rows)
    assert [type(m) for m in first] == [Model] * 3
    assert [vars(m) for m in first] == [{"a": i, "b": -i, "_original_values": {"a": i, "b": -i}} for i in range(3)]
    second = plan.execute(rows)
    assert [type(m) for m in second] == [Other] * 3 and vars(second[0])["c"] == 0


@pytest.mark.parametrize("make", [v.FieldPlan, v.RowPlan])
def test_a_dropped_plan_is_freed(make):
    """Without the GIL a plan's reference count is deferred, and the collector frees it; with the
    GIL its count frees it. Either way a dropped plan, and one that holds itself, goes."""
    plan = make()
    if make is v.FieldPlan:
        plan.add("self", T.NESTED, C.NONE, 0, None, None, None, -1, -1, nested_plan=plan)
    else:
        plan.set_model(Model, plan.execute, "Model")
    gone = weakref.ref(plan)
    del plan
    gc.collect()
    assert gone() is None


@without_gil
def test_each_thread_frees_its_decimal_context_when_it_ends():
    """Plain decimal text converts through a context of the thread's own: many short threads
    that each convert leave no more memory behind than as many that do not."""
    plan = v.FieldPlan()
    plan.add("d", T.DECIMAL, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    row_plan = v.RowPlan()
    row_plan.set_model(Model, plan.execute, "Model")
    row_plan.add("d", "d", T.DECIMAL, 0)

    def convert():
        assert str(plan.execute({"d": "1.25"})["d"]) == "1.25"
        assert str(vars(row_plan.execute([{"d": "7.5"}])[0])["d"]) == "7.5"

    def growth(work, threads=200):
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(threads):
            thread = threading.Thread(target=work)
            thread.start()
            thread.join()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before

    tracemalloc.start()
    try:
        growth(convert, 20)
        control = growth(lambda: None)
        converting = growth(convert)
    finally:
        tracemalloc.stop()
    # A context kept per thread would leave about 250 bytes for each of the 200.
    assert converting - control < 10_000, (control, converting)


@pytest.mark.parametrize("after_a_run", [False, True], ids=["before any run", "after a run"])
def test_what_a_replaced_model_leaves(after_a_run):
    """A model replaced before the plan's first run is released at once. After a run, without
    the GIL, another thread may still be running with it: the plan keeps it until it is freed;
    with the GIL a run in progress refuses the change, and the replaced one is released at once."""
    plan = v.RowPlan()
    wrapper = lambda value, field_name, owner_model_name: value  # noqa: E731
    plan.set_model(Model, wrapper, "Model")
    if after_a_run:
        assert plan.execute([]) == []
    released = weakref.ref(wrapper)
    del wrapper
    plan.set_model(Other, print, "Other")
    kept = after_a_run and bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert (released() is not None) is kept
    del plan
    gc.collect()
    assert released() is None


@without_gil
def test_thread_objects_outlive_their_entry_dropped_from_the_thread_state():
    """Each thread's own decimal context and result templates hang on its thread state's dict,
    which Python code can dig out of the collector: code that drops the entry mid-life leaves the
    next conversions working. In a child, as the interpreter's own dicts are found on the way."""
    script = PRELUDE + textwrap.dedent('''
        import gc
        plan = v.FieldPlan()
        for i in range(10):
            plan.add(f"f{i}", T.INT, C.NONE, 0, None, None, None, -1, -1)
        plan.add("d", T.DECIMAL, C.NONE, 0, None, None, None, -1, -1)
        payload = {**{f"f{i}": i for i in range(10)}, "d": "1.5"}
        def drop_entries():
            key = "dravik._velarin.thread_objects"
            dropped = 0
            for found in gc.get_objects():
                # The interpreter's dict of interned strings holds the key too, as a key.
                if type(found) is dict and type(found.get(key)).__name__ == "PyCapsule":
                    del found[key]
                    dropped += 1
            return dropped
        for _ in range(3):
            assert plan.execute(payload) == {**payload, "d": decimal.Decimal("1.5")}
            assert drop_entries() == 1
        print("ok")
    ''')
    child = run_child(script)
    assert child.returncode == 0 and child.stdout.strip() == "ok", (child.returncode, child.stdout, child.stderr[-3000:])
