#!/usr/bin/env bash
# Runs the test suite against an installed wheel, inside the toolchain root (./dev wheel-test):
# the wheel goes into a fresh venv by pip, and the suite runs from the unpacked source
# distribution the wheel was built from, which holds no built modules, with neither it nor the
# current folder on the import path. DRAVIK_INSTALLED makes the suite refuse to start when it
# would import dravik from anywhere but the venv.
#   [SUITE_PYTHON=INTERPRETER] tools/installed_suite.sh WHEEL SOURCE_TREE VENV SHARED [PYTEST ARGS]
# SHARED is the shared data folder, which lies next to the checkout: a link to it goes next to
# the tree, where the suite and the benchmarks look for it. SUITE_PYTHON is another interpreter
# than the root's for the wheel's release (the musl CPython of ./dev --libc musl wheel-test).
set -euo pipefail
wheel=$1 tree=$2 venv=$3 shared=$4
shift 4
python=${SUITE_PYTHON:-python$(sed -n 's/^.*-cp3\([0-9]*\)-.*$/3.\1/p' <<<"${wheel##*/}")}

rm -rf "$venv"
# The root's site packages serve pytest and the peers the benchmarks compare with.
if "$python" -c 'import ensurepip, zlib' 2>/dev/null; then
  "$python" -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
else
  # A foreign machine's root, and the musl CPython, have no pip: the wheel, which holds the
  # package and its metadata only, is unpacked into the venv's site packages as pip would (by the
  # root's own interpreter where this one has no zlib to inflate it).
  "$python" -m venv --without-pip --system-site-packages "$venv"
  platlib=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
  unpacker=$venv/bin/python
  "$unpacker" -c 'import zlib' 2>/dev/null || unpacker=python3
  "$unpacker" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$wheel" "$platlib"
fi
if [ -n "${SUITE_PYTHON:-}" ]; then
  # Another interpreter than the root's cannot load the root's compiled modules: of the root's
  # packages (pytest, hypothesis, the peers), those written in Python alone serve it, linked into
  # a folder of the venv on its path; a test whose peer is compiled finds it missing.
  pure=$venv/root-pure-python
  mkdir -p "$pure"
  for entry in /usr/lib/python3/dist-packages/*; do
    [ -n "$(find "$entry" -name '*.so' -print -quit)" ] || ln -s "$entry" "$pure/"
  done
  echo "$pure" >"$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/root-pure-python.pth"
  # Tests that import a standard module this interpreter was built without skip, saying so; in
  # the suites that tests start too.
  export PYTEST_ADDOPTS="-p tools.missing_stdlib${PYTEST_ADDOPTS:+ $PYTEST_ADDOPTS}"
fi
# The tree's benchmarks and tools are imported too: its folder joins the import path behind the
# venv's packages, so the installed dravik is the one found.
[ ! -d "$shared" ] || ln -sfn "$shared" "$(dirname "$tree")/shared"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
echo "$tree" >"$site/dravik-source-tree.pth"
# No interpreter that the tests start puts its current folder first on the path, and that is an
# empty one: no dravik but the venv's is found.
mkdir -p "$venv/cwd"
cd "$venv/cwd"
exec env -u PYTHONPATH DRAVIK_INSTALLED="$venv" PYTHONSAFEPATH=1 \
  "$venv/bin/python" -m pytest -p no:cacheprovider --rootdir="$tree" "$tree/tests" "$@"
