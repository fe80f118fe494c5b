"""With the GIL off, threads that change plans, encoders, containers, instances and buffers while
other threads run them: the process never crashes, and every answer comes from one state that the
changing threads made (or is a clean refusal, such as the BufferError of a resize). Each mode runs
in a child process, so that a crash fails its test instead of ending pytest."""
import os
import signal
import subprocess
import sys

import pytest

from conftest import FREE_THREADED, IMPORT_PATH, needs_gil_off

SECONDS = 1.5


def test_the_gil_stays_off_once_both_engines_are_imported():
    """conftest imported both engines before this test: on a free-threaded interpreter the GIL is
    still off, unless the run forced it on (PYTHON_GIL=1, -X gil=1)."""
    if not FREE_THREADED:
        pytest.skip(f"a GIL build (Python {sys.version_info.major}.{sys.version_info.minor}) always has its GIL")
    assert sys._is_gil_enabled() == (sys.flags.gil == 1)


# Eight threads: the mutators of a mode, then its readers in turn. Each repeats its step until the
# time is up; a reader checks each answer and raises on one that no state of the mutators gives.
PRELUDE = r'''
import sys, threading, time
from dravik import _json, _velarin as v

T, C, F = v.TypeCode, v.ContainerKind, v.FieldFlags
SECONDS = float(sys.argv[1])
THREADS = 8


def stress(mutators, readers):
    steps = [*mutators, *(readers[i % len(readers)] for i in range(THREADS - len(mutators)))]
    counts, failures = [0] * THREADS, []
    start = threading.Barrier(THREADS)

    def run(n):
        step = steps[n]
        start.wait()
        deadline = time.monotonic() + SECONDS
        try:
            while time.monotonic() < deadline:
                for _ in range(10):
                    step()
                counts[n] += 10
        except BaseException as error:  # reported below with the step that met it
            failures.append(f"{step.__name__}: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=run, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        sys.exit("\n".join(failures[:8]))
    print("ok", counts)


def unless_mid_run(change, *args):
    """A change of a plan, which the plan may refuse while a run of it is under way, as a GIL build
    refuses one from inside a run's callback: that refusal is a clean answer too."""
    try:
        change(*args)
    except RuntimeError as error:
        assert "called while the plan is" in str(error), error
'''

# FieldPlan.add while other threads run the plan: a run sees the fields of one moment, a prefix of
# the final list, on dict payloads and JSON texts alike. A plan that has all its fields is replaced
# by a new one, so that adds go on for the whole time.
FIELD_PLAN_ADD = r'''
WIDTH = 40
payload = {"id": 7, **{f"f{i}": i for i in range(WIDTH)}}
text = _json.dumps(payload)
plan = [None]

def new_plan():
    fresh = v.FieldPlan()
    fresh.add("id", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
    plan[0] = fresh

def add_field():
    current = plan[0]
    if len(current) > WIDTH:
        new_plan()
    else:
        unless_mid_run(current.add, f"f{len(current) - 1}", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)

def check(result):
    names = ["id", *(f"f{i}" for i in range(len(result) - 1))]
    assert list(result) == names and result == {name: payload[name] for name in names}, result

def execute():
    check(plan[0].execute(payload))

def execute_json():
    check(plan[0].execute_json(text))

def nested():
    outer = v.FieldPlan()
    outer.add("inner", T.NESTED, C.NONE, F.REQUIRED, None, None, None, -1, -1, nested_plan=plan[0])
    check(outer.execute({"inner": payload})["inner"])

new_plan()
stress([add_field], [execute, execute_json, nested])
'''

# RowPlan.add and set_model while other threads hydrate pages: every instance of a page is of the
# one model and has the one list of columns that the run started with, and its snapshot is what
# it holds.
ROW_PLAN_CHANGES = r'''
WIDTH = 24
class A:
    pass
class B:
    pass
def related(value, field_name, owner_model_name):
    return (value, field_name, owner_model_name)
row = {"id": 1, **{f"c{i}": i for i in range(WIDTH)}}
rows = [row] * 4
plan = [None]

def new_plan():
    fresh = v.RowPlan()
    fresh.set_model(A, related, "A")
    fresh.add("id", "id", T.INT, 0)
    plan[0] = fresh

def add_column():
    current = plan[0]
    if len(current) > WIDTH:
        new_plan()
    else:
        unless_mid_run(current.add, f"c{len(current) - 1}", f"c{len(current) - 1}", T.INT, 0)

models = [A, B]
def set_model():
    models.reverse()
    unless_mid_run(plan[0].set_model, models[0], related, models[0].__name__)

def check(page):
    kinds = {(type(obj), tuple(vars(obj))) for obj in page}
    assert len(kinds) == 1, kinds
    for obj in page:
        attrs = {k: x for k, x in vars(obj).items() if k != "_original_values"}
        names = ["id", *(f"c{i}" for i in range(len(attrs) - 1))]
        assert type(obj) in (A, B) and list(attrs) == names, (type(obj), list(attrs))
        assert attrs == obj._original_values == {name: row[name] for name in names}

def execute():
    check(plan[0].execute(rows))

def execute_tuples():
    current = plan[0]
    width = len(current)
    page = current.execute_tuples([(1, *range(width - 1))] * 4)
    # A column added since the length was read makes the rows too short: the run declines.
    if page is not None:
        check(page)

new_plan()
stress([add_column, set_model], [execute, execute_tuples])
'''

