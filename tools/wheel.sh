#!/usr/bin/env bash
# Builds one manylinux or musllinux wheel from the source distribution, inside the toolchain root
# (./dev wheel runs it): pip and scikit-build-core build it with cmake/manylinux.cmake or
# cmake/musllinux.cmake against the sysroot, auditwheel checks it against the policy and tags it,
# and a wheel that needs anything the policy does not allow is refused.
#   tools/wheel.sh SDIST PYTHON ARCH SYSROOT INCLUDE WORK OUT [SOABI STUBS [LIBC]]
# ARCH is x86_64 or aarch64; INCLUDE holds the headers the sysroot lacks (the interpreter's and
# robin-map's); WORK is emptied first. A cross build (another ARCH than this machine's, or musl,
# whose modules this machine's interpreter cannot import) also takes the target interpreter's SOABI
# and the package folder of a native build for the stubs. LIBC is glibc (the default) or musl.
set -euo pipefail

sdist=$1 python=$2 arch=$3 sysroot=$4 include=$5 work=$6 out=$7 soabi=${8:-} stubs=${9:-} libc=${10:-glibc}
# The headers' folder: python3.14, python3.14t for the free-threaded build.
version=$("$python" -c 'import sys; print("%d.%d%s" % (*sys.version_info[:2], sys.abiflags))')
case $libc in
  glibc) POLICY=manylinux_2_28 toolchain=manylinux.cmake ldpaths=$sysroot/lib/$arch-linux-gnu:$sysroot/usr/lib/$arch-linux-gnu ;;
  musl) POLICY=musllinux_1_2 toolchain=musllinux.cmake ldpaths=$sysroot/usr/lib ;;
  *) echo "wheel: LIBC is glibc or musl, not '$libc'" >&2; exit 2 ;;
esac

die() { echo "wheel: $*" >&2; exit 1; }

rm -rf "$work/src" "$work/build" "$work/linux" "$work/repaired"
mkdir -p "$work/src" "$out"
tar -xzf "$sdist" -C "$work/src" --strip-components=1

settings=(
  -C "cmake.args=--toolchain=$work/src/cmake/$toolchain"
  -C "cmake.define.DRAVIK_WHEEL_ARCH=$arch"
  -C "cmake.define.DRAVIK_SYSROOT=$sysroot"
  -C "cmake.define.DRAVIK_WHEEL_INCLUDE=$include"
  -C "cmake.define.Python_INCLUDE_DIR=$include/python$version"
  -C "build-dir=$work/build"
)
host=()
if [ "$arch" != "$(uname -m)" ] || [ "$libc" = musl ]; then
  settings+=(-C "cmake.define.DRAVIK_TARGET_SOABI=$soabi" -C "cmake.define.DRAVIK_STUB_SOURCE=$stubs")
fi
# The platform tag names the target machine, not this one.
[ "$arch" = "$(uname -m)" ] || host=(_PYTHON_HOST_PLATFORM="linux-$arch")
# What the build needs comes with the source distribution, as for a user.
env -u DRAVIK_YYJSON_SOURCE "${host[@]}" "$python" -m pip wheel --no-build-isolation --no-deps --no-index -q \
  "${settings[@]}" -w "$work/linux" "$work/src" >"$work/pip.log" 2>&1 \
  || { grep -E 'error|Error' -A3 "$work/pip.log" | head -40 >&2; die "the build failed (log: $work/pip.log)"; }
built=("$work"/linux/dravik-*.whl)
[ "${#built[@]}" = 1 ] && [ -f "${built[0]}" ] || die "pip left no single wheel in $work/linux"

# auditwheel analyses a wheel of any machine and C library, against the libraries it was built
# with, but its command line offers this machine's platforms only: for a cross-built wheel it is
# told that it runs on the target (for musl, a musl 1.2 system: the oldest the policy names).
auditwheel() {
  "$python" -c 'import platform, sys
machine, libc = sys.argv.pop(1), sys.argv.pop(1)
platform.machine = lambda: machine
if libc == "musl":
    from auditwheel.libc import Libc, LibcVersion
    Libc.detect = staticmethod(lambda: Libc.MUSL)
    Libc.get_current_version = lambda self: LibcVersion(1, 2)
from auditwheel.main import main
sys.exit(main())' "$arch" "$libc" "$@" --ldpaths "$ldpaths"
}

# auditwheel refuses a wheel whose symbols are newer than the policy allows; it would graft
# libraries from outside the policy into the wheel, which these modules must not need.
if ! auditwheel repair --plat "${POLICY}_$arch" --only-plat -w "$work/repaired" "${built[0]}" >"$work/auditwheel.log" 2>&1; then
  cat "$work/auditwheel.log" >&2
  die "auditwheel refuses ${built[0]##*/} for ${POLICY}_$arch"
fi
repaired=("$work"/repaired/dravik-*.whl)
[ "${#repaired[@]}" = 1 ] && [ -f "${repaired[0]}" ] || die "auditwheel left no single wheel in $work/repaired"
# Each module carries the target interpreter's file suffix.
[ -n "$soabi" ] || soabi=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
"$python" - "${repaired[0]}" "$soabi" <<'CHECK' || die "${repaired[0]##*/} lacks a module built for $soabi"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
sys.exit(not all(f"dravik/{m}.{sys.argv[2]}.so" in names for m in ("_json", "_velarin")))
CHECK
grafted=$("$python" -c 'import sys, zipfile; print(*(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if n.startswith("dravik.libs/")))' "${repaired[0]}")
[ -z "$grafted" ] || die "${repaired[0]##*/} needs shared libraries outside the $POLICY policy, which auditwheel grafted: $grafted"
lowest=$(auditwheel show "${repaired[0]}" 2>/dev/null | tr '\n' ' ' \
         | sed -n 's/.*consistent with *the following platform tag: *"\([^"]*\)".*/\1/p') || true
echo "wheel: ${repaired[0]##*/}: its $libc symbols would allow ${lowest:-?}" >&2
mv "${repaired[0]}" "$out/"
echo "$out/${repaired[0]##*/}"
