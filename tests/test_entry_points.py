"""The public functions and methods as the tools users already use see them: profilers list each
call (cProfile's entries, `sys.setprofile`'s C-call events), `inspect.signature` gives the stubs'
parameters, and every call shape that nanobind refused is refused with the very TypeError it gave."""

import ast
import cProfile
import functools
import importlib
import inspect
import pstats
import pydoc
import sys

import pytest

from conftest import PACKAGE
from dravik import _json, _velarin
from dravik._json import Encoder, ObjectPlan, dumps, loads, standard_default
from dravik._velarin import FieldPlan, RowPlan, convert, uuid_from_string
from dravik._velarin import TypeCode as T
import small_plans
from small_plans import field_plan


class Model:
    pass


def row_plan():
    return small_plans.row_plan(Model)


def encoder():
    plan = ObjectPlan(Model)
    plan.add("a")
    return Encoder([plan])


def model(**attrs):
    obj = Model()
    obj.__dict__.update(attrs)
    return obj


# (the entry point as cProfile names it, the call): every public function and method, called the
# way the framework calls it, and once by keyword (the call that nanobind's dispatcher takes).
CALLS = [
    ("built-in method dravik._json.dumps", lambda: dumps([1])),
    ("built-in method dravik._json.dumps", lambda: dumps(obj=[1], default=repr)),
    ("built-in method dravik._json.loads", lambda: loads(b"[1]")),
    ("built-in method dravik._json.loads", lambda: loads(data=b"[1]")),
    ("built-in method dravik._json.noop", lambda: _json.noop()),
    ("built-in method dravik._json.standard_default", lambda: standard_default(T)),
    ("built-in method dravik._velarin.noop", lambda: _velarin.noop()),
    ("built-in method dravik._velarin.uuid_from_string", lambda: uuid_from_string("x")),
    ("built-in method dravik._velarin.convert", lambda: convert(T.INT, "1")),
    ("built-in method dravik._velarin.convert", lambda: convert(code=T.INT, raw="1")),
    ("method 'add' of 'dravik._velarin.FieldPlan' objects", lambda: field_plan()),
    ("method 'execute' of 'dravik._velarin.FieldPlan' objects", lambda: field_plan().execute({"n": 1})),
    ("method 'execute' of 'dravik._velarin.FieldPlan' objects", lambda: field_plan().execute(payload={"n": 1})),
    ("method 'execute_json' of 'dravik._velarin.FieldPlan' objects", lambda: field_plan().execute_json(b'{"n":1}')),
    ("method 'set_model' of 'dravik._velarin.RowPlan' objects", lambda: row_plan()),
    ("method 'add' of 'dravik._velarin.RowPlan' objects", lambda: row_plan()),
    ("method 'execute' of 'dravik._velarin.RowPlan' objects", lambda: row_plan().execute([{"a": 1}])),
    ("method 'execute_tuples' of 'dravik._velarin.RowPlan' objects", lambda: row_plan().execute_tuples([(1,)])),
    ("method 'execute_tuples' of 'dravik._velarin.RowPlan' objects", lambda: row_plan().execute_tuples(rows=[(1,)])),
    ("method 'add' of 'dravik._json.ObjectPlan' objects", lambda: encoder()),
    ("method 'dumps' of 'dravik._json.Encoder' objects", lambda: encoder().dumps(model(a=1))),
    ("method 'dumps' of 'dravik._json.Encoder' objects", lambda: encoder().dumps(obj=model(a=1))),
]


def quiet(call):
    try:
        call()
    except TypeError:  # standard_default(T) refuses its argument: the call is what counts
        pass


@pytest.mark.parametrize("entry, call", CALLS)
def test_cprofile_lists_each_call_with_its_own_time(entry, call):
    profile = cProfile.Profile()
    profile.enable()
    for _ in range(3):
        quiet(call)
    profile.disable()
    stats = pstats.Stats(profile).stats
    found = {name: (calls, own) for (_, _, name), (_, calls, own, _, _) in stats.items()}
    assert f"<{entry}>" in found, sorted(found)
    calls, own = found[f"<{entry}>"]
    assert calls >= 3 and own >= 0


@pytest.mark.parametrize("entry, call", CALLS)
def test_setprofile_sees_a_c_call(entry, call):
    seen = []

    def hook(frame, event, arg):
        if event == "c_call":
            seen.append(arg)

    sys.setprofile(hook)
    try:
        quiet(call)
    finally:
        sys.setprofile(None)
    if entry.startswith("built-in method "):
        expected = entry.removeprefix("built-in method ")
    else:
        _, method, _, cls, _ = entry.split("'")
        expected = f"{cls}.{method}"

    def dotted(c):
        if isinstance(getattr(c, "__self__", None), type(sys)):
            return f"{c.__module__}.{c.__qualname__}"
        return f"{type(c.__self__).__module__}.{c.__qualname__}"

    assert expected in [dotted(c) for c in seen if hasattr(c, "__self__")]


