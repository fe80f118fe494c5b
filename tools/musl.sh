# shellcheck shell=bash
# Sourced by ./dev: the musl toolchain of the musllinux wheels and the musl CPython that
# `./dev --libc musl wheel-test` runs the suite on, each made once into the cache beside the root,
# under the setup lock, by tools/musl_toolchain.sh inside the toolchain root.
#
# Per machine (amd64, arm64), a musl sysroot (musl-sysroot-ARCH-KEY): Debian's musl and the
# kernel's headers, unpacked from the archive like the wheels' glibc sysroot; then LLVM's C++
# runtime (libc++, libc++abi, libunwind) and compiler-rt's builtins, compiled by the root's clang
# from the archive's LLVM source of the same release; then the interpreters' headers for musl
# (include/pythonVERSION), whose pyconfig.h CPython's configure writes for musl.

LIBC=glibc
MUSL_SUITE=$SUITE
MUSL_PACKAGES=(musl-dev linux-libc-dev)
# The root's clang is 21.1.8; its runtimes come from the same source.
LLVM_TARBALL=pool/main/l/llvm-toolchain-21/llvm-toolchain-21_21.1.8.orig.tar.xz
LLVM_SHA256=d983d6b6ffce1d413a1910a9fd00f794bb99a5ae4c4e7d23d18a99254640f4eb
# The archive's CPython source: 3.14.7 (the mirror keeps no 3.15 source: 3.15's pyconfig.h for
# musl is derived, see musl_headers).
CPYTHON_VERSION=3.14.7
CPYTHON_TARBALL=pool/main/p/python3.14/python3.14_3.14.7.orig.tar.xz
CPYTHON_SHA256=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
# zlib, which the musl CPython's zlib module needs (hypothesis and the wheels' gzip use it).
ZLIB_TARBALL=pool/main/z/zlib/zlib_1.3.dfsg+really1.3.2.orig.tar.gz
ZLIB_SHA256=7b6903eb019983987b7112eccf90f1703f1c6c0e0cede36564bf611d19ca579d
# Inside the root: the sysroot of a musl build and the musl CPython, at fixed paths (the musl
# interpreter names its loader by its path).
MUSL_SYSROOT_IN_ROOT=/opt/dravik-musl-sysroot
MUSL_PYTHON_IN_ROOT=/opt/dravik-musl-python

musl_triple() {  # ARCH
  case $1 in amd64) echo x86_64-linux-musl ;; arm64) echo aarch64-linux-musl ;; *) die "no musl triple for $1" ;; esac
}

musl_key() {  # ARCH
  printf '%s\n' "$MUSL_SUITE" "deb $MIRROR $MUSL_SUITE main" "${MUSL_PACKAGES[@]}" "$LLVM_TARBALL" \
    "$CPYTHON_TARBALL" "$1" "$(cat "$HERE/tools/musl_toolchain.sh" "$HERE/tools/musl_pyconfig.py" | sha256sum)" \
    | sha256sum | cut -c1-16
}
musl_sysroot_dir() { echo "$CACHE/musl-sysroot-$1-$(musl_key "$1")"; }  # ARCH
musl_python_dir() { echo "$CACHE/musl-python$CPYTHON_VERSION-$(musl_key "$HOST_ARCH")"; }

select_libc() {
  case $1 in
    glibc|gnu) LIBC=glibc ;;
    musl) LIBC=musl ;;
    *) die "--libc: glibc and musl are supported, not '$1'" ;;
  esac
}

