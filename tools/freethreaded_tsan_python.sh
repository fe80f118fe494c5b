#!/usr/bin/env bash
# The free-threaded CPython of `./dev check --tsan`, built with ThreadSanitizer inside the toolchain
# root by its clang, from the same source as the plain 3.14t (./dev setup runs it once, into the
# cache beside it). TSan's runtime is linked into the interpreter itself, which exports it to the
# modules built with -fsanitize=thread: clang's runtime, so the modules are built by clang too.
#   tools/freethreaded_tsan_python.sh PYTHON_SOURCE PREFIX WORK DEBS
# DEBS as for tools/freethreaded_python.sh: Debian's make and the headers of libffi and SQLite.
# CPython's suppressions of the races it knows in itself go to PREFIX/share/tsan/, where the
# check finds them without the source.
set -euo pipefail
# shellcheck source=tools/cpython_install.sh
. "$(dirname "$0")/cpython_install.sh"

die() { echo "free-threaded CPython with ThreadSanitizer: $*" >&2; exit 1; }
source=$1 prefix=$2 work=$3 debs=$4
make=$debs/usr/bin/make
suppressions=$source/Tools/tsan/suppressions_free_threading.txt
[ -f "$suppressions" ] || die "the source has no $suppressions"
rm -rf "$work"
mkdir -p "$work"
# As the plain build, without PGO or LTO; --with-thread-sanitizer adds -fsanitize=thread to both
# compiling and linking. No ensurepip: the check runs pytest from the root's packages.
multiarch=$(gcc -dumpmachine)
( cd "$work" && CC=clang LDFLAGS="-L$debs/usr/lib/$multiarch" \
    LIBFFI_CFLAGS="-I$debs/usr/include/$multiarch" LIBFFI_LIBS="-lffi" \
    LIBSQLITE3_CFLAGS="-I$debs/usr/include" LIBSQLITE3_LIBS="-lsqlite3" \
    "$source/configure" --prefix="$prefix" --disable-gil --with-thread-sanitizer --without-ensurepip \
    --disable-test-modules >configure.log 2>&1 ) || die "configure failed (log: $work/configure.log)"
export TSAN_OPTIONS="suppressions=$suppressions"
make_and_install "$work" "$make"
mkdir -p "$prefix/share/tsan"
cp "$suppressions" "$prefix/share/tsan/"
"$prefix/bin/python3.14t" -c 'import sys, ctypes, sqlite3, zlib; assert not sys._is_gil_enabled()' \
  || die "the interpreter built runs with the GIL, or lacks ctypes, sqlite3 or zlib (logs: $work)"
link_root_pure_python "$prefix/bin/python3.14t" "$prefix"
rm -rf "$work"
