"""The JSON engine with the GIL off: threads that mutate lists, dicts, instances, plans and
bytearrays while other threads encode or parse them. Each mode runs in a child process, so that a
crash fails its test instead of the run; every answer a thread gets is checked."""
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED") or sys._is_gil_enabled(),
    reason="needs a free-threaded interpreter with the GIL off",
)

# Shared by every child: 8 threads started together, each running its body in a loop for the
# given time; the first exception a thread raises fails the child.
PRELUDE = """
import json, sys, threading, time
# After PYTHONPATH: a run that puts other builds of the modules there (check --tsan's, built with
# ThreadSanitizer) runs its children on them too.
sys.path.append({root!r})
from dravik import _json
assert not sys._is_gil_enabled()

SECONDS = {seconds}
errors = []
counter_lock = threading.Lock()
counter = [0]

def unique():
    with counter_lock:
        counter[0] += 1
        return counter[0]

def run(*bodies):
    barrier = threading.Barrier(len(bodies))
    deadline = [0.0]
    def loop(body):
        barrier.wait()
        deadline[0] = deadline[0] or time.monotonic() + SECONDS
        try:
            while time.monotonic() < deadline[0]:
                body()
        except BaseException as error:
            errors.append(error)
            raise
    threads = [threading.Thread(target=loop, args=(body,)) for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    print("ok")
"""


def run_child(body, seconds=1.0):
    code = PRELUDE.format(root=str(ROOT), seconds=seconds) + textwrap.dedent(body)
    env = dict(os.environ, PYTHON_GIL="0")
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0 and result.stdout.strip().endswith("ok"), (
        f"child ended with {result.returncode}\n{result.stdout[-2000:]}\n{result.stderr[-4000:]}"
    )