# ObjectPlan.add while Encoders copy the plan and others write with them: an Encoder writes the
# fields its copy took, the same for every instance of one call.
OBJECT_PLAN_ADD = r'''
WIDTH = 40
class M:
    pass
obj = M()
for i in range(WIDTH):
    setattr(obj, f"a{i}", i)
plan, encoder = [None], [None]

def new_plan():
    plan[0] = _json.ObjectPlan(M)
    encoder[0] = _json.Encoder([plan[0]])

def add_field():
    current = plan[0]
    if len(current) >= WIDTH:
        new_plan()
    else:
        current.add(f"a{len(current)}")

def build_encoder():
    encoder[0] = _json.Encoder([plan[0]])

def check(text):
    first, second = _json.loads(text)
    assert first == second == {f"a{i}": i for i in range(len(first))}, (first, second)

def dumps():
    check(encoder[0].dumps([obj, obj]))

def build_and_dumps():
    check(_json.Encoder([plan[0]]).dumps([obj, obj]))

new_plan()
stress([add_field, build_encoder], [dumps, build_and_dumps])
'''

# Lists and dicts changed while dumps writes them: the text is valid JSON of values the mutators
# stored.
CONTAINERS_DUMPS = r'''
import random
VALUES = [1, "two", 3.5, None, [4, "five"], {"six": 6}]
items = list(VALUES)
members = {str(i): value for i, value in enumerate(VALUES)}
doc = {"items": items, "members": members, "nested": [items, members]}
# One generator per changing thread.
list_rng, dict_rng = random.Random(1), random.Random(2)

def change_list():
    rng = list_rng
    action = rng.randrange(4)
    if action == 0:
        items.append(rng.choice(VALUES))
    elif action == 1 and items:
        items.pop()
    elif action == 2 and items:
        items[rng.randrange(len(items))] = rng.choice(VALUES)
    elif len(items) > 64:
        items.clear()

def change_dict():
    rng = dict_rng
    key = str(rng.randrange(12))
    if rng.randrange(2):
        members[key] = rng.choice(VALUES)
    else:
        members.pop(key, None)

def check(loaded):
    for value in loaded:
        assert value in VALUES, value

def check_members(loaded):
    assert all(key in {str(i) for i in range(12)} and value in VALUES for key, value in loaded.items()), loaded

def dumps():
    out = _json.loads(_json.dumps(doc))
    check(out["items"])
    check_members(out["members"])
    check(out["nested"][0])
    check_members(out["nested"][1])

def dumps_hook():
    # A hook lets Python run mid-walk, then the walk goes on over the changing containers.
    out = _json.loads(_json.dumps([items, object(), members, object()], default=lambda o: 0))
    check(out[0])
    check_members(out[2])

stress([change_list, change_dict], [dumps, dumps_hook])
'''

# Payload dicts changed while FieldPlan.execute reads them, and row lists and rows while RowPlan
# runs over them: an answer is None (a decline, as for a payload that lacks a field) or holds
# values the mutators stored.
PAYLOADS_AND_ROWS = r'''
import random
plan = v.FieldPlan()
plan.add("id", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
plan.add("name", T.STR, C.NONE, 0, None, None, None, -1, -1)
plan.add("tags", T.STR, C.LIST, 0, None, None, None, -1, -1)
payload = {"id": 1, "name": "a", "tags": ["x"]}
IDS, NAMES, TAGS = [1, 2, "3"], ["a", "bb"], [["x"], ["y", "z"], []]

class Model:
    pass
rows_plan = v.RowPlan()
rows_plan.set_model(Model, lambda *args: args, "Model")
rows_plan.add("id", "id", T.INT, 0)
rows_plan.add("name", "name", T.STR, 0)
rows = [{"id": i, "name": "n"} for i in range(8)]
payload_rng, rows_rng = random.Random(3), random.Random(4)

def change_payload():
    rng = payload_rng
    action = rng.randrange(4)
    if action == 0:
        payload["id"] = rng.choice(IDS)
    elif action == 1:
        payload.pop("name", None)
    elif action == 2:
        payload["name"] = rng.choice(NAMES)
    else:
        # A new list, then changed where the plan may be reading it.
        tags = payload["tags"] = list(rng.choice(TAGS))
        tags.append("w")

def change_rows():
    rng = rows_rng
    action = rng.randrange(3)
    if action == 0 and len(rows) < 32:
        rows.append({"id": len(rows), "name": "n"})
    elif action == 1 and rows:
        rows.pop()
    elif rows:
        row = rows[rng.randrange(len(rows))]
        row["name"] = rng.choice(NAMES)
        # A row without its key makes the run decline.
        if "id" in row:
            del row["id"]
        else:
            row["id"] = 0

def execute():
    result = plan.execute(payload)
    if result is None:
        return
    assert result["id"] in (1, 2, 3) and result.get("name", "a") in NAMES, result
    assert all(tag in ("x", "y", "z", "w") for tag in result.get("tags", [])), result

def hydrate():
    page = rows_plan.execute(rows)
    if page is None:
        return
    for obj in page:
        assert type(obj) is Model and obj.name in ("n", *NAMES) and isinstance(obj.id, int), vars(obj)
        assert vars(obj)["_original_values"] == {"id": obj.id, "name": obj.name}

stress([change_payload, change_rows], [execute, hydrate])
'''

