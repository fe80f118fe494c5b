#!/usr/bin/env bash
# CPython with the GIL, built inside the toolchain root from the same source and by the same
# recipe as the free-threaded one (tools/freethreaded_python.sh) but for --disable-gil: the
# yardstick the threads benchmark holds a free-threaded thread against.
#   tools/gil_python.sh PYTHON_SOURCE PREFIX WORK DEBS
# DEBS holds Debian's make (usr/bin/make). Only the interpreter and the standard library the
# benchmark uses are needed: no pip, and no module whose headers the root lacks.
set -euo pipefail
# shellcheck source=tools/cpython_install.sh
. "$(dirname "$0")/cpython_install.sh"

die() { echo "GIL CPython: $*" >&2; exit 1; }
source=$1 prefix=$2 work=$3 debs=$4
make=$debs/usr/bin/make
rm -rf "$work"
mkdir -p "$work"
# The free-threaded build's flags (no PGO, no LTO) but for the GIL: the one difference measured.
( cd "$work" && CC=gcc "$source/configure" --prefix="$prefix" --without-ensurepip --disable-test-modules \
    >configure.log 2>&1 ) || die "configure failed (log: $work/configure.log)"
make_and_install "$work" "$make"
"$prefix/bin/python3.14" -c 'import sys, sysconfig
assert not sysconfig.get_config_var("Py_GIL_DISABLED") and sys._is_gil_enabled()' \
  || die "the interpreter built is not a GIL build (logs: $work)"
link_root_pure_python "$prefix/bin/python3.14" "$prefix"
rm -rf "$work"
