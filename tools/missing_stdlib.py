"""pytest plugin for the suite on an interpreter built without some of the standard library's
compiled modules (the musl CPython of `./dev --libc musl wheel-test`, whose sysroot has no
sqlite, libffi or OpenSSL): a test file or test that imports one of them skips and says which,
where it would fail. Imports from anywhere else (the standard library's own optional imports,
which catch ImportError) see the module missing as usual."""
import importlib
import pathlib
import sys

import pytest

# The standard library's modules that need a library besides the C library.
CANDIDATES = ("sqlite3", "ctypes", "ssl", "bz2", "lzma", "readline", "curses", "dbm.gnu", "_uuid")
TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"


def _missing():
    missing = set()
    for name in CANDIDATES:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.add(name)
    return missing


class _SkipWhereTestsImport:
    """Finds nothing; for a missing module imported by a test file, skips instead."""

    def __init__(self, missing):
        self.missing = missing

    def find_spec(self, name, path=None, target=None):
        if name not in self.missing:
            return None
        frame = sys._getframe(1)
        while frame is not None and frame.f_code.co_filename.startswith("<frozen"):
            frame = frame.f_back
        if frame is not None and pathlib.Path(frame.f_code.co_filename).is_relative_to(TESTS):
            raise pytest.skip.Exception(f"this interpreter was built without the {name} module "
                                        f"(its library is not in the musl sysroot)", allow_module_level=True)
        return None


def pytest_configure(config):
    missing = _missing()
    if missing:
        sys.meta_path.insert(0, _SkipWhereTestsImport(missing))


def pytest_report_header(config):
    missing = sorted(_missing())
    return f"standard library modules this interpreter lacks: {' '.join(missing) or 'none'}"
