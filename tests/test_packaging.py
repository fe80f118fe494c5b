"""The package as users get it: an sdist that builds with nothing set, a wheel that installs and
imports, with current type stubs, its licences and metadata; a JSON engine that carries its own
yyjson; silence at interpreter exit."""
import email.parser
import importlib.util
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

import dravik
import dravik._json
from conftest import PACKAGE, REPO, require_program, skip_build_under_emulation

STUBGEN = pathlib.Path("/usr/share/nanobind/stubgen.py")


STUBS = ["_velarin/__init__.pyi", "_velarin/TypeCode.pyi", "_velarin/ContainerKind.pyi",
         "_velarin/FieldFlags.pyi", "_velarin/ColumnFlags.pyi", "_json.pyi"]


def test_stubs_match_built_modules(tmp_path):
    if not STUBGEN.exists():
        pytest.skip("nanobind's stubgen is not installed")
    for module in ["_velarin", "_json"]:
        subprocess.run([sys.executable, str(STUBGEN), "-q", "-r", "-i", str(PACKAGE.parent), "-m", f"dravik.{module}",
                        "-p", str(REPO / "dravik" / "stubgen_patterns.txt"), "-O", str(tmp_path)], check=True)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.pyi")) == sorted(STUBS)
    for stub in STUBS:
        assert (PACKAGE / stub).read_text() == (tmp_path / stub).read_text(), stub
    assert (PACKAGE / "py.typed").exists()


# The build sees no DRAVIK_* variable: what it needs must come with the source.
CLEAN_ENV = {key: value for key, value in os.environ.items() if not key.startswith("DRAVIK_")}


def make_sdist(out):
    subprocess.run([sys.executable, str(REPO / "tools" / "sdist.py"), str(out)], check=True, capture_output=True)
    (path,) = out.glob(f"dravik-{dravik.__version__}.tar.gz")
    return path


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    skip_build_under_emulation()
    if not os.environ.get("DRAVIK_YYJSON_SOURCE"):
        pytest.skip("the sdist needs yyjson 0.10.0's source in DRAVIK_YYJSON_SOURCE, as ./dev provides it")
    if not os.environ.get("DRAVIK_TRACKED_FILES"):
        pytest.skip("the sdist needs git's list of tracked files in DRAVIK_TRACKED_FILES, as ./dev provides it")
    return make_sdist(tmp_path_factory.mktemp("sdist"))


@pytest.fixture(scope="module")
def wheel(sdist, tmp_path_factory):
    """The wheel pip builds from the sdist, as `pip install dravik-*.tar.gz` does."""
    require_program("cmake", "the wheel is built by CMake")
    out = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                    "-q", "-w", str(out), str(sdist)], check=True, capture_output=True, env=CLEAN_ENV)
    (path,) = out.glob("dravik-*.whl")
    return path


def test_sdist_carries_yyjson_release_and_no_build_products(sdist):
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
    top = f"dravik-{dravik.__version__}"
    for expected in ["CMakeLists.txt", "pyproject.toml", "PKG-INFO", "json/decoder.cpp", "dravik/__init__.py",
                     "third_party/yyjson-0.10.0/src/yyjson.c", "third_party/yyjson-0.10.0/src/yyjson.h",
                     "third_party/yyjson-0.10.0/LICENSE"]:
        assert f"{top}/{expected}" in names
    assert not [n for n in names if n.endswith(".so") or f"{top}/build" in n]


def test_sdist_holds_the_tracked_files_only_and_is_the_same_bytes_every_time(sdist, tmp_path):
    tracked = pathlib.Path(os.environ["DRAVIK_TRACKED_FILES"]).read_text().splitlines()
    top = f"dravik-{dravik.__version__}"
    with tarfile.open(sdist) as archive:
        members = archive.getmembers()
    extra = {"PKG-INFO", *(f"third_party/yyjson-0.10.0/{f}" for f in ["src/yyjson.c", "src/yyjson.h", "LICENSE"])}
    assert {m.name.removeprefix(f"{top}/") for m in members if m.isfile()} == {
        n for n in tracked if (REPO / n).is_file()} | extra
    # Every time in it is the commit's, the gzip header's too, so a second run writes the same bytes.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or os.environ["DRAVIK_COMMIT_TIME"])
    assert {m.mtime for m in members} == {epoch}
    with gzip.open(sdist) as unpacked:
        unpacked.read(1)
        assert unpacked.mtime == epoch
    assert make_sdist(tmp_path).read_bytes() == sdist.read_bytes()