# An instance's attributes set, deleted and its __dict__ replaced while Encoder.dumps reads it:
# it is written whole from values it held, or, missing an attribute, passed to the hook.
INSTANCES_ENCODER = r'''
import random
class M:
    pass
VALUES = [1, "two", [3], {"four": 4}, None]
obj = M()
obj.a, obj.b, obj.c = 1, "two", None
plan = _json.ObjectPlan(M)
for name in "abc":
    plan.add(name)
encoder = _json.Encoder([plan], default=lambda o: "passed over")
attributes_rng, dict_rng = random.Random(5), random.Random(6)

def change_attributes():
    rng = attributes_rng
    name = rng.choice("abc")
    if rng.randrange(3):
        setattr(obj, name, rng.choice(VALUES))
    else:
        obj.__dict__.pop(name, None)

def replace_dict():
    rng = dict_rng
    obj.__dict__ = {name: rng.choice(VALUES) for name in "abc" if rng.randrange(4)}

def dumps():
    out = _json.loads(encoder.dumps([obj, obj]))
    for written in out:
        if written != "passed over":
            assert list(written) == ["a", "b", "c"] and all(x in VALUES for x in written.values()), written

stress([change_attributes, replace_dict], [dumps])
'''

# A bytearray resized while loads and execute_json parse it: the parse holds an export of the
# buffer, so a resize meanwhile fails with BufferError, and every parse reads one whole document.
BUFFERS_RESIZED = r'''
import random
DOCS = [_json.dumps({"id": i, "name": "n" * (1 + 37 * i)}) for i in range(6)]
LOADED = [_json.loads(doc) for doc in DOCS]
buffer = bytearray(DOCS[0])
plan = v.FieldPlan()
plan.add("id", T.INT, C.NONE, F.REQUIRED, None, None, None, -1, -1)
plan.add("name", T.STR, C.NONE, F.REQUIRED, None, None, None, -1, -1)
rng = random.Random(7)

def resize():
    # Always to another length: a write of the same length is no resize, which an export does not
    # stop, and would race with the parse in the caller's own code.
    try:
        buffer[:] = rng.choice([doc for doc in DOCS if len(doc) != len(buffer)])
    except BufferError:
        pass

def loads():
    assert _json.loads(buffer) in LOADED

def execute_json():
    assert plan.execute_json(buffer) in LOADED

stress([resize], [loads, execute_json])
'''

MODES = {
    "FieldPlan.add while the plan runs": FIELD_PLAN_ADD,
    "RowPlan.add and set_model while the plan hydrates": ROW_PLAN_CHANGES,
    "ObjectPlan.add while Encoders copy and use it": OBJECT_PLAN_ADD,
    "lists and dicts changed while dumps writes them": CONTAINERS_DUMPS,
    "payload dicts and row lists changed while the plans read them": PAYLOADS_AND_ROWS,
    "instance attributes changed while Encoder.dumps reads them": INSTANCES_ENCODER,
    "a bytearray resized while loads and execute_json parse it": BUFFERS_RESIZED,
}


@needs_gil_off
@pytest.mark.parametrize("script", MODES.values(), ids=MODES.keys())
def test_threads_changing_what_others_run_never_crash_and_answers_come_from_one_state(script):
    proc = subprocess.run([sys.executable, "-P", "-c", PRELUDE + script, str(SECONDS)],
                          env=dict(os.environ, PYTHONPATH=IMPORT_PATH), capture_output=True, text=True,
                          timeout=120)
    died = f"killed by {signal.Signals(-proc.returncode).name}" if proc.returncode < 0 else f"exit {proc.returncode}"
    assert proc.returncode == 0 and proc.stdout.startswith("ok"), f"{died}\n{proc.stderr[-3000:]}"
