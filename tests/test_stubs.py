"""The type stubs of the built package: mypy --strict on the framework's calls, stubtest, runtime parity."""
import os
import re
import runpy
import subprocess
import sys

import importlib.util

import pytest

from conftest import IMPORT_PATH, PACKAGE, REPO

# A mark, not a skip of the module at collection, so that a run selecting other tests (-m) does
# not report it. The root's mypy is compiled for its GIL interpreters.
pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason=f"mypy is not installed for this interpreter (Python {sys.version_info.major}.{sys.version_info.minor}{sys.abiflags})")

try:
    import ast_serialize  # noqa: F401
    NATIVE_PARSER = True
except ImportError:
    # Debian builds mypy's native parser for one interpreter release only; on another, mypy
    # reads the files with its own Python parser.
    NATIVE_PARSER = False
PARSER_ARGS = [] if NATIVE_PARSER else ["--no-native-parser"]

USAGE = REPO / "tests" / "stub_usage.py"
# The stubs and modules of the package under test: the checkout's, or an installed one, which mypy
# finds among the installed packages (it refuses them on MYPYPATH).
ENV = {**os.environ, "PYTHONPATH": IMPORT_PATH, **({"MYPYPATH": str(REPO)} if PACKAGE.parent == REPO else {})}

# Calls that must not type-check, each with the mypy error code it must get.
ADD = "FieldPlan().add('a', {}, {}, {}, None, None, None, -1, -1{})"
MISUSES = [
    ("TypeCode.NO_SUCH_CODE", "attr-defined"),
    ("TypeCode.INT = TypeCode.STR", "misc"),
    ("from dravik._velarin.FieldFlags import NO_SUCH_FLAG", "attr-defined"),
    ("text: str = _json.dumps([])", "assignment"),
    ("_json.dumps([], default=1)", "arg-type"),
    ("_json.loads(1)", "arg-type"),
    ("_json.loads(None)", "arg-type"),
    ("_json.standard_default(1.5)", "arg-type"),
    ("_json.standard_default(None)", "arg-type"),
    ("uuid_from_string(None)", "arg-type"),
    ("uuid_from_string('x').hex", "union-attr"),
    ("convert(1.5, 'x')", "arg-type"),
    ("noop(1)", "call-arg"),
    ("FieldPlan().execute({})['a']", "index"),
    ("FieldPlan().add('a', TypeCode.INT, ContainerKind.NONE, 0, None, None, None, -1)", "call-arg"),
    (ADD.format("TypeCode.INT", "ContainerKind.NONE", 0, ", max_key=1"), "call-arg"),
    (ADD.format("TypeCode.NESTED", "ContainerKind.NONE", 0, ", nested_plan=RowPlan()"), "arg-type"),
    (ADD.format("TypeCode.CHOICE", "ContainerKind.NONE", 0, ", choices=['S']"), "arg-type"),
    (ADD.format("TypeCode.STR", "ContainerKind.NONE", 0, ", pattern='^a$'"), "arg-type"),
    ("RowPlan().execute([])[0]", "index"),
    ("RowPlan().execute_tuples([])[0]", "index"),
    ("RowPlan().add('k', 'a', TypeCode.INT)", "call-arg"),
    ("RowPlan().set_model(object, None, 'Model')", "arg-type"),
    # Each namespace's values go only where that namespace is asked for.
    ("convert(3, 'x')", "arg-type"),
    ("convert(FieldFlags.TRIM, 'x')", "arg-type"),
    (ADD.format("ContainerKind.LIST", "ContainerKind.LIST", 0, ""), "arg-type"),
    (ADD.format("TypeCode.STR", "TypeCode.STR", 0, ""), "arg-type"),
    (ADD.format("ContainerKind.LIST", "TypeCode.STR", 0, ""), "arg-type"),
    (ADD.format("TypeCode.STR", "ContainerKind.NONE", "TypeCode.STR", ""), "arg-type"),
    (ADD.format("TypeCode.STR", "ContainerKind.NONE", "ColumnFlags.NULLABLE", ""), "arg-type"),
    (ADD.format("TypeCode.STR", "ContainerKind.NONE", "FieldFlags.REQUIRED | ColumnFlags.NULLABLE", ""),
     "arg-type"),
    (ADD.format("TypeCode.STR", "ContainerKind.NONE", 1, ""), "arg-type"),
    ("RowPlan().add('k', 'a', TypeCode.STR, FieldFlags.ALLOW_NULL)", "arg-type"),
    ("RowPlan().add('k', 'a', ColumnFlags.NULLABLE, TypeCode.STR)", "arg-type"),
]
MISUSE_HEADER = ("from dravik import _json\n"
                 "from dravik._velarin import (ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, "
                 "TypeCode, convert, noop, uuid_from_string)\n")
# Types that the stubs declare for type checkers only: the runtime has no such objects.
STUB_ONLY = {"TypeCodeValue", "ContainerKindValue", "FieldFlagsValue", "ColumnFlagsValue"}


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Runs mypy --strict once over the usage example and the misuse file: {(file name, line): [codes]}."""
    tmp = tmp_path_factory.mktemp("mypy")
    misuse = tmp / "misuse.py"
    misuse.write_text(MISUSE_HEADER + "".join(f"{snippet}\n" for snippet, _ in MISUSES))
    run = subprocess.run([sys.executable, "-P", "-m", "mypy", *PARSER_ARGS, "--strict", "--cache-dir",
                          str(tmp / "cache"), "--no-error-summary", "--hide-error-context", str(USAGE),
                          str(misuse)],
                         cwd=REPO, env=ENV, capture_output=True, text=True)
    errors = {}
    for line in run.stdout.splitlines():
        if ": note: " in line:
            continue
        found = re.match(r"(.+?):(\d+): error: .*\[([a-z-]+)\]$", line)
        assert found, f"unexpected mypy output: {line}\n{run.stdout}{run.stderr}"
        errors.setdefault((os.path.basename(found[1]), int(found[2])), []).append(found[3])
    return errors


def test_usage_example_type_checks_strictly_and_runs(mypy_errors):
    assert [key for key in mypy_errors if key[0] != "misuse.py"] == []
    runpy.run_path(str(USAGE))


@pytest.mark.parametrize("line, snippet, code", [(i + 3, s, c) for i, (s, c) in enumerate(MISUSES)],
                         ids=[s for s, _ in MISUSES])
def test_misuse_is_a_type_error(mypy_errors, line, snippet, code):
    # A swap is one mistake that mypy reports at both of its arguments.
    assert set(mypy_errors.get(("misuse.py", line), [])) == {code}


def test_stubtest_passes_on_both_modules(tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\nnative_parser = {NATIVE_PARSER}\n")
    run = subprocess.run([sys.executable, "-P", "-m", "mypy.stubtest", "dravik._velarin", "dravik._json",
                          "--allowlist", str(REPO / "tests" / "stubtest_allowlist.txt"),
                          "--mypy-config-file", str(config)],
                         cwd=REPO, env=ENV, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stub_only_types_are_absent_at_runtime():
    import dravik._velarin
    assert not STUB_ONLY & set(dir(dravik._velarin))
