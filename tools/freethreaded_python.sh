#!/usr/bin/env bash
# The free-threaded CPython of `./dev --python 3.14t`, built inside the toolchain root by its gcc
# from the archive's CPython source (./dev setup runs it once, into the cache beside the root).
#   tools/freethreaded_python.sh PYTHON_SOURCE PREFIX WORK DEBS
# DEBS holds Debian's make (usr/bin/make) and the headers of libffi and SQLite, unpacked: with the
# root's zlib and expat, what the suite takes from the standard library (ctypes, sqlite3, zlib).
# The modules that need another library the root has no headers of (ssl, bz2, lzma, readline, ...)
# are left out. pip comes from the source's bundled wheel.
set -euo pipefail
# shellcheck source=tools/cpython_install.sh
. "$(dirname "$0")/cpython_install.sh"

die() { echo "free-threaded CPython: $*" >&2; exit 1; }
source=$1 prefix=$2 work=$3 debs=$4
make=$debs/usr/bin/make
rm -rf "$work"
mkdir -p "$work"
# The modules are linked against the unpacked libraries and load the root's, of the same sonames
# (the import check below fails on a symbol the root's lack). No optimisation passes (PGO, LTO):
# they would take several times longer to build, and the suite tests the modules, not the
# interpreter's speed.
multiarch=$(gcc -dumpmachine)
( cd "$work" && CC=gcc LDFLAGS="-L$debs/usr/lib/$multiarch" \
    LIBFFI_CFLAGS="-I$debs/usr/include/$multiarch" LIBFFI_LIBS="-lffi" \
    LIBSQLITE3_CFLAGS="-I$debs/usr/include" LIBSQLITE3_LIBS="-lsqlite3" \
    "$source/configure" --prefix="$prefix" --disable-gil --with-ensurepip=install --disable-test-modules \
    >configure.log 2>&1 ) || die "configure failed (log: $work/configure.log)"
make_and_install "$work" "$make"
"$prefix/bin/python3.14t" -c 'import sys, ctypes, sqlite3, zlib; assert not sys._is_gil_enabled()' \
  || die "the interpreter built runs with the GIL, or lacks ctypes, sqlite3 or zlib (logs: $work)"
link_root_pure_python "$prefix/bin/python3.14t" "$prefix"
rm -rf "$work"
