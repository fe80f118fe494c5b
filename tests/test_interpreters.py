"""Both engines belong to the main interpreter: any other one is refused at import, whether it
comes before or after the main interpreter's own import, and the main interpreter's objects stay
its own. Each case runs in a fresh process, as the first import of a module is what matters."""

import subprocess
import sys

import pytest

from conftest import FREE_THREADED

SCRIPT = """
import _interpreters, sys, uuid
module, order = sys.argv[1:]

def import_in_subinterpreter(config):
    interp = _interpreters.create(_interpreters.new_config(config))
    try:
        failure = _interpreters.exec(interp, f"import dravik.{module}")
    finally:
        _interpreters.destroy(interp)
    print("imported" if failure is None else f"{failure.type.__name__}: {failure.msg}")

def use_in_main():
    if module == "_velarin":
        from dravik._velarin import TypeCode, convert, uuid_from_string
        u = uuid_from_string("12345678123456781234567812345678")
        assert type(u) is uuid.UUID and isinstance(u, uuid.UUID), type(u)
        assert convert(TypeCode.JSON, "[1]") == [1]
    else:
        from dravik._json import dumps, loads
        assert loads(dumps({"a": [1, 2.5, None]})) == {"a": [1, 2.5, None]}

if order == "main first":
    use_in_main()
import_in_subinterpreter("legacy")
import_in_subinterpreter("isolated")
use_in_main()
"""


@pytest.mark.parametrize("order", ["subinterpreter first", "main first"])
@pytest.mark.parametrize("module", ["_velarin", "_json"])
def test_only_the_main_interpreter_imports_the_engines(module, order):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, module, order], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    # The isolated configuration enforces the module's declaration before the module runs. The
    # legacy one ignores it, and the module refuses itself, except on a free-threaded interpreter,
    # whose legacy configuration enforces it too.
    refused = f"ImportError: module dravik.{module} does not support loading in subinterpreters"
    refused_by_module = f"ImportError: dravik.{module}: only the main interpreter can import this module"
    assert proc.stdout.splitlines() == [refused if FREE_THREADED else refused_by_module, refused]
    assert proc.stderr == ""