# A source tarball of the archive's pool, fetched once into the cache and checked.
fetch_source() {  # POOL_PATH SHA256 WHAT
  local tarball=$CACHE/${1##*/}
  if ! { [ -f "$tarball" ] && sha256sum -c --status <<<"$2  $tarball"; }; then
    say "  fetching $3 from $MIRROR/$1"
    /usr/lib/apt/apt-helper download-file "$MIRROR/$1" "$tarball.part" >"$CACHE/fetch.log" 2>&1 \
      || die "could not fetch $MIRROR/$1 (see $CACHE/fetch.log; DRAVIK_DEBIAN_MIRROR sets another mirror)"
    sha256sum -c --status <<<"$2  $tarball.part" \
      || { rm -f "$tarball.part"; die "$MIRROR/$1 does not have the expected sha256 $2"; }
    mv "$tarball.part" "$tarball"
  fi
  printf '%s\n' "$tarball"
}

# The root has no make, which CPython's build needs: Debian's, unpacked into DIR (usr/bin/make),
# with PACKAGES beside it.
unpack_make() {  # DIR [PACKAGES...]
  local dir=$1
  shift
  run_mmdebstrap "$dir" "$CACHE/mmdebstrap-make.log" usr/bin/make "$MUSL_SUITE" --variant=extract \
    --arch="$HOST_ARCH" --include="$(IFS=,; echo "make${*:+,$*}")" -- "deb $MIRROR $MUSL_SUITE main"
}

# Unpacks members of TARBALL (all without MEMBERS) into DIR, one level stripped, by the root's xz.
unpack_source() {  # TARBALL DIR [MEMBERS...]
  local tarball=$1 dir=$2 top
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  top=$(root_exec xz -dc <"$tarball" | tar -t | head -1) || true
  top=${top%%/*}
  root_exec xz -dc <"$tarball" | tar -x -C "$dir" --strip-components=1 \
    --exclude='*/test' --exclude='*/tests' "${@/#/$top/}" || die "could not unpack $tarball"
}

# Runs CMD in the toolchain root with the musl sysroot DIR mounted at MUSL_SYSROOT_IN_ROOT,
# writable (it is being made), and the work folder WORK at MUSL_WORK_IN_ROOT.
MUSL_WORK_IN_ROOT=/opt/dravik-musl-work
in_root_with_sysroot() {  # DIR WORK CMD...
  local dir=$1 work=$2
  shift 2
  mkdir -p "$work"
  local EXTRA_MOUNTS=(rw "$dir" "$MUSL_SYSROOT_IN_ROOT" rw "$work" "$MUSL_WORK_IN_ROOT")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root "$@"
}

provision_musl_sysroot() {  # DIR ARCH
  local dir=$1 arch=$2 triple gnu tmp work llvm cpython version
  triple=$(musl_triple "$arch")
  gnu=$(gnu_triple "$arch")
  ensure_mmdebstrap
  remove_stale "$dir"
  tmp=$dir.tmp.$$ work=$CACHE/musl-work-$arch.$$
  local log=$CACHE/mmdebstrap-${dir##*/}.log
  say "setup musl 1/3: the $arch musl sysroot: Debian $MUSL_SUITE's musl and the kernel's headers (about 70 MB fetched; seconds, once)"
  say "  into $dir (log: $log)"
  run_mmdebstrap "$work.debs" "$log" "usr/lib/$triple/libc.so" "$MUSL_SUITE" --variant=extract \
    --arch="$arch" --include="$(IFS=,; echo "${MUSL_PACKAGES[*]}")" -- "deb $MIRROR $MUSL_SUITE main"
  # A plain sysroot: musl's headers and libraries where clang looks for a musl target's.
  mkdir -p "$tmp/usr/include" "$tmp/lib"
  cp -a "$work.debs/usr/include/$triple/." "$tmp/usr/include/"
  # The kernel headers are links into usr/lib/linux: copied as files.
  cp -rL "$work.debs/usr/include/linux" "$work.debs/usr/include/asm-generic" "$tmp/usr/include/"
  cp -rL "$work.debs/usr/include/$gnu/asm" "$tmp/usr/include/asm"
  cp -a "$work.debs/usr/lib/$triple" "$tmp/usr/lib"
  remove_root "$work.debs"
  # Modules name musl's C library as musl systems do (Alpine's libc.musl-ARCH.so.1, which
  # auditwheel's musllinux policy allows); Debian's has no such name. The name is set in the copy
  # that links only: patchelf's rewrite breaks the loader that the same file is, whose unchanged
  # copy serves the musl CPython (lib/ld-musl-ARCH.so.1).
  cp "$tmp/usr/lib/libc.so" "$tmp/lib/ld-musl-${triple%%-*}.so.1"
  in_root_with_sysroot "$tmp" "$work" patchelf --set-soname "libc.musl-${triple%%-*}.so.1" "$MUSL_SYSROOT_IN_ROOT/usr/lib/libc.so"

  llvm=$(fetch_source "$LLVM_TARBALL" "$LLVM_SHA256" "LLVM 21.1.8's source (185 MB, once)")
  say "setup musl 2/3: LLVM's libc++, libc++abi, libunwind and compiler-rt builtins for $triple, by the root's clang (a few minutes, once)"
  unpack_source "$llvm" "$work/llvm" cmake runtimes libcxx libcxxabi libunwind compiler-rt libc llvm/cmake \
    llvm/utils/llvm-lit third-party
  in_root_with_sysroot "$tmp" "$work" tools/musl_toolchain.sh runtime "$MUSL_WORK_IN_ROOT/llvm" "$MUSL_SYSROOT_IN_ROOT" "$triple" \
    "$MUSL_WORK_IN_ROOT/runtime" || { die "the C++ runtime for $triple could not be built (its logs are kept in $work/runtime)"; }

  cpython=$(fetch_source "$CPYTHON_TARBALL" "$CPYTHON_SHA256" "CPython $CPYTHON_VERSION's source (24 MB, once)")
  say "setup musl 3/3: the interpreters' headers for $triple, with CPython $CPYTHON_VERSION's configure for musl (a minute, once)"
  unpack_source "$cpython" "$work/cpython"
  in_root_with_sysroot "$tmp" "$work" tools/musl_toolchain.sh pyconfig "$MUSL_WORK_IN_ROOT/cpython" "$MUSL_SYSROOT_IN_ROOT" "$triple" \
    "$MUSL_WORK_IN_ROOT/pyconfig" || { die "CPython's configure for $triple failed (its log is kept in $work/pyconfig)"; }
  for version in "${SUPPORTED_PYTHONS[@]}"; do
    musl_headers "$version" "$work/pyconfig/pyconfig.h" "$tmp/include" "$triple" || { die "no headers of CPython $version for $triple"; }
  done
  rm -rf "$work"
  echo "config=musl-sysroot-$arch" >"$tmp/.complete"
  mv "$tmp" "$dir"
  remove_unused_musl "$dir" "musl-sysroot-$arch"
}

# Older toolchains and interpreters of another recipe: another checkout may still use one, so it
# goes once unused for a week, as the roots do (every use renews its .last-used stamp).
remove_unused_musl() {  # NEW_DIR NAME_PREFIX
  local old stamp
  for old in "$CACHE/$2"-*; do
    case $old in "$1"|*.tmp.*) continue ;; esac
    [ -f "$old/.complete" ] || continue
    stamp=$old/.last-used
    [ -f "$stamp" ] || stamp=$old/.complete
    if [ -n "$(find "$stamp" -mmin +"$ROOT_UNUSED_MINUTES")" ]; then rm -rf "$old"; fi
  done
}

# The interpreter's headers for musl, in OUT/pythonVERSION: the root's own (those do not depend on
# the C library), with the pyconfig.h that configure wrote for musl from CPython 3.14.7's source.
# For 3.15, whose source the mirror lacks, the macros on which the root's 3.14 and 3.15 pyconfig.h
# for glibc differ (what 3.15's configure adds, drops or changes) are carried over into it.
musl_headers() {  # VERSION PYCONFIG OUT TRIPLE
  local version=$1 pyconfig=$2 out=$3 triple=$4
  mkdir -p "$out"
  rm -rf "$out/python$version"
  cp -r "$ROOT/usr/include/python$version" "$out/"
  if [ "$version" = "${CPYTHON_VERSION%.*}" ]; then
    cp "$pyconfig" "$out/python$version/pyconfig.h"
  else
    local host_gnu
    host_gnu=$(gnu_triple "$HOST_ARCH")
    RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root --reach-paths python3 tools/musl_pyconfig.py \
      "/usr/include/$host_gnu/python${CPYTHON_VERSION%.*}/pyconfig.h" "/usr/include/$host_gnu/python$version/pyconfig.h" \
      "$pyconfig" "$out/python$version/pyconfig.h" "$host_gnu" "$triple"
  fi
}

# The musl CPython of this machine, for the suite against the musl wheel.
provision_musl_python() {  # DIR
  local dir=$1 cpython zlib work=$CACHE/musl-python-work.$$ sysroot
  sysroot=$(musl_sysroot_dir "$HOST_ARCH")
  remove_stale "$dir"
  cpython=$(fetch_source "$CPYTHON_TARBALL" "$CPYTHON_SHA256" "CPython $CPYTHON_VERSION's source (24 MB, once)")
  say "setup musl: CPython $CPYTHON_VERSION built with musl for $(musl_triple "$HOST_ARCH") (C only; a few minutes, once)"
  say "  into $dir"
  unpack_source "$cpython" "$work/cpython"
  zlib=$(fetch_source "$ZLIB_TARBALL" "$ZLIB_SHA256" "zlib 1.3.2's source (1 MB, once)")
  mkdir -p "$work/zlib"
  tar -xzf "$zlib" -C "$work/zlib" --strip-components=1 || die "could not unpack $zlib"
  unpack_make "$work/make"
  mkdir -p "$dir.tmp.$$"
  local EXTRA_MOUNTS=(ro "$sysroot" "$MUSL_SYSROOT_IN_ROOT" rw "$dir.tmp.$$" "$MUSL_PYTHON_IN_ROOT" rw "$work" "$MUSL_WORK_IN_ROOT")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root tools/musl_toolchain.sh python "$MUSL_WORK_IN_ROOT/cpython" "$MUSL_SYSROOT_IN_ROOT" \
    "$MUSL_PYTHON_IN_ROOT" "$MUSL_WORK_IN_ROOT/build" "$MUSL_WORK_IN_ROOT/make/usr/bin/make" "$MUSL_WORK_IN_ROOT/zlib" \
    || { rm -rf "$dir.tmp.$$"; die "the musl CPython could not be built (its logs are kept in $work/build)"; }
  rm -rf "$work"
  echo "config=musl-python" >"$dir.tmp.$$/.complete"
  mv "$dir.tmp.$$" "$dir"
  remove_unused_musl "$dir" "musl-python$CPYTHON_VERSION"
}

# What a musl command needs, made under the setup lock (cmd_setup takes it).
MUSL_NEEDS=()
musl_complete() {
  local dir
  for dir in "${MUSL_NEEDS[@]}"; do [ -f "$dir/.complete" ] || return 1; done
}
setup_musl() {
  local dir
  for dir in "${MUSL_NEEDS[@]}"; do
    [ -f "$dir/.complete" ] && continue
    case $dir in
      */musl-sysroot-amd64-*) provision_musl_sysroot "$dir" amd64 ;;
      */musl-sysroot-arm64-*) provision_musl_sysroot "$dir" arm64 ;;
      */musl-python*) provision_musl_python "$dir" ;;
    esac
  done
}

