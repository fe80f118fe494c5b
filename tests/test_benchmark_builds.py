"""benchmarks.builds: two builds run round by round, each from its own folder, answers checked."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import dravik
from conftest import REPO, emulator


def _builds(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(REPO),
                                                                   os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-P", "-m", "benchmarks.builds", *args], cwd=REPO,
                          env=env, capture_output=True, text=True, timeout=240)


@pytest.fixture
def staged(tmp_path):
    """A build folder holding the package under test."""
    stage = tmp_path / "stage"
    stage.mkdir()
    (stage / "dravik").symlink_to(Path(dravik.__file__).resolve().parent)
    return stage


def test_every_round_runs_every_build(staged, tmp_path):
    if emulator():
        pytest.skip(f"under emulation ({emulator()}) timings mean nothing: builds are compared natively")
    out = tmp_path / "times.json"
    proc = _builds(f"one={staged}", f"two={staged}", "--only", "calls", "--rounds", "2",
                   "--sample-time", "0.0002", "--repeats", "1", "--out", str(out))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "calls: uuid_from_string [uuid_from_string]" in proc.stdout
    assert "two: geometric mean" in proc.stdout
    times = json.loads(out.read_text())["times"]
    assert len(times["one"]) == len(times["two"]) == 2
    assert all(row.startswith("calls: ") and seconds > 0
               for rounds in times.values() for run in rounds for row, seconds in run.items())


@pytest.mark.parametrize("builds, message", [
    (["one=STAGE"], "give at least two builds"),
    (["one=STAGE", "one=STAGE"], "give each build as a distinct NAME=FOLDER"),
    (["one=STAGE", "EMPTY"], "give each build as a distinct NAME=FOLDER"),
    (["one=STAGE", "two=EMPTY"], "holds no dravik package"),
])
def test_builds_are_named_folders_of_a_package(staged, tmp_path, builds, message):
    args = [b.replace("STAGE", str(staged)).replace("EMPTY", str(tmp_path / "empty")) for b in builds]
    proc = _builds(*args)
    assert proc.returncode == 2
    assert message in proc.stderr
