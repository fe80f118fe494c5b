"""Every entry point called with little C stack left, just above the interpreter's recursion
limit (deep in recursion through C code): each answers, declines or raises RecursionError, and
the process lives on. The interpreter lets native code run only a small margin below its last
recursion check; a call that keeps a large block on the stack while it runs Python code (a
pattern, a hook, a nested plan's guard) reaches the next check past that margin, which aborts the
process. Each call runs in a child process, which such an abort kills."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import IMPORT_PATH

SCRIPT = textwrap.dedent("""
    import datetime, decimal, operator, re, sys
    from dravik._json import Encoder, ObjectPlan, dumps, loads, standard_default
    from dravik._velarin import (ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan,
                                 TypeCode, convert, uuid_from_string)

    sys.setrecursionlimit(10**7)  # the C stack, not the count of Python frames, is the limit

    plan = FieldPlan()
    plan.add("name", TypeCode.STR, ContainerKind.NONE, FieldFlags.REQUIRED, None, None, None, -1, -1,
             pattern=re.compile("^a"))
    plan.add("child", TypeCode.NESTED, ContainerKind.NONE, 0, None, None, None, -1, -1, nested_plan=plan)
    plan.add("items", TypeCode.NESTED, ContainerKind.LIST, 0, None, None, None, -1, -1, nested_plan=plan)
    plan.add("padding", TypeCode.PASSTHROUGH, ContainerKind.NONE, 0, None, None, None, -1, -1)
    short_body = b'{"child": {"child": {"name": "ab"}, "name": "ab"}, "name": "ab"}'
    # Long enough that the whole document is checked for the errors of loads first.
    long_body = b'{"items": [{"name": "ab"}], "name": "ab", "extra": "' + b"x" * 1500 + b'"}'

    class Model:
        pass

    def wrapper(value, *, field_name, owner_model_name):
        return ("wrapped", value)

    rows = RowPlan()
    rows.set_model(Model, wrapper, "Model")
    rows.add("id", "id", TypeCode.INT, 0)
    rows.add("owner", "owner", TypeCode.INT, ColumnFlags.FK_WRAP)

    class Point:
        def __init__(self):
            self.x, self.when = 1, datetime.date(2024, 1, 2)

    point_plan = ObjectPlan(Point)
    point_plan.add("x")
    point_plan.add("when")
    encoder = Encoder([point_plan], standard_default)

    CALLS = {
        "loads": lambda: loads(b'{"a": [1, 2.5, {"b": "x", "c": [null, true]}], "d": "e"}'),
        "loads long": lambda: loads(long_body),
        "dumps": lambda: dumps({"a": [decimal.Decimal("1.5"), object()]}, default=repr),
        "Encoder.dumps": lambda: encoder.dumps([Point(), {"k": Point()}]),
        "standard_default": lambda: standard_default(datetime.datetime(2024, 1, 2, 3, 4, 5)),
        "FieldPlan.execute": lambda: plan.execute(loads(short_body)),
        "FieldPlan.execute_json": lambda: plan.execute_json(short_body),
        "FieldPlan.execute_json long": lambda: plan.execute_json(long_body),
        "RowPlan.execute": lambda: rows.execute([{"id": 1, "owner": 2}]),
        "RowPlan.execute_tuples": lambda: rows.execute_tuples([(1, 2)]),
        "convert": lambda: convert(TypeCode.JSON, '{"a": [1]}'),
        "uuid_from_string": lambda: uuid_from_string("12345678-1234-5678-1234-567812345678"),
    }

    def at_the_limit(call):
        # Each level goes through C code (operator.call), which the interpreter's stack check
        # guards: the deepest level that still runs is just above the limit.
        def descend():
            try:
                return operator.call(descend)
            except RecursionError:
                try:
                    return "result" if call() is not None else "None"
                except RecursionError:
                    return "RecursionError"
        return descend()

    for name, call in CALLS.items():
        assert call() is not None, name  # each does its whole job with the stack to spare
        print(name, at_the_limit(call), flush=True)
""")


def test_every_entry_point_survives_a_call_just_above_the_recursion_limit():
    child = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [IMPORT_PATH, os.environ.get("PYTHONPATH")]))),
                           timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes = dict(line.rsplit(" ", 1) for line in child.stdout.splitlines())
    assert list(outcomes) == ["loads", "loads long", "dumps", "Encoder.dumps", "standard_default",
                              "FieldPlan.execute", "FieldPlan.execute_json", "FieldPlan.execute_json long",
                              "RowPlan.execute", "RowPlan.execute_tuples", "convert", "uuid_from_string"]
    assert set(outcomes.values()) <= {"result", "None", "RecursionError"}, outcomes
