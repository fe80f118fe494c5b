"""The engines without the interpreter's internals and without vector instructions: a build that
takes every public fallback (no private calls, and dicts read through `PyDict_Next` as on an
interpreter release other than the one the module was built for) and every portable block path
(the word-at-a-time code of machines without SSE2 or NEON) behaves exactly as the regular build."""
import subprocess
import sys
import sysconfig

import pytest

from conftest import IMPORT_PATH, REPO, require_program, require_shared, skip_build_under_emulation

# One folder per interpreter release and machine, as the regular builds have.
BUILD = REPO / f"build-public-api-{sysconfig.get_config_var('SOABI')}"


@pytest.fixture(scope="module")
def public_stage():
    skip_build_under_emulation()
    require_program("cmake", "the public-fallback build is made by CMake")
    # Kept between runs, like the checks' builds, so that a second run only rebuilds what changed.
    configure = [
        "cmake", "-S", str(REPO), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}", "-DDRAVIK_STAGE_IN_BUILD=ON", "-DDRAVIK_STUBS=OFF",
        "-DDRAVIK_HAVE_PYDICT_NEWPRESIZED=OFF", "-DDRAVIK_HAVE_PYTYPE_LOOKUPREF=OFF", "-DDRAVIK_HAVE_PYBYTES_RESIZE=OFF",
        "-DDRAVIK_EXTRA_FLAGS=-DDRAVIK_DICT_LAYOUT_VERSION=0 -U__SSE2__ -U__ARM_NEON",
    ]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, capture_output=True)
    return BUILD / "stage"


def run_with(stage, *args):
    # No interpreter of the run, nor any that its tests start, puts the checkout first on the path.
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": f"{stage}:{REPO}" if stage else IMPORT_PATH, "PYTHONSAFEPATH": "1"}
    if stage:
        # For the few tests of what only reading the interpreter's own tables gives.
        env["DRAVIK_PUBLIC_FALLBACKS"] = "1"
    return subprocess.run([sys.executable, *args], capture_output=True, env=env, cwd=REPO)


def test_public_build_references_no_private_call(public_stage):
    symbols = subprocess.run(["nm", "-D", "--undefined-only", *map(str, (public_stage / "dravik").glob("*.so"))],
                             check=True, capture_output=True, text=True).stdout
    assert not {"_PyDict_NewPresized", "_PyType_LookupRef", "_PyBytes_Resize"} & set(symbols.split())


# Dicts of every table kind the direct reader tells apart, then every JSON document of the
# folder given as argument.
DUMPS_SCRIPT = r"""
import json, pathlib, sys
from dravik._json import dumps

class Key(str):
    pass

class Slots:
    def __init__(self):
        self.a, self.b = 1, [2.5, None]

deleted = {str(i): i for i in range(40)}
for i in range(0, 40, 3):
    del deleted[str(i)]
cases = [
    {}, {"a": 1, "b": {"c": [True, None, "x\n"]}}, deleted, vars(Slots()), {Key("k"): 1},
    {"é": "ü", "\U0001F600": 1}, dict.fromkeys(map(str, range(2000)), 0), {1: "int key"},
    {"a": {"b": {1.5: "float key"}}}, {None: 1},
]
for obj in cases:
    try:
        sys.stdout.buffer.write(dumps(obj) + b"\n")
    except Exception as e:
        print(type(e).__name__, e)
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.json")) if sys.argv[1:] else ():
    sys.stdout.buffer.write(dumps(json.loads(path.read_bytes())) + b"\n")
"""


def same_dumps_output(stage, *folder):
    regular = run_with(None, "-c", DUMPS_SCRIPT, *folder)
    public = run_with(stage, "-c", DUMPS_SCRIPT, *folder)
    assert regular.returncode == public.returncode == 0, public.stderr
    assert public.stdout == regular.stdout
    return len(regular.stdout)


def test_dumps_output_is_the_same_through_public_dict_iteration(public_stage):
    assert same_dumps_output(public_stage) > 10_000


def test_dumps_output_on_the_corpora_is_the_same_through_public_dict_iteration(shared_dir, public_stage):
    assert same_dumps_output(public_stage, str(require_shared("corpora"))) > 1_000_000


def test_engine_suites_pass_on_the_public_build(public_stage):
    done = run_with(public_stage, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
                    "reliability.loaded_from", "tests/test_field_plan.py", "tests/test_row_plan.py",
                    "tests/test_json_dumps.py", "tests/test_json_encoder.py", "tests/test_json_loads.py",
                    "tests/test_uuid_fast_path.py")
    assert done.returncode == 0, done.stdout.decode()[-3000:]
