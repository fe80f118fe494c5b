"""A checkout without the shared data folder: every test that needs it skips, saying why."""
import os
import re
import subprocess
import sys

from conftest import REPO


def test_tests_that_need_the_shared_data_skip_with_the_reason(tmp_path):
    missing = tmp_path / "no-shared"
    run = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "shared_data", "tests"],
        cwd=REPO, env={**os.environ, "DRAVIK_SHARED": str(missing)}, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-3000:]
    counts = dict((word, int(n)) for n, word in re.findall(r"(\d+) (\w+)", run.stdout.splitlines()[-1]))
    assert counts.get("skipped", 0) >= 5 and "passed" not in counts and "failed" not in counts, run.stdout
    reasons = [line for line in run.stdout.splitlines() if line.startswith("SKIPPED")]
    assert reasons and all(f"needs {missing}" in line and "shared data folder" in line for line in reasons)
