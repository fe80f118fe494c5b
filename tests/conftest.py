import contextlib
import functools
import gc
import math
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import dravik
# Imported before GIL_OFF is read: a module that enabled the GIL at import would show there.
import dravik._json  # noqa: F401
import dravik._velarin  # noqa: F401

REPO = pathlib.Path(__file__).resolve().parents[1]
# The package under test: the checkout's, or an installed one (tools/installed_suite.sh). A child
# interpreter finds it first on IMPORT_PATH, and the checkout's benchmarks and tools after it.
PACKAGE = pathlib.Path(dravik.__file__).resolve().parent
IMPORT_PATH = os.pathsep.join(dict.fromkeys([str(PACKAGE.parent), str(REPO)]))
# The JSON corpora and the conformance suite live next to the checkout, not in it. DRAVIK_SHARED
# names another place; one that does not exist runs the suite as a checkout without them.
SHARED = pathlib.Path(os.environ.get("DRAVIK_SHARED") or REPO.parent / "shared")


def require_shared(*parts):
    """The path below ../shared, or a skip that says the folder is missing."""
    path = SHARED.joinpath(*parts)
    if not path.exists():
        pytest.skip(f"needs {path}: the shared data folder (JSON corpora, conformance suite) "
                    f"is not next to the checkout", allow_module_level=True)
    return path

# A free-threaded interpreter (3.14t). The engines declare that they run without the GIL, so
# importing them leaves it off; the free-threading tests run where it is off (not forced on by
# PYTHON_GIL=1 or -X gil=1).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
GIL_OFF = FREE_THREADED and not sys._is_gil_enabled()
needs_gil_off = pytest.mark.skipif(not GIL_OFF, reason="needs a free-threaded interpreter running with the GIL off; "
                                   f"this is Python {sys.version_info.major}.{sys.version_info.minor}{sys.abiflags} "
                                   "with the GIL on")


def require_program(name, why):
    """Skips the test when the program `name` is not on PATH, saying what it was needed for."""
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not on PATH ({os.environ.get('PATH', '')}): {why}")


@contextlib.contextmanager
def young_threshold_decides():
    """The young generation's threshold alone decides when a collection starts, as on a GIL build.
    A free-threaded interpreter also waits for the young objects to pass a quarter of the
    long-lived ones and for the process's memory to grow, which a test process may never see; a
    second threshold of 0 lifts both conditions (CPython's own tests rely on that)."""
    if not FREE_THREADED:
        yield
        return
    was = gc.get_threshold()
    gc.set_threshold(was[0], 0)
    try:
        yield
    finally:
        gc.set_threshold(*was)


@functools.cache
def emulator():
    """The program that emulates this interpreter's machine (qemu-user), or None when it runs
    natively. qemu answers for its own /proc/self/exe with the emulated program, so a child
    process asks: the kernel's link for another process names the program really running."""
    exe = subprocess.run(["readlink", f"/proc/{os.getpid()}/exe"], capture_output=True, text=True).stdout.strip()
    return exe if "qemu" in pathlib.Path(exe).name else None


def examples(count):
    """A property test's number of examples: a tenth under emulation, where generating them in
    Python takes most of the suite's time, while the native paths they reach are the same."""
    return max(count // 10, 20) if emulator() else count


def skip_build_under_emulation():
    """Skips a test that builds the package when the interpreter runs under emulation, or is a musl
    one (./dev --libc musl wheel-test), whose modules the toolchain's compilers do not build."""
    if emulator():
        pytest.skip(f"builds the package, which under emulation ({emulator()}) takes tens of minutes: this run "
                    f"tests the cross-built modules, and the build itself is tested natively")
    if sysconfig.get_config_var("SOABI").endswith("-musl"):
        pytest.skip("builds the package with the toolchain's compilers, which link glibc: this musl interpreter "
                    "cannot load their modules (the musl wheels are built by ./dev --libc musl wheel)")


@pytest.fixture(scope="session")
def shared_dir():
    """The shared data folder; a test that needs it asks for this fixture first, so that it skips
    before any costly set-up of its other fixtures."""
    return require_shared()


def pytest_configure(config):
    # Against an installed wheel, a dravik from anywhere else would test the wrong build.
    installed = os.environ.get("DRAVIK_INSTALLED")
    if installed and not PACKAGE.is_relative_to(pathlib.Path(installed).resolve()):
        raise pytest.UsageError(f"expected the dravik installed in {installed}, found {PACKAGE}")


def pytest_report_header(config):
    return f"dravik package under test: {PACKAGE}"


def pytest_collection_modifyitems(items):
    # `-m shared_data` selects every test that needs the folder.
    for item in items:
        if "shared_dir" in getattr(item, "fixturenames", ()):
            item.add_marker("shared_data")


def same_json(a, b):
    """Equality of decoded JSON that tells 1 from 1.0 and True, and -0.0 from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b