@pytest.mark.parametrize("call", [
    lambda: FieldPlan.execute(field_plan(), {"n": 1}), lambda: RowPlan.execute_tuples(row_plan(), [(1,)]),
    lambda: Encoder.dumps(encoder(), model(a=1)), lambda: (lambda m: m(b'{"n":1}'))(field_plan().execute_json),
])
def test_unbound_and_bound_methods_are_listed_too(call):
    profile = cProfile.Profile()
    profile.runcall(call)
    names = {name for (_, _, name) in pstats.Stats(profile).stats}
    assert any(name.startswith("<method '") and "dravik." in name for name in names), names


# ---------------------------------------------------------------------------------------------
# Signatures

# Types that the stubs declare for type checkers only.
STUB_ONLY = {"TypeCodeValue", "ContainerKindValue", "FieldFlagsValue", "ColumnFlagsValue"}
# Kept as nanobind's methods: the interpreter calls them through the class's slots (the class
# call, len()), where no profiler lists a call of any builtin class either.
NANOBIND_METHODS = {"__init__", "__len__"}


def stub_functions():
    """(module, qualified name, ast node) of every function and method written in the stubs."""
    for stub in sorted(PACKAGE.rglob("*.pyi")):
        parts = stub.relative_to(PACKAGE.parent).with_suffix("").parts
        module = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.FunctionDef):
                yield module, node.name, node
            elif isinstance(node, ast.ClassDef) and node.name not in STUB_ONLY:
                for member in node.body:
                    if isinstance(member, ast.FunctionDef):
                        yield module, f"{node.name}.{member.name}", member


STUBS = [pytest.param(*entry, id=f"{entry[0]}.{entry[1]}") for entry in stub_functions()]
# The checks' sanitizer and debug builds generate no stubs.
needs_stubs = pytest.mark.skipif(not STUBS, reason="this build has no stubs (DRAVIK_STUBS=OFF)")
KINDS = {"posonlyargs": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "kwonlyargs": inspect.Parameter.KEYWORD_ONLY}


def stub_parameters(node):
    """(name, kind, default text) of a stub function's parameters."""
    args = node.args
    assert not (args.vararg or args.kwarg)
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    found = [(arg.arg, KINDS["posonlyargs" if arg in args.posonlyargs else "args"], default)
             for arg, default in zip(positional, defaults)]
    found += [(arg.arg, KINDS["kwonlyargs"], None if d is None else ast.unparse(d))
              for arg, d in zip(args.kwonlyargs, args.kw_defaults)]
    return found


def runtime_parameters(signature):
    """(name, kind, default text) of a runtime signature's parameters. inspect makes a builtin's
    `self` positional-only whatever its text signature says; the stubs write it plain, as nanobind
    takes it (`FieldPlan.execute(self=plan, payload=...)` is accepted)."""
    empty = inspect.Parameter.empty
    found = [(p.name, p.kind, None if p.default is empty else repr(p.default)) for p in signature.parameters.values()]
    if found and found[0][:2] == ("self", inspect.Parameter.POSITIONAL_ONLY):
        found[0] = ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD, None)
    return found


@needs_stubs
def test_the_stubs_hold_every_public_function_and_method():
    names = {f"{module}.{name}" for module, name, _ in stub_functions()}
    for module in (_json, _velarin):
        for name, value in vars(module).items():
            if callable(value) and not name.startswith("_") and not isinstance(value, type):
                assert f"{module.__name__}.{name}" in names
            if isinstance(value, type):
                for member in vars(value):
                    if not member.startswith("_"):
                        assert f"{module.__name__}.{name}.{member}" in names


@pytest.mark.parametrize("module, name, node", STUBS)
def test_signature_and_docstring_are_the_stubs(module, name, node):
    function = functools.reduce(getattr, name.split("."), importlib.import_module(module))
    if name.rsplit(".", 1)[-1] in NANOBIND_METHODS:
        # nanobind renders the signature as the first line of the docstring.
        rendered, _, doc = function.__doc__.partition("\n\n")
        runtime = ast.parse(f"def {rendered}: ...").body[0]
        assert stub_parameters(node) == stub_parameters(runtime)
    else:
        assert type(function).__name__ in ("builtin_function_or_method", "method_descriptor")
        assert runtime_parameters(inspect.signature(function)) == stub_parameters(node)
        doc = inspect.getdoc(function) or ""
    assert (ast.get_docstring(node) or "") == doc


