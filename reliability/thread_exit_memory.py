"""Starts and joins 10,000 threads that each call dumps, loads and FieldPlan.execute_json once,
and fails when the process's resident memory grows: every thread's pool of output buffers and
each module's parse block of the thread (grown by a long text) must be freed when it ends."""
import os
import sys
import threading

from dravik._json import dumps, loads
from dravik._velarin import FieldPlan

PAYLOAD = [{"id": i, "name": "x" * 40, "score": i / 7} for i in range(300)]  # about 25 KB of JSON
SHORT_BODY = b'{"id": 1, "name": "short enough for the parse block"}'
PLAN = FieldPlan()
THREADS = 10_000
ALLOWED_GROWTH_KB = 4096


def resident_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def calls():
    loads(dumps(PAYLOAD))
    loads(SHORT_BODY)
    PLAN.execute_json(SHORT_BODY)


def run_threads(count):
    for _ in range(count):
        thread = threading.Thread(target=calls)
        thread.start()
        thread.join()


def main():
    run_threads(1000)  # reach the steady state of the allocators first
    before = resident_kb()
    run_threads(THREADS)
    growth = resident_kb() - before
    print(f"{THREADS} threads, one dumps, loads and execute_json each: resident memory grew by {growth} KB")
    return 0 if growth <= ALLOWED_GROWTH_KB else 1


if __name__ == "__main__":
    sys.exit(main())
