# Sourced by ./dev: the interpreter and machine a run targets (`--python`, `--arch`), the root its
# commands run in, its build folder, the arm64 cross build and emulation, and the sdist.
# shellcheck shell=bash

ARCH=$HOST_ARCH
PYTHON_VERSION=3.14
SUPPORTED_PYTHONS=(3.14 3.15)
# The free-threaded build of 3.14, which setup makes (tools/freethreaded.sh): on this machine only,
# but for its arm64 wheel, which it cross-builds (cmd_freethreaded_wheel).
FREE_THREADED_PYTHON=3.14t

# The packages of the root the commands run in. A foreign root holds what the test suite runs
# there and what a cross build takes from it (the C and C++ runtime, both interpreters' headers):
# the build tools, sanitizers, debuggers and the chart maker stay in the toolchain root, which
# spares the emulated setup unpacking and byte-compiling them.
RUN_PACKAGES=("${PACKAGES[@]}")
TARGET_PACKAGES=(
  python3 python3-dev python3.15-dev nanobind-dev g++
  python3-pytest python3-hypothesis python3-orjson python3-msgspec python3-ujson python3-pydantic
  python3-rapidjson python3-sqlalchemy python3-mypy
)

# Set by configure_platform: the root the commands run in (the toolchain root, or the foreign
# architecture's root, whose programs the kernel hands to qemu), the build folder of this
# configuration, and the folder that puts the chosen interpreter first as `python3` (in the build
# folder, so that the root stays as provisioned), and that interpreter's path inside the root.
RUN_ROOT=$ROOT
BUILD_DIR=build
PYTHON_BIN_DIR=
PYTHON=/usr/bin/python3.14
# The foreign root, bind-mounted read-only here in the toolchain root for a cross build.
SYSROOT_IN_ROOT=/opt/dravik-sysroot
# A cross build enters the toolchain root with the foreign root mounted (see in_root).
SYSROOT_MOUNT=

select_python() {
  local version
  for version in "${SUPPORTED_PYTHONS[@]}" "$FREE_THREADED_PYTHON"; do
    [ "$1" = "$version" ] && { PYTHON_VERSION=$1; return; }
  done
  die "--python: CPython ${SUPPORTED_PYTHONS[*]} $FREE_THREADED_PYTHON are supported, not '$1'"
}

select_arch() {
  case $1 in
    arm64|aarch64) ARCH=arm64 ;;
    amd64|x86_64|x86-64) ARCH=amd64 ;;
    *) die "--arch: amd64 and arm64 are supported, not '$1'" ;;
  esac
  if [ "$ARCH" != "$HOST_ARCH" ] && [ "$ARCH/$HOST_ARCH" != arm64/amd64 ]; then
    die "--arch $ARCH: a $HOST_ARCH machine runs its own architecture only"
  fi
}

configure_platform() {
  BUILD_DIR=build
  [ "$ARCH" = "$HOST_ARCH" ] || BUILD_DIR+=-$ARCH
  [ "$PYTHON_VERSION" = 3.14 ] || BUILD_DIR+=-py$PYTHON_VERSION
  PYTHON=/usr/bin/python$PYTHON_VERSION
  [ "$PYTHON_VERSION" != "$FREE_THREADED_PYTHON" ] || configure_freethreaded
  if [ "$ARCH" != "$HOST_ARCH" ]; then
    RUN_PACKAGES=("${TARGET_PACKAGES[@]}")
    RUN_ROOT=$(foreign_root_dir "$ARCH")
  fi
  if [ "$PYTHON_VERSION" != 3.14 ]; then
    PYTHON_BIN_DIR=$BUILD_DIR/bin
    mkdir -p "$HERE/$PYTHON_BIN_DIR"
    ln -sfn "$PYTHON" "$HERE/$PYTHON_BIN_DIR/python3"
  fi
}

# The root of another machine, which holds TARGET_PACKAGES.
foreign_root_dir() {  # ARCH
  local key
  key=$(printf '%s\n' "$SUITE" "${SOURCES[@]}" "${TARGET_PACKAGES[@]}" "$1" | sha256sum | cut -c1-16)
  echo "$CACHE/root-$1-$key"
}

cross_building() { [ "$RUN_ROOT" != "$ROOT" ]; }

# The kernel runs the foreign root's programs through qemu-user, registered with binfmt_misc with
# the fix-binary flag, so that the interpreter need not exist inside the root. Debian 12's
# qemu-user-static and binfmt-support provide that; they are installed from the host's archive.
ensure_emulation() {
  local entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
  [ "$ARCH" = arm64 ] || die "no emulation set up for $ARCH"
  if ! grep -qx enabled "$entry" 2>/dev/null; then
    if ! command -v update-binfmts >/dev/null || [ ! -x /usr/bin/qemu-aarch64-static ]; then
      echo "dev: installing qemu-user-static and binfmt-support from the host's Debian archive" >&2
      mkdir -p "$CACHE"
      (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static binfmt-support) \
        >"$CACHE/apt-emulation.log" 2>&1 \
        || die "--arch arm64 needs the host packages qemu-user-static and binfmt-support, which could not be installed (see $CACHE/apt-emulation.log)"
    fi
    [ -e /proc/sys/fs/binfmt_misc/register ] \
      || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null \
      || die "--arch arm64 needs the kernel's binfmt_misc, which cannot be mounted at /proc/sys/fs/binfmt_misc here"
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    grep -qx enabled "$entry" 2>/dev/null \
      || die "qemu-aarch64 is not registered with binfmt_misc (update-binfmts --enable qemu-aarch64 failed)"
  fi
  grep -q '^flags:.*F' "$entry" \
    || die "qemu-aarch64 is registered without the fix-binary flag (F), so it cannot run inside the arm64 root"
}