@pytest.mark.parametrize("function, text", [
    (lambda: dumps, "(obj, default=None)"), (lambda: loads, "(data)"), (lambda: _json.noop, "()"),
    (lambda: convert, "(code, raw)"), (lambda: field_plan().execute, "(payload)"),
    (lambda: encoder().dumps, "(obj)"), (lambda: Encoder.dumps, "(self, /, obj)"),
    (lambda: ObjectPlan.add, "(self, /, attr, key=None)"),
])
def test_bound_and_unbound_signatures(function, text):
    # Instances are made per test: nanobind's leak report at exit counts those still alive.
    assert str(inspect.signature(function())) == text


def test_help_reads_each_signature_and_docstring():
    text = pydoc.render_doc(_json, renderer=pydoc.plaintext)
    assert "dumps(obj, default=None)\n        Serialise an object to JSON bytes." in text
    assert "loads(data)\n        Parse JSON from bytes or str." in text
    assert "dumps(self, /, obj)\n     |      Serialise an object to JSON bytes." in text
    assert "add(self, /, attr, key=None)\n     |      Append a field" in text
    assert "nb_func" not in text


# ---------------------------------------------------------------------------------------------
# Refused call shapes: nanobind's TypeError, word for word as before the entry points were builtins

NANOBIND = {
    "loads": "loads(data: object | None) -> object",
    "dumps": "dumps(obj: object | None, default: object | None = None) -> object",
    "noop": "noop() -> None",
    "standard_default": "standard_default(value: object | None) -> object",
    "uuid_from_string": "uuid_from_string(s: object) -> object",
    "convert": "convert(code: int, raw: object | None) -> object",
    "FieldPlan.execute": "execute(self, payload: object) -> object",
    "FieldPlan.execute_json": "execute_json(self, data: object | None) -> object",
    "FieldPlan.add": "add(self, name: object, code: int, container: int, flags: int, default_value: object | None, "
                     "min_value: object | None, max_value: object | None, min_length: int, max_length: int, "
                     "multiple_of: object | None = None, choices: object | None = None, enum_cls: object | None = None, "
                     "enum_by_value: object | None = None, enum_by_name: object | None = None, min_items: int = -1, "
                     "max_items: int = -1, max_digits: int = -1, decimal_places: int = -1, pattern: object | None = None, "
                     "nested_plan: object | None = None, max_keys: int = -1) -> None",
    "RowPlan.execute": "execute(self, rows: object) -> object",
    "RowPlan.execute_tuples": "execute_tuples(self, rows: object) -> object",
    "RowPlan.set_model": "set_model(self, model_cls: object, related_not_loaded: object, model_name: object) -> None",
    "RowPlan.add": "add(self, key: object, attr: object, code: int, flags: int) -> None",
    "ObjectPlan.add": "add(self, attr: object | None, key: object | None = None) -> None",
    "Encoder.dumps": "dumps(self, obj: object | None) -> object",
}
FP, RP, OP, EN = "dravik._velarin.FieldPlan", "dravik._velarin.RowPlan", "dravik._json.ObjectPlan", "dravik._json.Encoder"