# ./dev --libc musl wheel: the musllinux wheel of this interpreter and machine in dist/, built from
# the sdist against the musl sysroot by tools/wheel.sh in the toolchain root, with the stubs of the
# native build of the same interpreter.
cmd_musl_wheel() {
  local sysroot python=/usr/bin/python$PYTHON_VERSION triple work here sdist soabi native_build=build
  sysroot=$(musl_sysroot_dir "$ARCH")
  MUSL_NEEDS=("$sysroot")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= cmd_setup
  triple=$(musl_triple "$ARCH")
  soabi=cpython-${PYTHON_VERSION/./}-$triple
  work=build-wheel-musl-$ARCH-py$PYTHON_VERSION
  here=$(checkout_in_root)
  local include=$HERE/$work/include
  rm -rf "$include"
  mkdir -p "$include"
  cp -r "$sysroot/include/python$PYTHON_VERSION" "$include/"
  cp -r "$ROOT/usr/include/tsl" "$include/"
  [ "$PYTHON_VERSION" = 3.14 ] || native_build+=-py$PYTHON_VERSION
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root bash -c "$NATIVE_BUILD" "$native_build" "$python" >/dev/null
  sdist=$(RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root python3 tools/sdist.py dist | tail -1)
  say "building the musl $ARCH wheel for CPython $PYTHON_VERSION from ${sdist##*/} (log: $work/pip.log)"
  WHEEL_BUILT=$(SYSROOT_MOUNT=$sysroot RUN_ROOT=$ROOT PYTHON_BIN_DIR= \
    in_root tools/wheel.sh "$sdist" "$python" "${triple%%-*}" "$SYSROOT_IN_ROOT" "$here/$work/include" \
      "$here/$work" "$here/dist" "$soabi" "$here/dravik" musl)
  echo "$WHEEL_BUILT"
}