def test_checkout_without_yyjson_source_says_where_to_get_it(tmp_path):
    skip_build_under_emulation()
    if (REPO / "third_party").exists():
        pytest.skip(f"{REPO} carries yyjson's source (an unpacked sdist, not a checkout)")
    require_program("cmake", "the message comes from CMake's configure step")
    # A build folder of its own: an earlier build's cache remembers where the source was.
    proc = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                           "-C", f"build-dir={tmp_path / 'build'}", "-w", str(tmp_path), str(REPO)],
                          capture_output=True, text=True, env=CLEAN_ENV)
    assert proc.returncode != 0
    assert "yyjson 0.10.0's source was not found" in proc.stdout + proc.stderr


def test_wheel_ships_modules_stubs_marker_and_licences(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    info = f"dravik-{dravik.__version__}.dist-info"
    for expected in ["dravik/__init__.py", "dravik/py.typed", *(f"dravik/{stub}" for stub in STUBS),
                     f"{info}/licenses/LICENSE", f"{info}/licenses/third_party/yyjson-0.10.0/LICENSE"]:
        assert expected in names
    assert any(n.startswith("dravik/_velarin.") and n.endswith(".so") for n in names)
    assert any(n.startswith("dravik/_json.") and n.endswith(".so") for n in names)
    # Tagged for the interpreter release that built it, whichever of the supported ones that is.
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert f"-{tag}-{tag}{sys.abiflags}-" in wheel.name


def test_wheel_installs_into_fresh_venv(wheel, tmp_path):
    venv = tmp_path / "venv"
    # The system's pip serves the venv: Debian's ensurepip may be missing for a second interpreter release.
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, capture_output=True)
    out = subprocess.run(
        [str(python), "-c",
         "import dravik._velarin as v, dravik._json as j; print(v.__file__); print(j.__file__); "
         "print(v.convert(v.TypeCode.INT, '7') + 1)"],
        check=True, capture_output=True, text=True, cwd=tmp_path, env={"PATH": "/usr/bin:/bin"},
    ).stdout.splitlines()
    assert all(str(venv) in line for line in out[:2])
    assert out[2] == "8"


def test_wheel_metadata_matches_package_and_changelog(wheel):
    with zipfile.ZipFile(wheel) as whl:
        (meta_name,) = [n for n in whl.namelist() if n.endswith(".dist-info/METADATA")]
        meta = email.parser.Parser().parsestr(whl.read(meta_name).decode())
    assert meta["Version"] == dravik.__version__
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE", "third_party/yyjson-0.10.0/LICENSE"]
    # The description is the users' page, whose links work on an index: none is relative.
    description = meta.get_payload()
    assert description.startswith("# dravik native layer") and "pip install dravik" in description
    links = re.findall(r"\]\(([^)]*)\)", description)
    assert links and all(link.startswith("https://") for link in links)
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert {"Programming Language :: Python :: 3.14", "Programming Language :: Python :: 3.15"} <= set(
        meta.get_all("Classifier"))
    assert set(meta["Requires-Python"].split(",")) == {">=3.14", "<3.16"}
    # The newest release in the changelog is the one the package says it is.
    first = re.search(r"^## (\S+)", (REPO / "CHANGELOG.md").read_text(), re.MULTILINE)
    assert first and first[1] == dravik.__version__