# The configure and build commands of this configuration, run inside a root.
# shellcheck disable=SC2016
NATIVE_BUILD='cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$1" >/dev/null && cmake --build "$0"'
# shellcheck disable=SC2016
CROSS_BUILD='cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$1" \
  --toolchain cmake/aarch64-linux-gnu.cmake -DDRAVIK_SYSROOT="$2" -DDRAVIK_TARGET_SOABI="$3" \
  -DPython_INCLUDE_DIR="$2/usr/include/${1##*/}" >/dev/null && cmake --build "$0"'

# Builds this configuration's modules in place. A foreign architecture is cross-compiled in the
# toolchain root against its root, which serves as the sysroot; the stubs come from the native
# build of the same interpreter, as the cross-built modules cannot run here.
build_configuration() {
  local python=$PYTHON
  if ! cross_building; then
    in_root bash -c "$NATIVE_BUILD" "$BUILD_DIR" "$python"
    return
  fi
  local native_build=build soabi
  [ "$PYTHON_VERSION" = 3.14 ] || native_build+=-py$PYTHON_VERSION
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root bash -c "$NATIVE_BUILD" "$native_build" "$python"
  # The file suffix is the target interpreter's own, asked of it under emulation.
  soabi=$(in_root "$python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))') \
    || { echo "dev: the $ARCH interpreter $python does not run under emulation" >&2; return 1; }
  # The sysroot is named first: the assignments take effect one after the other.
  SYSROOT_MOUNT=$RUN_ROOT RUN_ROOT=$ROOT PYTHON_BIN_DIR= \
    in_root bash -c "$CROSS_BUILD" "$BUILD_DIR" "$python" "$SYSROOT_IN_ROOT" "$soabi"
}

# The reliability checks build with the sanitizers and the debug interpreter of the toolchain
# root, which exist for CPython 3.14 on the machine's own architecture only.
default_platform_only() {
  [ "$PYTHON_VERSION" = 3.14 ] && ! cross_building \
    || die "$1 runs with CPython 3.14 on the machine's own architecture only"
}

# Under emulation timings mean nothing, so `bench` counts instructions instead: the block paths
# with NEON and without, cross-compiled here and counted by qemu in the foreign root.
instruction_counts() {
  local out=$BUILD_DIR/counts
  SYSROOT_MOUNT=$RUN_ROOT RUN_ROOT=$ROOT PYTHON_BIN_DIR= \
    in_root benchmarks/arm64_counts.sh build "$SYSROOT_IN_ROOT" "$out"
  in_root benchmarks/arm64_counts.sh count "$out"
}

# ./dev wheel: the manylinux wheel of this configuration in dist/, built from the source
# distribution against the wheels' sysroot by tools/wheel.sh in the toolchain root; with --all,
# the wheels of both interpreters on both machines, for glibc and musl (musl's only with --libc
# musl). The sysroot lacks the interpreter's headers and robin-map's (nanobind's): they are copied
# from the target's root into the work folder.
cmd_wheel() {
  if [ "${1:-}" = --all ]; then
    # An x86-64 machine builds the arm64 wheels too; another builds its own.
    local python arch arches=("$HOST_ARCH")
    [ "$HOST_ARCH" != amd64 ] || arches+=(arm64)
    for arch in "${arches[@]}"; do
      for python in "${SUPPORTED_PYTHONS[@]}"; do
        [ "$LIBC" = musl ] || "$HERE/dev" --python "$python" --arch "$arch" wheel
        "$HERE/dev" --libc musl --python "$python" --arch "$arch" wheel
      done
      [ "$LIBC" = musl ] || "$HERE/dev" --python "$FREE_THREADED_PYTHON" --arch "$arch" wheel
    done
    return
  fi
  [ $# = 0 ] || die "wheel: give --all or nothing, not '$*'"
  if [ "$LIBC" = musl ]; then cmd_musl_wheel; return; fi
  if [ "$PYTHON_VERSION" = "$FREE_THREADED_PYTHON" ]; then cmd_freethreaded_wheel "$WHEEL_ARCH"; return; fi
  WHEEL_SYSROOT=$(sysroot_dir "$ARCH")
  cmd_setup
  local python=/usr/bin/python$PYTHON_VERSION triple work here sdist soabi='' stubs=''
  triple=$(gnu_triple "$ARCH")
  work=build-wheel-$ARCH-py$PYTHON_VERSION
  here=$(checkout_in_root)
  local include=$HERE/$work/include
  rm -rf "$include"
  mkdir -p "$include"
  cp -r "$RUN_ROOT/usr/include/python$PYTHON_VERSION" "$include/"
  cp "$RUN_ROOT/usr/include/$triple/python$PYTHON_VERSION/pyconfig.h" "$include/python$PYTHON_VERSION/pyconfig.h"
  cp -r "$ROOT/usr/include/tsl" "$include/"
  if cross_building; then
    # As in a cross build of the modules: the suffix is the target interpreter's own, the stubs
    # are those of the native build of the same interpreter.
    soabi=$(in_root "$python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))') \
      || die "the $ARCH interpreter $python does not run under emulation"
    local native_build=build
    [ "$PYTHON_VERSION" = 3.14 ] || native_build+=-py$PYTHON_VERSION
    RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root bash -c "$NATIVE_BUILD" "$native_build" "$python" >/dev/null
    stubs=$here/dravik
  fi
  sdist=$(RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root python3 tools/sdist.py dist | tail -1)
  say "building the $ARCH wheel for CPython $PYTHON_VERSION from ${sdist##*/} (log: $work/pip.log)"
  WHEEL_BUILT=$(SYSROOT_MOUNT=$WHEEL_SYSROOT RUN_ROOT=$ROOT PYTHON_BIN_DIR= \
    in_root tools/wheel.sh "$sdist" "$python" "${triple%%-*}" "$SYSROOT_IN_ROOT" "$here/$work/include" \
      "$here/$work" "$here/dist" "$soabi" "$stubs")
  echo "$WHEEL_BUILT"
}

# ./dev wheel-test: the wheel of this configuration built, installed into a fresh venv, and the
# suite run against it from the source distribution it was built from (tools/installed_suite.sh);
# an arm64 wheel in the arm64 root, under emulation.
cmd_wheel_test() {
  cmd_wheel
  local here work suite_python=()
  here=$(checkout_in_root)
  work=build-wheel-$ARCH-py$PYTHON_VERSION
  # The free-threaded wheel's interpreter is not the root's python3.14.
  [ "$PYTHON_VERSION" != "$FREE_THREADED_PYTHON" ] || suite_python=(env SUITE_PYTHON="$PYTHON")
  in_root "${suite_python[@]}" tools/installed_suite.sh "$WHEEL_BUILT" "$here/$work/src" "$here/$work/venv" \
    "$(dirname "$here")/shared" "$@"
}

# ./dev --python 3.14t wheel: the cp314t wheel, built by the free-threaded interpreter (whose pip
# and root-linked scikit-build-core serve as the root's do for 3.14) from the sdist. Its headers
# are the ones it installed; for arm64, where no free-threaded interpreter runs, they are the same
# with the arm64 root's pyconfig.h made free-threaded (tools/ft_cross_pyconfig.py), the file
# suffix this interpreter's with the target's triple, the stubs those of the native 3.14t build.
cmd_freethreaded_wheel() {  # ARCH
  local arch=$1
  WHEEL_SYSROOT=$(sysroot_dir "$arch")
  cmd_setup
  local python=$PYTHON triple work here sdist soabi='' stubs='' include
  triple=$(gnu_triple "$arch")
  work=build-wheel-$arch-py$PYTHON_VERSION
  here=$(checkout_in_root)
  include=$HERE/$work/include
  rm -rf "$include"
  mkdir -p "$include"
  cp -r "$FT_PYTHON_DIR/include/python$PYTHON_VERSION" "$include/"
  cp -r "$ROOT/usr/include/tsl" "$include/"
  if [ "$arch" != "$HOST_ARCH" ]; then
    local foreign
    foreign=$(foreign_root_dir "$arch")
    [ -f "$foreign/.complete" ] || "$HERE/dev" --arch "$arch" setup
    cp "$foreign/usr/include/$triple/python${PYTHON_VERSION%t}/pyconfig.h" "$HERE/$work/gil-pyconfig.h"
    in_root python3 tools/ft_cross_pyconfig.py "$here/$work/gil-pyconfig.h" \
      "$here/$work/include/python$PYTHON_VERSION/pyconfig.h" \
      || die "no free-threaded pyconfig.h for $triple"
    soabi=$(in_root "$python" -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))')
    soabi=${soabi/-$(gnu_triple "$HOST_ARCH")/-$triple}
    cmd_build >/dev/null
    stubs=$here/dravik
  fi
  sdist=$(PYTHON_BIN_DIR= in_root python3 tools/sdist.py dist | tail -1)
  say "building the $arch wheel for CPython $PYTHON_VERSION from ${sdist##*/} (log: $work/pip.log)"
  WHEEL_BUILT=$(SYSROOT_MOUNT=$WHEEL_SYSROOT PYTHON_BIN_DIR= \
    in_root tools/wheel.sh "$sdist" "$python" "${triple%%-*}" "$SYSROOT_IN_ROOT" "$here/$work/include" \
      "$here/$work" "$here/dist" "$soabi" "$stubs")
  echo "$WHEEL_BUILT"
}