# ./dev --libc musl wheel-test: the x86-64 musl wheel of CPython 3.14 built, and the suite run
# against it installed in a venv of the musl CPython (tools/installed_suite.sh), inside the
# toolchain root with that interpreter mounted where its loader path names it.
cmd_musl_wheel_test() {
  [ "$ARCH" = amd64 ] && [ "$HOST_ARCH" = amd64 ] && [ "$PYTHON_VERSION" = "${CPYTHON_VERSION%.*}" ] \
    || die "--libc musl wheel-test runs the x86-64 wheel of CPython ${CPYTHON_VERSION%.*} on an x86-64 machine only"
  local python_dir here work
  python_dir=$(musl_python_dir)
  MUSL_NEEDS=("$(musl_sysroot_dir amd64)" "$python_dir")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= cmd_setup
  cmd_musl_wheel
  here=$(checkout_in_root)
  work=build-wheel-musl-$ARCH-py$PYTHON_VERSION
  mark_used "$python_dir"
  # The wheel is built against the root's headers; on a musl CPython of another release the
  # modules read no private layout and take their public fallbacks, as the public-fallback build
  # does, and the tests that tell the two apart are told so.
  local header_release fallbacks=
  header_release=$(RUN_ROOT=$ROOT in_root "python${CPYTHON_VERSION%.*}" -c 'import platform; print(platform.python_version())')
  [ "$header_release" = "$CPYTHON_VERSION" ] || fallbacks=1
  local EXTRA_MOUNTS=(ro "$python_dir" "$MUSL_PYTHON_IN_ROOT")
  RUN_ROOT=$ROOT PYTHON_BIN_DIR= in_root env DRAVIK_PUBLIC_FALLBACKS="$fallbacks" \
    SUITE_PYTHON="$MUSL_PYTHON_IN_ROOT/bin/python${CPYTHON_VERSION%.*}" \
    tools/installed_suite.sh "$WHEEL_BUILT" "$here/$work/src" "$here/$work/venv" "$(dirname "$here")/shared" "$@"
}
