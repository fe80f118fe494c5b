"""Both engines in one process. A wheel's modules each link their own copy of the C++ runtime, so
exceptions, thread-local state and teardown must stay each module's own while calls cross from
one into the other."""
import os
import pathlib
import subprocess
import sys

import pytest

import dravik._json
import dravik._velarin
from conftest import FREE_THREADED, IMPORT_PATH

# _json's encoder calls the hook, which calls into _velarin; _velarin's error unwinds through its
# own runtime into Python, then through _json's. Threads use _json's per-thread buffer pool, which
# each frees as it ends, and the process ends with both runtimes' static state in place.
SCRIPT = r'''
import threading
import dravik._velarin as v, dravik._json as j

class Raw:
    def __init__(self, text):
        self.text = text

def hook(obj):
    return v.convert(v.TypeCode.INT, obj.text)

def work(rounds):
    for i in range(rounds):
        assert j.dumps({"n": [Raw(str(i))]}, default=hook) == b'{"n":[%d]}' % i
        for call, error, text in [
                (lambda: j.dumps([Raw("x")], default=hook), ValueError, "invalid literal for int()"),
                (lambda: j.loads(b"[1,"), ValueError, "unexpected end of data"),
                (lambda: v.convert(2**31, 1), TypeError, "incompatible function arguments"),
                (lambda: j.dumps(object()), TypeError, "not JSON serializable")]:
            try:
                call()
            except error as e:
                assert text in str(e), e
            else:
                raise AssertionError(f"no {error.__name__}")
        assert j.loads(j.dumps({"u": str(v.uuid_from_string("12345678-1234-5678-1234-567812345678"))}))

threads = [threading.Thread(target=work, args=(300,)) for _ in range(4)]
for t in threads:
    t.start()
work(300)
for t in threads:
    t.join()
print("ok")
'''


def test_calls_and_errors_cross_both_modules_in_threads_and_the_process_ends_cleanly():
    proc = subprocess.run([sys.executable, "-P", "-c", SCRIPT], env=dict(os.environ, PYTHONPATH=IMPORT_PATH),
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok\n", "")


# What the dynamic loader may be asked for by a module that carries its C++ runtime.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "ld-linux-x86-64.so.2",
                    "ld-linux-aarch64.so.1", "libc.musl-x86_64.so.1", "libc.musl-aarch64.so.1"}


@pytest.mark.parametrize("module", [dravik._velarin, dravik._json], ids=["_velarin", "_json"])
def test_installed_module_carries_its_runtime_and_exports_only_its_entry(module):
    if not os.environ.get("DRAVIK_INSTALLED"):
        pytest.skip("the development build links the toolchain's shared C++ runtime; a wheel's modules carry "
                    "their own (./dev wheel-test)")
    so = module.__file__
    dynamic = subprocess.run(["readelf", "-d", so], check=True, capture_output=True, text=True).stdout
    needed = {line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line}
    assert needed <= SYSTEM_LIBRARIES
    exported = subprocess.run(["nm", "-D", "--defined-only", so], check=True, capture_output=True,
                              text=True).stdout.split()
    assert [name for name in exported[2::3]] == [f"PyInit_{pathlib.Path(so).name.split('.')[0]}"]


@pytest.mark.parametrize("module", ["_velarin", "_json"])
def test_importing_the_engines_leaves_the_gil_as_the_interpreter_has_it(module):
    """The engines declare that they run without the GIL: a free-threaded interpreter keeps it off
    through the import of both, in either order, and says nothing, even where a RuntimeWarning is an
    error; a GIL build has it on throughout."""
    other = "_json" if module == "_velarin" else "_velarin"
    script = (f"import sys; before = sys._is_gil_enabled(); import dravik.{module}, dravik.{other}; "
              f"print(before, sys._is_gil_enabled())")
    env = {key: value for key, value in os.environ.items() if key != "PYTHON_GIL"}
    proc = subprocess.run([sys.executable, "-P", "-W", "error::RuntimeWarning", "-c", script],
                          env=dict(env, PYTHONPATH=IMPORT_PATH), capture_output=True, text=True)
    gil = not FREE_THREADED
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"{gil} {gil}\n", "")
