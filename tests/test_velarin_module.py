"""The data engine's module: namespaces, signatures and import behaviour."""
import subprocess
import sys
import types

import pytest

from dravik import _velarin as v

NAMESPACES = {
    "TypeCode": (
        "Type codes shared by both plans.",
        dict(PASSTHROUGH=0, STR=1, INT=2, FLOAT=3, BOOL=4, DATE=5, DATETIME=6, TIME=7, DECIMAL=8,
             UUID=9, JSON=10, BYTES=11, DURATION=14, CHOICE=15, ENUM=17, NESTED=18, UNSUPPORTED=255),
    ),
    "ContainerKind": ("Container shapes for FieldPlan fields.", dict(NONE=0, LIST=1, SET=2, TUPLE=3, DICT=4)),
    "FieldFlags": (
        "Per-field flag bits for FieldPlan.",
        dict(REQUIRED=1, ALLOW_NULL=2, HAS_DEFAULT=4, READ_ONLY=8, TRIM=16, ALLOW_BLANK=32),
    ),
    "ColumnFlags": ("Per-column flag bits for RowPlan.", dict(FK_WRAP=1, NULLABLE=2)),
}


def test_module_docstring():
    assert v.__doc__ == "Dravik native data engine: batch hydration and validation plans."


@pytest.mark.parametrize("name", NAMESPACES)
def test_namespace_is_registered_submodule(name):
    doc, members = NAMESPACES[name]
    space = getattr(v, name)
    assert type(space) is types.ModuleType
    assert space.__name__ == f"dravik._velarin.{name}"
    assert sys.modules[f"dravik._velarin.{name}"] is space
    assert space.__doc__ == doc
    public = {k: getattr(space, k) for k in dir(space) if not k.startswith("_")}
    assert public == members
    assert all(type(value) is int for value in public.values())
    assert [k for k in vars(space) if not k.startswith("_")] == list(members)


def test_type_code_gaps():
    values = {getattr(v.TypeCode, k) for k in dir(v.TypeCode) if not k.startswith("_")}
    assert not values & {12, 13, 16}
    assert v.FieldFlags.REQUIRED | v.FieldFlags.ALLOW_BLANK == 33


@pytest.mark.parametrize("name, doc", [
    ("noop", "Do nothing. Used to measure the Python<->native call cost."),
    ("uuid_from_string", "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'."),
    ("convert", "Convert one value by TypeCode. Parity-test entry point."),
])
def test_function_docstrings(name, doc):
    assert getattr(v, name).__doc__.rstrip().endswith(doc)


@pytest.mark.parametrize("call", [
    lambda: v.noop(1),
    lambda: v.uuid_from_string(None),
    lambda: v.uuid_from_string(),
    lambda: v.convert(2**31, "x"),
    lambda: v.convert(-2**31 - 1, "x"),
    lambda: v.convert(1.0, "x"),
    lambda: v.convert(None, "x"),
    lambda: v.convert(1, "x", "y"),
    lambda: v.convert(code=1, value="x"),
], ids=["noop-arg", "uuid-none", "uuid-missing", "code-2**31", "code-below-int32", "code-float",
        "code-none", "extra-arg", "unknown-keyword"])
def test_argument_mismatch_raises_binding_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_integer_parameters_accept_index_objects_and_subclasses():
    class Index:
        def __index__(self):
            return 1

    class IntSub(int):
        pass

    assert v.noop() is None
    assert v.convert(Index(), 5) == "5"
    assert v.convert(IntSub(2), "7") == 7
    assert v.convert(code=1, raw=None) == "None"


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_import_fails_when_uuid_class_is_not_a_type_and_retry_succeeds():
    out = run_python("""
import uuid, sys
real = uuid.UUID
uuid.UUID = 5
try:
    import dravik._velarin
except ImportError as e:
    print(str(e)); print(type(e.__cause__).__name__, e.__cause__); print(e.__context__ is e.__cause__)
sys.modules.pop("dravik._velarin", None)
uuid.UUID = real
import dravik._velarin as v
print(type(v.uuid_from_string("12345678123456781234567812345678")) is real)
""").splitlines()
    assert out == [
        "Encountered an error while initializing the extension.",
        "TypeError uuid.UUID is not a type",
        "True",
        "True",
    ]


def test_reimport_reuses_cache():
    out = run_python("""
import sys, importlib
import dravik._velarin as first
del sys.modules["dravik._velarin"]
second = importlib.import_module("dravik._velarin")
print(second is not first, second.convert(second.TypeCode.DATE, "2024-01-31"))
""")
    assert out.strip() == "True 2024-01-31"


def test_reimported_modules_are_whole_and_share_the_plan_classes():
    # Both engines dropped from sys.modules (with their namespaces) and imported again, twice: each
    # new module has what the first had, and plans from every module object run, nest and hydrate.
    script = """
import gc, sys, importlib, types
import dravik

def fresh(name):
    for key in [k for k in sys.modules if k == name or k.startswith(name + ".")]:
        del sys.modules[key]
    delattr(dravik, name.rpartition(".")[2])
    return importlib.import_module(name)

class Model:
    pass

def plans(v):
    field = v.FieldPlan()
    field.add("n", v.TypeCode.INT, v.ContainerKind.NONE, v.FieldFlags.REQUIRED, None, None, None, -1, -1)
    rows = v.RowPlan()
    rows.set_model(Model, lambda *a: None, "Model")
    rows.add("id", "id", v.TypeCode.INT, 0)
    return field, rows

def public(m):
    return {k: type(getattr(m, k)).__name__ for k in dir(m) if not k.startswith("__")}

first_v = importlib.import_module("dravik._velarin")
first_j = importlib.import_module("dravik._json")
vs, js = [first_v], [first_j]
for _ in range(2):
    vs.append(fresh("dravik._velarin"))
    js.append(fresh("dravik._json"))
print(all(public(v) == public(first_v) for v in vs), all(public(j) == public(first_j) for j in js))
print(all(v.FieldPlan is first_v.FieldPlan and v.RowPlan is first_v.RowPlan for v in vs)
      and all(j.ObjectPlan is first_j.ObjectPlan and j.Encoder is first_j.Encoder for j in js))
print(sys.modules["dravik._velarin.TypeCode"] is vs[-1].TypeCode)
built = [plans(v) for v in vs]
for v, (field, rows) in zip(vs, built):
    outer = v.FieldPlan()
    outer.add("inner", v.TypeCode.NESTED, 0, 1, None, None, None, -1, -1, nested_plan=built[0][0])
    assert field.execute({"n": "7"}) == {"n": 7} and outer.execute({"inner": {"n": 1}}) == {"inner": {"n": 1}}
    assert rows.execute([{"id": 3}])[0].id == 3 and len(field) == 1 and len(rows) == 1
    assert v.convert(v.TypeCode.DATE, "2024-01-31").isoformat() == "2024-01-31"
print([j.dumps(j.loads(b'{"a":[1,2.5,null]}')) for j in js] == [b'{"a":[1,2.5,null]}'] * 3
      and [j.Encoder([j.ObjectPlan(Model)]).dumps(Model()) for j in js] == [b'{}'] * 3)
del vs, js, built, field, rows, outer, v
gc.collect()
live = [m for m in gc.get_objects() if isinstance(m, types.ModuleType) and m.__name__ == "dravik._velarin"]
print(len(live))
"""
    done = subprocess.run([sys.executable, "-W", "error", "-c", script],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    # The classes keep the module that registered them; later module objects are freed.
    assert done.stdout.split("\n") == ["True True", "True", "True", "True", "2", ""]
