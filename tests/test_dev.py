"""`./dev` outside the toolchain: the answers that need no setup."""
import importlib.util
import os
import platform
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
    if importlib.util.find_spec("_sqlite3") is None:
        pytest.skip("the benchmarks' request workloads need sqlite3, which this interpreter was built without")
    bench = subprocess.run([sys.executable, "-m", "benchmarks", "--help"], cwd=REPO, check=True,
                           capture_output=True, text=True).stdout
    options = set(re.findall(r"--[a-z][a-z-]+", bench)) - {"--help"}
    assert options
    usage = subprocess.run([DEV, "help"], check=True, capture_output=True, text=True).stdout
    assert options <= set(re.findall(r"--[a-z][a-z-]+", usage))


@pytest.mark.parametrize("args, named", [(["nosuch"], "unknown target: nosuch; "), ([], "")])
def test_fuzz_refuses_a_missing_or_unknown_target_before_any_build(args, named):
    proc = subprocess.run([DEV, "fuzz", *args], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f"dev: fuzz: {named}give one of: loads dumps field_plan field_plan_json row_plan all\n"


@pytest.fixture
def open_tmp():
    """A folder under /tmp that any user can read, for a user other than the test's."""
    path = subprocess.run(["mktemp", "-d", "/tmp/dev-test.XXXXXX"], check=True, capture_output=True,
                          text=True).stdout.strip()
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def test_user_without_user_namespaces_is_told_why_and_what_to_do(open_tmp):
    # A stand-in unshare that fails as on a machine that forbids user namespaces.
    fake = os.path.join(open_tmp, "unshare")
    with open(fake, "w") as script:
        script.write("#!/bin/sh\nexit 1\n")
    os.chmod(fake, 0o755)
    cmd = [DEV, "build"]
    if os.getuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv is needed to drop root")
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *cmd]
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=open_tmp,
                          env={"PATH": f"{open_tmp}:{os.environ['PATH']}", "HOME": open_tmp})
    assert proc.returncode == 1
    assert "dev: a user runs ./dev through user namespaces, but this system refuses to create a user namespace" in proc.stderr
    assert "Or run it as root: sudo ./dev build" in proc.stderr
    assert not os.path.exists(os.path.join(open_tmp, ".cache"))


def host_folders(*args):
    """The host folders that `./dev run ARGS` (with the current directory first) mounts in the root."""
    script = '. "$HERE/tools/provision.sh"; host_folders "$@"'
    proc = subprocess.run(["bash", "-c", script, "dev", *args], check=True, capture_output=True,
                          text=True, env={**os.environ, "HERE": str(REPO)})
    return proc.stdout.splitlines()


def test_run_reaches_the_folders_of_absolute_paths(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "x.py").write_text("")
    outside = str(tmp_path)
    assert host_folders(f"{outside}/data", "python3", f"{outside}/x.py", f"--out={outside}/new/a.json") == [
        outside, f"{outside}/data"]
    # The checkout is there already, and the root's own system folders stay its own.
    assert host_folders(str(REPO), "python3", str(REPO / "tests"), "/usr/bin/python3", "/etc/hosts",
                        "relative.py", "/") == []


@pytest.mark.parametrize("args, message", [
    (["--python", "3.13", "test"], "dev: --python: CPython 3.14 3.15 3.14t are supported, not '3.13'"),
    (["--python"], "dev: --python: give a version"),
    (["--arch=s390x", "build"], "dev: --arch: amd64 and arm64 are supported, not 's390x'"),
    (["--python", "3.14t", "check", "--tsan"], "dev: check --tsan takes no --python or --arch: it runs on a "
                                               "free-threaded CPython 3.14 of its own"),
    (["--python", "3.15", "check"], "dev: check runs with CPython 3.14 on the machine's own architecture only"),
    (["--python", "3.14t", "check"], "dev: check runs with CPython 3.14 on the machine's own architecture only"),
    (["--python=3.14t", "--libc", "musl", "wheel"], "dev: --python 3.14t: no musllinux wheel"),
    *(pytest.param(["--arch", "arm64", "--python", "3.14t", command],
                   "dev: --python 3.14t runs on the machine's own architecture only",
                   marks=pytest.mark.skipif(platform.machine() != "x86_64",
                                            reason="arm64 is this machine's own architecture here"))
      # Its arm64 wheel is cross-built here; nothing else of 3.14t runs on arm64.
      for command in ("test", "wheel-test", "bench")),
    (["--libc", "uclibc", "wheel"], "dev: --libc: glibc and musl are supported, not 'uclibc'"),
    (["--libc"], "dev: --libc: give a C library"),
    (["--libc=musl", "test"], "dev: --libc musl: only wheel and wheel-test are for musl"),
    (["--libc", "musl", "--python", "3.15", "wheel-test"],
     "dev: --libc musl wheel-test runs the x86-64 wheel of CPython 3.14 on an x86-64 machine only"),
])
def test_unsupported_platform_is_refused_before_anything_runs(args, message):
    proc = subprocess.run([DEV, *args], capture_output=True, text=True)
    assert proc.returncode == 1
    assert message in proc.stderr


