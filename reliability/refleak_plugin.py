"""pytest plugin for debug interpreters: runs every test several times in one process and fails
it when the interpreter's total reference count or its number of allocated memory blocks keeps
growing from one run to the next, the way CPython's own refleak hunting works."""
import gc
import inspect
import sys

import pytest

from dravik import _velarin

WARMUPS = 2
RUNS = 3


# nanobind 2.12's bound-method objects never release the reference they hold to their own type
# (its dealloc lacks the Py_DECREF of a heap type), so every bound method created adds one
# reference to that type, though no memory. Those references are not ours and are left out.
_BOUND_METHOD_TYPE = type(_velarin.FieldPlan().add)


def _snapshot():
    gc.collect()
    sys._clear_internal_caches()
    return sys.gettotalrefcount() - sys.getrefcount(_BOUND_METHOD_TYPE), sys.getallocatedblocks()


# Fixtures that record something on every use and so grow by design when a test repeats.
ACCUMULATING_FIXTURES = {"monkeypatch", "recwarn", "caplog", "capsys", "capfd"}


def _is_repeatable(item):
    # Property tests draw new examples every run, so their allocations differ by design.
    return (not hasattr(item.obj, "hypothesis") and not inspect.iscoroutinefunction(item.obj)
            and not ACCUMULATING_FIXTURES & set(item.fixturenames))


@pytest.hookimpl(wrapper=True)
def pytest_pyfunc_call(pyfuncitem):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("the refleak plugin needs a debug interpreter (python3.14d)")
    if not _is_repeatable(pyfuncitem):
        return (yield)
    args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    for _ in range(WARMUPS):
        pyfuncitem.obj(**args)
    # Everything alive now moves out of the collector's sight, so that each snapshot's full
    # collection scans only what the measured runs create (seconds per test otherwise).
    gc.collect()
    gc.freeze()
    # Only the latest snapshot is kept and deltas stay small ints, so that the bookkeeping itself
    # allocates nothing that survives from one run to the next.
    ref_deltas, block_deltas = [0] * RUNS, [0] * RUNS
    refs, blocks = _snapshot()
    for run in range(RUNS):
        pyfuncitem.obj(**args)
        new_refs, new_blocks = _snapshot()
        ref_deltas[run], block_deltas[run] = new_refs - refs, new_blocks - blocks
        refs, blocks = new_refs, new_blocks
    result = yield
    if all(d > 0 for d in ref_deltas) or all(d > 0 for d in block_deltas):
        pytest.fail(f"leaks: reference deltas {ref_deltas}, memory block deltas {block_deltas}",
                    pytrace=False)
    return result