REFUSED = [
    ("loads", lambda: loads(), ""),
    ("loads", lambda: loads(b"1", b"2"), "bytes, bytes"),
    ("loads", lambda: loads(x=1), "kwargs = { x: int }"),
    ("loads", lambda: loads(data=b"1", x=1), "kwargs = { data: bytes, x: int }"),
    ("dumps", lambda: dumps(), ""),
    ("dumps", lambda: dumps(1, None, 3), "int, NoneType, int"),
    ("dumps", lambda: dumps(1, defaulte=None), "int, kwargs = { defaulte: NoneType }"),
    ("noop", lambda: _json.noop(1), "int"),
    ("noop", lambda: _velarin.noop(1), "int"),
    ("noop", lambda: _velarin.noop(a=1), "kwargs = { a: int }"),
    ("standard_default", lambda: standard_default(), ""),
    ("standard_default", lambda: standard_default(1, 2), "int, int"),
    ("uuid_from_string", lambda: uuid_from_string(None), "NoneType"),
    ("uuid_from_string", lambda: uuid_from_string(), ""),
    ("convert", lambda: convert(1), "int"),
    ("convert", lambda: convert(2**31, "1"), "int, str"),
    ("convert", lambda: convert(1.0, 1), "float, int"),
    ("FieldPlan.execute", lambda: field_plan().execute(), FP),
    ("FieldPlan.execute", lambda: field_plan().execute(None), f"{FP}, NoneType"),
    ("FieldPlan.execute", lambda: field_plan().execute({}, {}), f"{FP}, dict, dict"),
    ("FieldPlan.execute", lambda: field_plan().execute(payload=None), f"{FP}, kwargs = {{ payload: NoneType }}"),
    ("FieldPlan.execute", lambda: FieldPlan.execute(row_plan(), {}), f"{RP}, dict"),
    ("FieldPlan.execute", lambda: FieldPlan.execute(), ""),
    ("FieldPlan.execute", lambda: FieldPlan.execute(1, {}), "int, dict"),
    ("FieldPlan.execute", lambda: FieldPlan.__new__(FieldPlan).execute({}), f"{FP}, dict"),
    ("FieldPlan.execute_json", lambda: FieldPlan.execute_json(None, b"{}"), "NoneType, bytes"),
    ("FieldPlan.execute_json", lambda: FieldPlan.execute_json(field_plan()), FP),
    ("FieldPlan.add", lambda: field_plan().add(), FP),
    ("FieldPlan.add", lambda: field_plan().add(None, 1, 0, 0, None, None, None, -1, -1),
     f"{FP}, NoneType, int, int, int, NoneType, NoneType, NoneType, int, int"),
    ("FieldPlan.add", lambda: field_plan().add(*range(30)), ", ".join([FP] + ["int"] * 30)),
    ("FieldPlan.add", lambda: field_plan().add("n", 1, 0, 0, None, None, None, -1, -1, bogus=1),
     f"{FP}, str, int, int, int, NoneType, NoneType, NoneType, int, int, kwargs = {{ bogus: int }}"),
    ("FieldPlan.add", lambda: FieldPlan.add(row_plan(), "n", 1, 0, 0, None, None, None, -1, -1),
     f"{RP}, str, int, int, int, NoneType, NoneType, NoneType, int, int"),
    ("RowPlan.execute", lambda: row_plan().execute(None), f"{RP}, NoneType"),
    ("RowPlan.execute", lambda: RowPlan.execute(1, []), "int, list"),
    ("RowPlan.execute", lambda: (lambda m: m(rows=None))(row_plan().execute), f"{RP}, kwargs = {{ rows: NoneType }}"),
    ("RowPlan.execute_tuples", lambda: row_plan().execute_tuples(None), f"{RP}, NoneType"),
    ("RowPlan.execute_tuples", lambda: row_plan().execute_tuples(), RP),
    ("RowPlan.execute_tuples", lambda: RowPlan.execute_tuples(1, []), "int, list"),
    ("RowPlan.set_model", lambda: row_plan().set_model(1), f"{RP}, int"),
    ("RowPlan.set_model", lambda: row_plan().set_model(None, None, None), f"{RP}, NoneType, NoneType, NoneType"),
    ("RowPlan.add", lambda: row_plan().add("k", "a", 2**40, 0), f"{RP}, str, str, int, int"),
    ("RowPlan.add", lambda: RowPlan.add(), ""),
    ("ObjectPlan.add", lambda: ObjectPlan(Model).add(), OP),
    ("ObjectPlan.add", lambda: ObjectPlan.add(1, "a"), "int, str"),
    ("ObjectPlan.add", lambda: ObjectPlan(Model).add(attr="a", k=2), f"{OP}, kwargs = {{ attr: str, k: int }}"),
    ("Encoder.dumps", lambda: encoder().dumps(), EN),
    ("Encoder.dumps", lambda: encoder().dumps(1, 2), f"{EN}, int, int"),
    ("Encoder.dumps", lambda: Encoder.dumps(field_plan(), 1), f"{FP}, int"),
    ("Encoder.dumps", lambda: Encoder.dumps(1, 1), "int, int"),
    ("Encoder.dumps", lambda: Encoder.dumps(), ""),
]


@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
@pytest.mark.parametrize("entry, call, invoked", REFUSED)
def test_refused_call_gets_nanobinds_type_error_word_for_word(entry, call, invoked):
    with pytest.raises(TypeError) as error:
        call()
    name = entry.rsplit(".", 1)[-1]
    assert str(error.value) == (f"{name}(): incompatible function arguments. The following argument types are "
                                f"supported:\n    1. {NANOBIND[entry]}\n\nInvoked with types: {invoked}")


def test_unbound_call_naming_self_by_keyword_is_taken_as_before():
    assert FieldPlan.execute(self=field_plan(), payload={"n": 1}) == {"n": 1}
    assert Encoder.dumps(self=encoder(), obj=[1]) == b"[1]"
