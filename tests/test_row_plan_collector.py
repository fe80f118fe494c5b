"""RowPlan runs and the cycle collector: no collection while a run builds its page, and the
collector given back as the caller had it, whatever the run's callbacks do and however it ends."""

import gc
import threading
import time

import pytest

from conftest import FREE_THREADED, young_threshold_decides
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


# Runs of several threads overlap when their callbacks let other threads run (with the GIL off at
# any time); the collector's switch is the whole interpreter's, so their pause is one.
shared_pause = pytest.mark.skipif(not FREE_THREADED, reason="the runs of all threads share the collector's pause on "
                                  "a free-threaded build only; a GIL build keeps each run's own")
WAIT = 30


def sizes(page):
    """A page's length, or None for a run that declined (a wrapper's wait that timed out)."""
    return None if page is None else len(page)


def run_on_thread(plan, rows, results):
    thread = threading.Thread(target=lambda: results.append(plan.execute_tuples(rows)))
    thread.start()
    return thread


@shared_pause
@pytest.mark.parametrize("first_out", ["first in", "second in"])
@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
def test_a_run_that_ends_under_another_threads_run_leaves_the_collector_paused(collector, enabled, first_out):
    # Run A begins, run B begins while A is in, then one of them ends while the other is still in
    # and goes on to read the collector's state on every row of its own.
    a_in, b_in, one_out = threading.Event(), threading.Event(), threading.Event()
    seen = {"first in": [], "second in": []}

    def wrapper_of(name, entered, other_entered):
        def wrapper(value, *, field_name, owner_model_name):
            calls = seen[name]
            calls.append(gc.isenabled())
            if len(calls) == 1:
                entered.set()
                assert other_entered.wait(WAIT)
            elif len(calls) == 2 and name != first_out:
                assert one_out.wait(WAIT)
                calls.append(gc.isenabled())
            return Related(value, field_name=field_name, owner_model_name=owner_model_name)
        return wrapper

    first = page_plan(wrapper_of("first in", a_in, b_in))
    second = page_plan(wrapper_of("second in", b_in, a_in))
    (gc.enable if enabled else gc.disable)()
    results = {"first in": [], "second in": []}
    threads = {"first in": run_on_thread(first, page_rows(20), results["first in"])}
    assert a_in.wait(WAIT)
    threads["second in"] = run_on_thread(second, page_rows(20), results["second in"])
    threads[first_out].join(WAIT)
    one_out.set()
    for thread in threads.values():
        thread.join(WAIT)
    assert [list(map(sizes, result)) for result in results.values()] == [[20], [20]]
    assert seen == {"first in": [False] * (20 + (first_out != "first in")),
                    "second in": [False] * (20 + (first_out != "second in"))}
    assert gc.isenabled() is enabled


@shared_pause
@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "gc.disable() caller"])
def test_overlapping_runs_of_many_threads_keep_the_collector_paused(collector, enabled):
    threads_count, runs, rows = 6, 8, 60
    seen = [[] for _ in range(threads_count)]
    pages = [[] for _ in range(threads_count)]
    start = threading.Barrier(threads_count)

    def worker(index):
        def wrapper(value, *, field_name, owner_model_name):
            seen[index].append(gc.isenabled())
            # Lets the other threads run (with the GIL, too), so that runs begin and end
            # under each other.
            time.sleep(0)
            return Related(value, field_name=field_name, owner_model_name=owner_model_name)

        plan = page_plan(wrapper)
        start.wait(WAIT)
        for _ in range(runs):
            pages[index].append(plan.execute_tuples(page_rows(rows)))

    (gc.enable if enabled else gc.disable)()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert [list(map(sizes, done)) for done in pages] == [[rows] * runs] * threads_count
    assert [calls.count(True) for calls in seen] == [0] * threads_count
    assert [len(calls) for calls in seen] == [runs * rows] * threads_count
    assert gc.isenabled() is enabled
