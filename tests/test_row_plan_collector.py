"""RowPlan runs and the cycle collector: no collection while a run builds its page, and the
collector given back as the caller had it, whatever the run's callbacks do and however it ends."""

import gc

import pytest

from conftest import young_threshold_decides
from dravik._velarin import ColumnFlags as CF
from dravik._velarin import RowPlan
from dravik._velarin import TypeCode as T

# Enough tracked objects (instance, dicts, wrapper objects) to pass the young generation's
# threshold many times over.
PAGE = 3000


class Model:
    pass


class Related:
    """A foreign-key wrapper whose Python `__init__` is where a scheduled collection would run."""

    __slots__ = ("value", "field_name", "owner_model_name")

    def __init__(self, value, *, field_name, owner_model_name):
        self.value = value
        self.field_name = field_name
        self.owner_model_name = owner_model_name


def page_plan(wrapper=Related, model=Model):
    plan = RowPlan()
    plan.set_model(model, wrapper, "Model")
    plan.add("id", "id", T.INT, 0)
    plan.add("owner", "owner", T.INT, CF.FK_WRAP)
    return plan


def page_rows(count=PAGE):
    return [(i, i // 10) for i in range(count)]


def state(instances):
    return [(vars(inst)["id"], vars(inst)["owner"].value, vars(inst)["owner"].field_name,
             inst._original_values["owner"] is vars(inst)["owner"]) for inst in instances]


@pytest.fixture
def collector():
    """The collector on, collecting by its young threshold, a record of the collections that
    start, and the collector as it was afterwards."""
    was = gc.isenabled()
    started = []

    def record(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.enable()
    gc.callbacks.append(record)
    try:
        with young_threshold_decides():
            yield started
    finally:
        gc.callbacks.remove(record)
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("method", ["execute", "execute_tuples"])
def test_a_page_that_passes_the_threshold_meets_no_collection_mid_page(collector, method):
    seen = []

    def wrapper(value, *, field_name, owner_model_name):
        seen.append((len(collector), gc.isenabled()))
        return Related(value, field_name=field_name, owner_model_name=owner_model_name)

    plan = page_plan(wrapper)
    rows = page_rows()
    if method == "execute":
        rows = [{"id": i, "owner": owner} for i, owner in rows]
    gc.collect()
    collector.clear()
    page = getattr(plan, method)(rows)
    # The page's allocations still count: the collection they call for comes after the run.
    young = gc.get_count()[0]
    assert young > gc.get_threshold()[0]
    assert gc.isenabled()
    assert state(page) == [(i, i // 10, "owner", True) for i in range(PAGE)]
    assert {collections for collections, _ in seen} == {0}
    assert not any(enabled for _, enabled in seen)
    gc.collect()
    assert state(page) == [(i, i // 10, "owner", True) for i in range(PAGE)]


def raise_from_wrapper(error):
    def wrapper(value, **keywords):
        raise error
    return wrapper


class NewRaising:
    def __new__(cls):
        raise LookupError("no instance")


class SnapshotRefused:
    def __setattr__(self, name, value):
        raise AttributeError(name)


# (label, plan, outcome): every way a run ends.
ENDINGS = [
    ("done", lambda: page_plan(), list),
    ("declined by the wrapper", lambda: page_plan(raise_from_wrapper(ValueError("no"))), None),
    ("declined by the snapshot", lambda: page_plan(model=SnapshotRefused), None),
    ("__new__ raises", lambda: page_plan(model=NewRaising), LookupError),
    ("interrupted", lambda: page_plan(raise_from_wrapper(KeyboardInterrupt())), KeyboardInterrupt),
]


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
@pytest.mark.parametrize(("label", "make", "outcome"), ENDINGS, ids=[e[0] for e in ENDINGS])
def test_the_collector_is_given_back_as_the_caller_had_it(collector, enabled, label, make, outcome):
    plan = make()
    (gc.enable if enabled else gc.disable)()
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        with pytest.raises(outcome):
            plan.execute_tuples(page_rows(50))
    else:
        result = plan.execute_tuples(page_rows(50))
        assert result is None if outcome is None else type(result) is list
    assert gc.isenabled() is enabled


def nested_wrapper(inner_plan, seen):
    def wrapper(value, *, field_name, owner_model_name):
        before = gc.isenabled()
        inner = inner_plan.execute_tuples(page_rows(3))
        seen.append((before, gc.isenabled(), len(inner)))
        return Related(value, field_name=field_name, owner_model_name=owner_model_name)
    return wrapper


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
def test_nested_runs_leave_the_pause_to_the_outer_one(collector, enabled):
    seen = []
    plan = page_plan(nested_wrapper(page_plan(), seen))
    (gc.enable if enabled else gc.disable)()
    page = plan.execute_tuples(page_rows(20))
    assert [row[0] for row in state(page)] == list(range(20))
    assert seen == [(False, False, 3)] * 20
    assert gc.isenabled() is enabled


def toggling_wrapper(action, at):
    calls = []

    def wrapper(value, *, field_name, owner_model_name):
        calls.append(gc.isenabled())
        if len(calls) == at:
            action()
        return Related(value, field_name=field_name, owner_model_name=owner_model_name)
    return wrapper, calls


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
def test_a_callback_that_enables_the_collector_mid_run_keeps_it_on(collector, enabled):
    wrapper, calls = toggling_wrapper(gc.enable, at=PAGE // 2)
    plan = page_plan(wrapper)
    (gc.enable if enabled else gc.disable)()
    gc.collect()
    collector.clear()
    page = plan.execute_tuples(page_rows())
    assert state(page) == [(i, i // 10, "owner", True) for i in range(PAGE)]
    # Off until the callback turns it on, on from there: collections may run mid-page again.
    assert calls == [False] * (PAGE // 2) + [True] * (PAGE - PAGE // 2)
    assert collector
    assert gc.isenabled()


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
def test_a_callback_that_disables_the_collector_mid_run(collector, enabled):
    # While the run has it paused, the callback's gc.disable() changes nothing the run can see:
    # the caller's state is given back.
    wrapper, calls = toggling_wrapper(gc.disable, at=5)
    plan = page_plan(wrapper)
    (gc.enable if enabled else gc.disable)()
    page = plan.execute_tuples(page_rows(20))
    assert state(page) == [(i, i // 10, "owner", True) for i in range(20)]
    assert calls == [False] * 20
    assert gc.isenabled() is enabled


class CollectingNew:
    """A model whose `__new__` runs a full collection of its own, then turns the collector on."""

    def __new__(cls):
        gc.collect()
        gc.enable()
        return super().__new__(cls)


def test_a_model_new_that_collects_and_enables_mid_run(collector):
    gc.disable()
    plan = page_plan(model=CollectingNew)
    page = plan.execute_tuples(page_rows(30))
    assert state(page) == [(i, i // 10, "owner", True) for i in range(30)]
    assert gc.isenabled()
