"""Running out of memory: in a process with a capped address space, oversized outputs and
documents raise, leave nothing behind, and the process goes on working; an output that fits is
written even where an earlier, larger one suggests a size that does not."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import FREE_THREADED, emulator

# mimalloc, the free-threaded interpreter's allocator, reserves 1 GiB of address space at start and
# places objects inside it: a cap set above that reserve would not bind before the whole GiB is
# used. With a small reserve it takes address space as the heap grows, as a GIL build's allocator
# does, and the cap binds.
CHILD_ENV = {**os.environ, "MIMALLOC_ARENA_RESERVE": "64MiB"} if FREE_THREADED else None

SCRIPT = textwrap.dedent("""
    import gc, resource
    from dravik._json import dumps, loads

    def resident_kb():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * resource.getpagesize() // 1024

    def address_space_kb():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))

    chunk = "x" * (1 << 20)
    big_output = [chunk] * 400                      # 400 MiB of JSON text
    document = b"[" + b"[]," * 8_000_000 + b"[]]"     # 24 MB of text, about 500 MiB of lists
    cap = (address_space_kb() + 256 * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    outcomes = []
    for attempt in range(2):
        try:
            dumps(big_output)
            outcomes.append("dumps: no error")
        except MemoryError:
            outcomes.append("dumps: MemoryError")
        try:
            loads(document)
            outcomes.append("loads: no error")
        except MemoryError:
            outcomes.append("loads: MemoryError")
        except ValueError as error:
            outcomes.append("loads: ValueError " + str(error).split(":")[0])
        gc.collect()
        if attempt == 0:
            settled = resident_kb()
    print(*outcomes, sep="\\n")
    print("growth ok" if resident_kb() - settled < 32 * 1024 else "grew")
    print(dumps({"still": [1, 2.5, "working"]}).decode(), loads(b'{"a": [1]}'))
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the cap allows")
@pytest.mark.skipif(emulator() is not None,
                    reason=f"under qemu-user emulation ({emulator()}), which does not enforce the guest's RLIMIT_AS")
def test_out_of_memory_raises_and_process_recovers():
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, check=True,
                         env=CHILD_ENV).stdout
    lines = out.splitlines()
    assert lines[0] == lines[2] == "dumps: MemoryError"
    assert lines[1] == lines[3]
    assert lines[1] in ("loads: MemoryError", "loads: ValueError memory allocation failed")
    assert lines[4] == "growth ok"
    assert lines[5] == """{"still":[1,2.5,"working"]} {'a': [1]}"""


STALE_HINT_SCRIPT = textwrap.dedent("""
    import resource
    from dravik._json import dumps

    def address_space_kb():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))

    dumps(["x" * (60 << 20)])  # the thread's last large output: the size hint of the next one
    cap = (address_space_kb() + 40 * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        print(len(dumps(["y" * 70_000])))
    except MemoryError:
        print("MemoryError")
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the cap allows")
def test_output_that_fits_is_written_when_the_size_hint_does_not_fit():
    out = subprocess.run([sys.executable, "-c", STALE_HINT_SCRIPT], capture_output=True, text=True, check=True,
                         env=CHILD_ENV).stdout
    assert out.splitlines() == ["70004"]