# Each body's dumpers check that what they got is JSON and of the shape any state of the data has.
MODES = {
    "list mutated while dumped": """
        data = [[1, 2.5, "é" * 3], {"a": [None, True]}, "text", 10**30]
        def dump():
            out = json.loads(_json.dumps(data))
            assert isinstance(out, list)
        def mutate():
            data.append([1, "x" * 40, {"k": 1}])
            data.extend(range(50))
            data.insert(0, {"z": [2.0]})
            del data[1:40]
            if len(data) > 200:
                data.clear()
            data[:] = data[::-1]
        run(dump, dump, dump, dump, dump, mutate, mutate, mutate)
    """,
    "nested lists replaced while dumped": """
        data = [[[i, "é"] for i in range(20)] for _ in range(20)]
        def dump():
            assert isinstance(json.loads(_json.dumps([data, data])), list)
        def mutate():
            for i in range(len(data)):
                data[i] = [[i, str(i) * 3] for _ in range(i % 7)]
                data[i - 1] = []
        run(dump, dump, dump, dump, dump, mutate, mutate, mutate)
    """,
    "dict mutated while dumped": """
        data = {f"k{i}": [i, {"x": i}] for i in range(30)}
        data[1] = "int key"
        data[2.5] = "float key"
        def dump():
            assert isinstance(json.loads(_json.dumps(data)), dict)
        def mutate():
            n = unique()
            for i in range(40):
                data[f"n{n}_{i}"] = {"deep": [n, "é" * (i % 3)]}
            for key in list(data)[:45]:
                data.pop(key, None)
            if n % 5 == 0:
                data.clear()
                data.update({i: "x" for i in range(64)})
        run(dump, dump, dump, dump, dump, mutate, mutate, mutate)
    """,
    "dict values replaced under a hook": """
        data = {f"k{i}": object() for i in range(20)}
        def hook(value):
            data.pop("k3", None)
            return str(type(value).__name__)
        def dump():
            assert isinstance(json.loads(_json.dumps(data, hook)), dict)
        def mutate():
            for i in range(20):
                data[f"k{i}"] = object() if i % 2 else [object(), {"x": object()}]
        run(dump, dump, dump, dump, mutate, mutate, mutate, mutate)
    """,
    "instance attributes changed while Encoder.dumps reads them": """
        class Model:
            pass
        class Slotted:
            __slots__ = ("a", "b")
        plan = _json.ObjectPlan(Model)
        for name in ("a", "b", "c"):
            plan.add(name)
        slotted = _json.ObjectPlan(Slotted)
        slotted.add("a")
        slotted.add("b")
        encoder = _json.Encoder([plan, slotted], default=str)
        models = [Model() for _ in range(20)]
        slots = [Slotted() for _ in range(20)]
        for m in models + slots:
            m.a, m.b = 1, [2]
        for m in models:
            m.c = {"x": 3}
        def dump():
            out = json.loads(encoder.dumps([models, slots]))
            assert isinstance(out, list)
        # Each mutator changes instances of its own: CPython itself does not survive two threads
        # assigning `__dict__` and attributes of one instance at once.
        def mutator(part):
            def mutate():
                n = unique()
                for m in models[part::3]:
                    m.a = [n, "é" * 3]
                    m.c = {"x": n}
                    setattr(m, f"extra{n % 50}", n)
                    if n % 7 == 0:
                        m.__dict__ = {"a": n, "b": None, "c": "new"}
                    if n % 11 == 0:
                        m.__dict__.pop("b", None)
                    else:
                        m.b = "b"
                for s in slots[part::3]:
                    s.a = [n]
                    s.b = {"n": n}
            return mutate
        run(dump, dump, dump, dump, dump, mutator(0), mutator(1), mutator(2))
    """,
    "__dict__ replaced, grown and dropped while Encoder.dumps locks and reads it": """
        # The dict an instance holds is the one whose lock a read needs: one given to it while the
        # read takes its sections, or made by the read itself after `del __dict__`, is stored into
        # (grown, its values released) by the mutator right after, under that dict's own lock.
        class Model:
            pass
        plan = _json.ObjectPlan(Model)
        for name in ("a", "b", "c"):
            plan.add(name)
        encoder = _json.Encoder([plan], default=lambda o: "passed over")
        def fresh(n):
            # A str of its own each time: the one replaced is freed unless something holds it.
            return "".join(["value ", str(n % 10)])
        EXPECTED = {fresh(n) for n in range(10)}
        # One instance per mutator: a read that waits for the instance's lock while its mutator
        # holds it meets a dict replaced meanwhile.
        models = [Model() for _ in range(3)]
        for m in models:
            m.a, m.b, m.c = fresh(0), fresh(1), fresh(2)
        def dump():
            for written in json.loads(encoder.dumps(models)):
                if written != "passed over":
                    assert list(written) == ["a", "b", "c"] and set(written.values()) <= EXPECTED, written
        # Each mutator changes instances of its own (see the mode above).
        def mutator(part):
            def mutate():
                n = unique()
                for m in models[part::3]:
                    m.__dict__ = {"a": fresh(n), "b": fresh(n + 1), "c": fresh(n + 2)}
                    for i in range(12):
                        setattr(m, f"x{i}", fresh(n + i))
                    m.a, m.b = fresh(n + 3), fresh(n + 4)
                    m.__dict__.pop("b", None)
                    m.b = fresh(n)
                    del m.__dict__
                    m.a, m.b, m.c = fresh(n), fresh(n + 1), fresh(n + 2)
            return mutate
        run(dump, dump, dump, dump, dump, mutator(0), mutator(1), mutator(2))
    """,
    "one Encoder shared by every thread, dicts keyed by fresh strs": """
        class Model:
            pass
        plan = _json.ObjectPlan(Model)
        for name in ("id", "name", "tags"):
            plan.add(name)
        encoder = _json.Encoder([plan])
        def dump():
            # Each instance's dict comes from its own parse: keys equal to the plan's names but
            # other objects, different from thread to thread.
            models = []
            for i in range(10):
                m = Model()
                m.__dict__ = _json.loads(b'{"id": 1, "name": "n", "tags": [1, 2]}')
                models.append(m)
            assert json.loads(encoder.dumps(models))[0] == {"id": 1, "name": "n", "tags": [1, 2]}
        run(*[dump] * 8)
    """,
    "ObjectPlan.add while Encoders are built from it": """
        class Model:
            pass
        plan = _json.ObjectPlan(Model)
        instance = Model()
        def add():
            n = unique()
            name = f"f{n}"
            setattr(instance, name, n)
            plan.add(name)
            assert len(plan) >= 1
        def build():
            encoder = _json.Encoder([plan])
            out = json.loads(encoder.dumps(instance))
            assert isinstance(out, dict)
        run(add, add, add, build, build, build, build, build)
    """,
    "the list of plans changed while Encoders are built from it": """
        def fresh():
            return _json.ObjectPlan(type(f"M{unique()}", (), {}))
        plans = [fresh() for _ in range(8)]
        mutating = threading.Lock()
        def build():
            _json.Encoder(plans)
        def mutate():
            # The plans dropped are referred to by the list alone; each class has one plan.
            with mutating:
                plans.append(fresh())
                plans[0] = fresh()
                if len(plans) > 12:
                    del plans[:6]
        run(build, build, build, build, build, mutate, mutate, mutate)
    """,
    "bytearray resized while loads parses it": """
        text = b"[" + b'{"a": [1, 2.5, "xyz"]},' * 2000 + b"0]"
        data = bytearray(text)
        expected = json.loads(text)
        def parse():
            assert _json.loads(data) == expected
        def resize():
            # Whitespace after the text: any state of it parses the same.
            try:
                if len(data) > len(text):
                    del data[len(text):]
                else:
                    data.extend(b" " * 4096)
            except BufferError:
                pass
        run(parse, parse, parse, parse, resize, resize, resize, resize)
    """,
    "uuid.UUID patched and restored while dumps writes UUIDs itself": """
        import types, uuid
        values = [uuid.UUID(int=i) for i in range(50)]
        expected = [str(v) for v in values]
        original = uuid.UUID.__str__
        def dump():
            assert json.loads(_json.dumps(values, _json.standard_default)) == expected
        def patch():
            # A new function of the module's own code each time, which the text written in place
            # stands for as well: the one replaced is freed unless something still holds it.
            uuid.UUID.__str__ = types.FunctionType(original.__code__, original.__globals__)
            _json.standard_default(values[0])
            uuid.UUID.__str__ = types.FunctionType(original.__code__, original.__globals__)
            _json.standard_default(values[0])
        run(dump, dump, dump, dump, dump, dump, patch, patch)
    """,
}


@pytest.mark.parametrize("body", MODES.values(), ids=MODES.keys())
def test_threads_mutating_what_others_encode(body):
    run_child(body)


def test_shared_plans_and_encoders_are_still_freed():
    # Where the GIL is off they count their references deferred, which leaves freeing them to the
    # collector: it must still do so once nothing refers to them (the class and the hook they
    # hold are freed with them).
    import gc
    import weakref

    from dravik import _json

    class Model:
        pass

    def hook(value):
        return str(value)

    plan = _json.ObjectPlan(Model)
    plan.add("a")
    encoder = _json.Encoder([plan], default=hook)
    model = Model()
    model.a = {1}
    assert encoder.dumps(model) == b'{"a":"{1}"}'
    held = [weakref.ref(Model), weakref.ref(hook)]
    del Model, hook, plan, encoder, model
    gc.collect()
    assert [ref() for ref in held] == [None, None]