def tsan_report(kind, frames):
    lines = [f"    #{i} {function} {source} ({module}+0x{16 * i:x}) (BuildId: {build_id})"
             for i, (function, source, module, build_id) in enumerate(frames)]
    return "\n".join(["==================", f"WARNING: ThreadSanitizer: {kind} (pid=1)", *lines, "",
                      f"SUMMARY: ThreadSanitizer: {kind} {frames[0][1]} in {frames[0][0]}", "=================="])


def test_tsan_reports_fail_on_a_frame_in_the_modules_and_list_the_others(tmp_path):
    """check --tsan's sorting of the reports: a frame of our source in one of the modules, however
    deep, fails the run; one in the modules whose frames are all nanobind's is shown but does not
    fail it; a report of the interpreter or the standard library's _json, whose object file has the
    same base name as ours, is only listed."""
    import dravik._json
    import dravik._velarin
    ours = [dravik._json.__file__, dravik._velarin.__file__]
    build_ids = [re.search(r"Build ID: ([0-9a-f]+)", subprocess.run(["readelf", "-n", path], check=True,
                                                                    capture_output=True, text=True).stdout)[1]
                 for path in ours]
    json_name = os.path.basename(ours[0])
    interpreter = ("_PyEval_EvalFrameDefault", "Python/ceval.c:1", "python3.14t", "aa" * 20)
    stdlib_json = ("scanstring_unicode", "Modules/_json.c:1", json_name, "bb" * 20)
    in_ours = ("dv::RunGuard::RunGuard", f"{REPO}/velarin/run_guard.h:14", os.path.basename(ours[1]), build_ids[1])
    in_nanobind = ("nanobind::detail::inst_new_int", "/usr/share/nanobind/src/nb_type.cpp:9", json_name, build_ids[0])
    logs = tmp_path / "reports"
    logs.mkdir()
    (logs / "tsan.1").write_text(tsan_report("data race", [stdlib_json, interpreter]) + "\n")
    (logs / "tsan.2").write_text(tsan_report("data race", [interpreter, in_ours, interpreter]) + "\n"
                                 + tsan_report("heap-use-after-free", [interpreter]) + "\n")
    command = [sys.executable, str(REPO / "tools" / "tsan_reports.py"), str(logs), *ours]
    run = subprocess.run(command, capture_output=True, text=True)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "SUMMARY: ThreadSanitizer: data race Python/ceval.c:1 in _PyEval_EvalFrameDefault" in run.stdout
    assert ("tsan: 2 report(s) outside the modules (not fatal), by summary:\n"
            "  1 x data race Modules/_json.c:1 in scanstring_unicode\n"
            "  1 x heap-use-after-free Python/ceval.c:1 in _PyEval_EvalFrameDefault\n") in run.stdout
    assert run.stdout.endswith(f"tsan: 1 report(s) in the modules' frames, 0 in their libraries, 2 elsewhere, "
                               f"from 2 process log(s) in {logs}\n")
    (logs / "tsan.2").write_text(tsan_report("data race", [in_nanobind, interpreter]) + "\n")
    run = subprocess.run(command, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    assert "SUMMARY: ThreadSanitizer: data race /usr/share/nanobind/src/nb_type.cpp:9 in nanobind" in run.stdout
    assert "0 report(s) in the modules' frames, 1 in their libraries, 1 elsewhere" in run.stdout, run.stdout
