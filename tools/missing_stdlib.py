"""pytest plugin for the suite on an interpreter built without some of the standard library's
compiled modules (the musl CPython of `./dev --libc musl wheel-test`, whose sysroot has no
sqlite, libffi or OpenSSL): a test file that imports one of them gets a stand-in, and a test that
uses it skips and says why, while the file's other tests run. Imports from anywhere else (the
standard library's own optional imports, which catch ImportError) find the module missing.
Two test files cannot run on such an interpreter at all, and skip with the reason."""
import importlib
import importlib.abc
import importlib.machinery
import pathlib
import sys
import types

import pytest

# The standard library's modules that need a library besides the C library.
CANDIDATES = ("sqlite3", "ctypes", "ssl", "bz2", "lzma", "readline", "curses", "dbm.gnu", "_uuid")
TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
# What the root compiled for its own interpreter (the peers, mypy) does not load here either.
UNRUNNABLE = {
    "test_benchmarks.py": "runs the benchmark harness over the peers (orjson, msgspec, pydantic) and sqlite3, "
                          "which this interpreter cannot load",
    "test_shared_data.py": "counts every skip of a run of the suite, which on this interpreter also skips the "
                           "files whose tools it cannot load (mypy)",
}


def _missing():
    missing = set()
    for name in CANDIDATES:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.add(name)
    return missing


class _Absent(types.ModuleType):
    """Stands in for a missing module in a test file: whatever a test takes from it skips the test."""

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)
        raise pytest.skip.Exception(f"needs {self.__name__}.{attr}: this interpreter was built without the "
                                    f"{self.__name__} module (its library is not in the musl sysroot)")


class _StandIns(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds a stand-in for a missing module imported by a test file, and nothing else."""

    def __init__(self, missing):
        self.missing = missing

    def find_spec(self, name, path=None, target=None):
        if name not in self.missing:
            return None
        frame = sys._getframe(1)
        while frame is not None and frame.f_code.co_filename.startswith("<frozen"):
            frame = frame.f_back
        if frame is None or not pathlib.Path(frame.f_code.co_filename).is_relative_to(TESTS):
            return None
        return importlib.machinery.ModuleSpec(name, self)

    def create_module(self, found):
        return _Absent(found.name)

    def exec_module(self, module):
        pass


def pytest_configure(config):
    missing = _missing()
    if missing:
        sys.meta_path.insert(0, _StandIns(missing))


def pytest_report_header(config):
    missing = sorted(_missing())
    return f"standard library modules this interpreter lacks: {' '.join(missing) or 'none'}"


def pytest_collection_modifyitems(items):
    for item in items:
        reason = UNRUNNABLE.get(item.path.name)
        if reason:
            item.add_marker(pytest.mark.skip(reason=reason))
