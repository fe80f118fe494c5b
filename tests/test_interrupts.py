"""Exceptions that are not an `Exception` (KeyboardInterrupt, SystemExit) raised by Python code that
a plan calls propagate from every place where an `Exception` would only make the plan decline."""

import re

import pytest

from dravik._velarin import ColumnFlags as CF
from dravik._velarin import ContainerKind as C
from dravik._velarin import FieldPlan
from dravik._velarin import RowPlan
from dravik._velarin import TypeCode as T


class Raises:
    """An object whose every Python hook raises the exception it was made with."""

    def __init__(self, error, hash_of=None):
        self.error = error
        self.hash_of = hash_of

    def __hash__(self):
        if self.hash_of is None:
            raise self.error
        return hash(self.hash_of)

    def __eq__(self, other):
        raise self.error

    def __str__(self):
        raise self.error

    def __rmod__(self, other):
        raise self.error

    def search(self, text):
        raise self.error

    def __getitem__(self, key):
        raise self.error

    def keys(self):
        return []


def field_plan(code, container=C.NONE, **kw):
    plan = FieldPlan()
    plan.add("f", code, container, 0, None, None, None, -1, -1, **kw)
    return plan


def run_field(code, value, container=C.NONE, **kw):
    return lambda error: field_plan(code, container, **{k: v(error) for k, v in kw.items()}).execute({"f": value})


def run_set_of(error):
    return field_plan(T.PASSTHROUGH, C.SET).execute({"f": [Raises(error)]})


class Colour:
    pass


FIELD_SITES = {
    "multiple_of": run_field(T.INT, 6, multiple_of=Raises),
    "pattern.search": run_field(T.STR, "text", pattern=Raises),
    "choices": run_field(T.CHOICE, "a", choices=lambda e: {Raises(e, hash_of="a")}),
    "enum lookup": run_field(T.ENUM, "red", enum_cls=lambda e: Colour, enum_by_value=Raises,
                             enum_by_name=lambda e: {}),
    "set elements": run_set_of,
    "nested plan": lambda error: field_plan(T.NESTED, nested_plan=field_plan(T.INT, multiple_of=Raises(error)))
    .execute({"f": {"f": 6}}),
}


def run_json(code, text, **kw):
    return lambda error: field_plan(code, **{k: v(error) for k, v in kw.items()}).execute_json(text)


# The same sites reached from a JSON text, where the values they see can come from one.
JSON_SITES = {
    "multiple_of": run_json(T.INT, b'{"f": 6}', multiple_of=Raises),
    "pattern.search": run_json(T.STR, b'{"f": "text"}', pattern=Raises),
    "choices": run_json(T.CHOICE, b'{"f": "a"}', choices=lambda e: {Raises(e, hash_of="a")}),
    "enum lookup": run_json(T.ENUM, b'{"f": "red"}', enum_cls=lambda e: Colour, enum_by_value=Raises,
                            enum_by_name=lambda e: {}),
    "nested plan": lambda error: field_plan(T.NESTED, nested_plan=field_plan(T.INT, multiple_of=Raises(error)))
    .execute_json(b'{"f": {"f": 6}}'),
}


class Model:
    pass


def row_plan(code, flags=0, model=Model, wrapper=lambda value, **kw: value):
    plan = RowPlan()
    plan.set_model(model, wrapper, "Model")
    plan.add("k", "k", code, flags)
    return plan


class JsonText(str):
    """A str whose `json.loads` calls a method that raises."""

    error = None

    def startswith(self, *args):
        raise JsonText.error


def run_json_column(error):
    JsonText.error = error
    return row_plan(T.JSON).execute([{"k": JsonText("[1]")}])


def run_wrapper(error):
    def wrapper(value, **kw):
        raise error

    return row_plan(T.INT, CF.FK_WRAP, wrapper=wrapper).execute([{"k": 1}])


def run_snapshot_store(error):
    class Refusing:
        def __setattr__(self, name, value):
            if name == "_original_values":
                raise error
            object.__setattr__(self, name, value)

    return row_plan(T.INT, model=Refusing).execute([{"k": 1}])


ROW_SITES = {
    "row lookup": lambda error: row_plan(T.INT).execute([{Raises(error, hash_of="k"): 1}]),
    "decimal conversion": lambda error: row_plan(T.DECIMAL).execute([{"k": Raises(error)}]),
    "json column": run_json_column,
    "wrapper": run_wrapper,
    "_original_values": run_snapshot_store,
}

SITES = {**{f"FieldPlan {k}": v for k, v in FIELD_SITES.items()},
         **{f"FieldPlan.execute_json {k}": v for k, v in JSON_SITES.items()},
         **{f"RowPlan {k}": v for k, v in ROW_SITES.items()}}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("site", SITES)
def test_base_exceptions_propagate_from_every_decline(site, error):
    with pytest.raises(error, match="from the callback"):
        SITES[site](error("from the callback"))


@pytest.mark.parametrize("site", SITES)
def test_plain_exceptions_still_decline(site):
    # The same sites with an ordinary error: the plan answers None, as before (the JSON column
    # keeps its text).
    result = SITES[site](ValueError("from the callback"))
    if site == "RowPlan json column":
        assert type(vars(result[0])["k"]) is JsonText
    else:
        assert result is None


def test_memory_error_of_a_json_column_propagates():
    # Keeping the raw text would pass for a decoded value.
    with pytest.raises(MemoryError):
        run_json_column(MemoryError())


def test_memory_error_elsewhere_still_declines():
    assert row_plan(T.DECIMAL).execute([{"k": Raises(MemoryError())}]) is None
    assert field_plan(T.STR, pattern=Raises(MemoryError())).execute({"f": "x"}) is None


def test_cancelled_error_propagates():
    asyncio = pytest.importorskip("asyncio")
    with pytest.raises(asyncio.CancelledError):
        field_plan(T.STR, pattern=Raises(asyncio.CancelledError())).execute({"f": "x"})


def test_a_real_pattern_still_declines_on_no_match():
    assert field_plan(T.STR, pattern=re.compile("^a")).execute({"f": "b"}) is None