def test_packager_option_holds_for_its_own_build_only(tmp_path):
    skip_build_under_emulation()  # the arm64 root has no CMake; the configure step is tested natively
    require_program("cmake", "the test configures the package")
    # pip reuses one build folder per wheel tag; the option of one wheel must not reach the next.
    configure = ["cmake", "-S", str(REPO), "-B", str(tmp_path), "-G", "Ninja", "-DSKBUILD=2",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    subprocess.run([*configure, "-DDRAVIK_SYSTEM_YYJSON=ON"], check=True, capture_output=True)
    assert "yyjson.c" not in (tmp_path / "build.ninja").read_text()
    subprocess.run(configure, check=True, capture_output=True)
    assert "yyjson.c" in (tmp_path / "build.ninja").read_text()
    assert "DRAVIK_SYSTEM_YYJSON" not in (tmp_path / "CMakeCache.txt").read_text()


def test_json_engine_carries_its_own_yyjson():
    so = dravik._json.__file__
    # The module's own needs, read rather than resolved: the toolchain's ldd cannot load a module
    # built for another C library or machine (the arm64 musl wheel).
    linked = subprocess.run(["readelf", "-d", so], check=True, capture_output=True, text=True).stdout
    assert "(NEEDED)" in linked and "yyjson" not in linked
    # Exported yyjson symbols could bind to another copy loaded in the same process.
    exported = subprocess.run(["nm", "-D", "--defined-only", so], check=True, capture_output=True,
                              text=True).stdout
    assert "yyjson_" not in exported


def test_no_leak_report_at_exit_for_objects_alive_past_finalisation():
    pytest.importorskip("ctypes", reason="the child interpreter takes the extra reference through ctypes, "
                                         "which this interpreter was built without")
    # An extra reference keeps the plan alive past nanobind's check, as a module global held
    # by a long-lived framework object does.
    script = ("import ctypes, dravik._velarin as v, dravik._json as j\n"
              "plan = v.FieldPlan()\n"
              "ctypes.pythonapi.Py_IncRef(ctypes.py_object(plan))\n"
              "j.dumps(j.loads(b'[1]'))\n")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "leaked" not in proc.stderr


def test_wheel_build_refuses_a_wheel_outside_the_manylinux_policy(sdist, tmp_path):
    """Built against the toolchain root's own glibc instead of the old sysroot, the modules need
    symbols newer than manylinux_2_28 allows, and tools/wheel.sh refuses the wheel."""
    skip_build_under_emulation()
    if not shutil.which("auditwheel"):
        pytest.skip("auditwheel is not installed")
    require_program("cmake", "the wheel is built by CMake")
    # The headers' folder, as tools/wheel.sh names it: python3.14t for a free-threaded build.
    version = f"{sys.version_info.major}.{sys.version_info.minor}{sys.abiflags}"
    include = tmp_path / "include"
    # This interpreter's headers; Debian keeps pyconfig.h apart, under the machine's triple.
    shutil.copytree(sysconfig.get_path("include"), include / f"python{version}")
    if not (include / f"python{version}" / "pyconfig.h").exists():
        shutil.copy(f"/usr/include/{os.uname().machine}-linux-gnu/python{version}/pyconfig.h", include / f"python{version}")
    shutil.copytree("/usr/include/tsl", include / "tsl")
    proc = subprocess.run([str(REPO / "tools" / "wheel.sh"), str(sdist), sys.executable, os.uname().machine, "/",
                           str(include), str(tmp_path / "work"), str(tmp_path / "out")],
                          capture_output=True, text=True)
    assert proc.returncode == 1
    assert f"wheel: auditwheel refuses dravik-{dravik.__version__}-" in proc.stderr
    assert "too-recent versioned symbols" in proc.stderr
    assert not list((tmp_path / "out").iterdir())


def test_musl_pyconfig_of_a_release_without_source_takes_its_changes_and_keeps_musls_answers():
    """3.15's pyconfig.h for musl: 3.14's as configured for musl, with what the two glibc headers
    show 3.15 changed, in both forms configure writes a macro, inside the include guard."""
    found = importlib.util.spec_from_file_location("musl_pyconfig", REPO / "tools" / "musl_pyconfig.py")
    musl_pyconfig = importlib.util.module_from_spec(found)
    found.loader.exec_module(musl_pyconfig)
    glibc_old = ("#define HAVE_BACKTRACE 1\n#define HAVE_STATX_OLD 1\n#ifndef _XOPEN_SOURCE\n# define _XOPEN_SOURCE 700\n"
                 "#endif\n#define _XOPEN_SOURCE 700\n#endif /*Py_PYCONFIG_H*/\n")
    glibc_new = ("#define HAVE_BACKTRACE 1\n#ifndef _XOPEN_SOURCE\n# define _XOPEN_SOURCE 800\n#endif\n"
                 "#define _XOPEN_SOURCE 800\n#define HAVE_PPOLL 1\n#define SOABI_PLATFORM \"x86_64-linux-gnu\"\n"
                 "#endif /*Py_PYCONFIG_H*/\n")
    musl_old = ("/* #undef HAVE_BACKTRACE */\n#define HAVE_STATX_OLD 1\n#ifndef _XOPEN_SOURCE\n# define _XOPEN_SOURCE 700\n"
                "#endif\n#define _XOPEN_SOURCE 700\n#endif /*Py_PYCONFIG_H*/\n")
    result, changed = musl_pyconfig.derive(glibc_old, glibc_new, musl_old, "x86_64-linux-gnu", "x86_64-linux-musl")
    lines = result.splitlines()
    assert "/* #undef HAVE_BACKTRACE */" in lines  # musl's answer, which 3.15 did not change
    assert "# define _XOPEN_SOURCE 800" in lines and "#define _XOPEN_SOURCE 800" in lines
    assert not any("700" in line for line in lines)
    assert "HAVE_STATX_OLD" not in result  # dropped by 3.15
    assert lines.index("#define HAVE_PPOLL 1") < lines.index("#endif /*Py_PYCONFIG_H*/")
    assert '#define SOABI_PLATFORM "x86_64-linux-musl"' in lines
    assert changed == ["HAVE_PPOLL", "HAVE_STATX_OLD", "SOABI_PLATFORM", "_XOPEN_SOURCE"]


def test_wheel_build_names_the_c_libraries_it_builds_for(tmp_path):
    proc = subprocess.run([str(REPO / "tools" / "wheel.sh"), str(tmp_path / "none.tar.gz"), sys.executable,
                           os.uname().machine, "/", str(tmp_path), str(tmp_path / "work"), str(tmp_path / "out"),
                           "", "", "uclibc"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert "wheel: LIBC is glibc or musl, not 'uclibc'" in proc.stderr


def test_free_threaded_pyconfig_for_another_machine_defines_py_gil_disabled_only():
    """The arm64 cp314t wheel's pyconfig.h: the target's GIL header with Py_GIL_DISABLED defined,
    every other line as the target's configure wrote it; a header it cannot tell about is refused."""
    found = importlib.util.spec_from_file_location("ft_cross_pyconfig", REPO / "tools" / "ft_cross_pyconfig.py")
    ft_cross_pyconfig = importlib.util.module_from_spec(found)
    found.loader.exec_module(ft_cross_pyconfig)
    gil = ("#define SIZEOF_LONG 8\n/* #undef Py_GIL_DISABLED */\n#define SOABI_PLATFORM \"aarch64-linux-gnu\"\n"
           "#define WITH_MIMALLOC 1\n#endif /*Py_PYCONFIG_H*/\n")
    assert ft_cross_pyconfig.derive(gil) == gil.replace("/* #undef Py_GIL_DISABLED */", "#define Py_GIL_DISABLED 1")
    for header, why in [(gil.replace("/* #undef Py_GIL_DISABLED */", "#define Py_GIL_DISABLED 1"), "undefined once"),
                        (gil.replace("#define WITH_MIMALLOC 1", "/* #undef WITH_MIMALLOC */"), "no mimalloc")]:
        with pytest.raises(ValueError, match=why):
            ft_cross_pyconfig.derive(header)
