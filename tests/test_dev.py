"""`./dev` outside the toolchain: the answers that need no root and no setup."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

DEV = str(REPO / "dev")


def test_unknown_command_is_named_and_exits_2():
    proc = subprocess.run([DEV, "bogus"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert "dev: unknown command: bogus" in proc.stderr
    assert "usage: ./dev" in proc.stderr


def test_help_lists_every_bench_option():
    bench = subprocess.run([sys.executable, "-m", "benchmarks", "--help"], cwd=REPO, check=True,
                           capture_output=True, text=True).stdout
    options = set(re.findall(r"--[a-z][a-z-]+", bench)) - {"--help"}
    assert options
    usage = subprocess.run([DEV, "help"], check=True, capture_output=True, text=True).stdout
    assert options <= set(re.findall(r"--[a-z][a-z-]+", usage))


def test_non_root_user_sees_why_build_stops(tmp_path):
    # The message used to land in the build's captured log and never reach the terminal.
    cmd = [DEV, "build"]
    if os.getuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv is needed to drop root")
        os.chmod(tmp_path, 0o777)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=tmp_path,
                          env={"PATH": os.environ["PATH"], "HOME": str(tmp_path)})
    assert proc.returncode == 1
    assert "dev: must run as root" in proc.stderr


@pytest.mark.parametrize("args, message", [
    (["--python", "3.13", "test"], "dev: --python: CPython 3.14 3.15 are supported, not '3.13'"),
    (["--python"], "dev: --python: give a version"),
    (["--arch=s390x", "build"], "dev: --arch: amd64 and arm64 are supported, not 's390x'"),
    (["--python", "3.15", "check"], "dev: check runs with CPython 3.14 on the machine's own architecture only"),
])
def test_unsupported_platform_is_refused_before_anything_runs(args, message):
    proc = subprocess.run([DEV, *args], capture_output=True, text=True)
    assert proc.returncode == 1
    assert message in proc.stderr
