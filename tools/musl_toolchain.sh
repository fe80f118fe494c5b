#!/usr/bin/env bash
# The musl toolchain of the musllinux wheels, built inside the toolchain root by its clang (./dev
# setup runs it once per machine, into the cache beside the root). Debian ships musl but no C++
# runtime for it: LLVM's compiler-rt builtins and start files, libunwind, libc++abi and libc++ are
# compiled here from the archive's LLVM source, for the same release as the root's clang, into a
# musl sysroot. The wheels link them statically, as the manylinux wheels link libstdc++.
#   tools/musl_toolchain.sh runtime LLVM_SOURCE SYSROOT TRIPLE WORK
#   tools/musl_toolchain.sh pyconfig PYTHON_SOURCE SYSROOT TRIPLE WORK   (writes WORK/pyconfig.h)
#   tools/musl_toolchain.sh python PYTHON_SOURCE SYSROOT PREFIX WORK MAKE ZLIB_SOURCE
# SYSROOT holds musl's headers and libraries (usr/include, usr/lib); TRIPLE is x86_64-linux-musl
# or aarch64-linux-musl. `runtime` installs into SYSROOT: the C++ headers in usr/include/c++/v1,
# the libraries in usr/lib, and a clang resource folder (clang-resource/) whose lib/ holds the
# builtins and start files that clang's -rtlib=compiler-rt looks for there.
set -euo pipefail

die() { echo "musl toolchain: $*" >&2; exit 1; }
jobs=$(nproc)
# configure asks pkg-config for libraries, which would name the root's glibc ones: musl's sysroot
# has none to offer.
export PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=''


# The root's clang, its headers from its own resource folder, everything else from the sysroot.
clang_flags() {  # SYSROOT TRIPLE
  echo "--target=$2 --sysroot=$1 -resource-dir=$1/clang-resource -fuse-ld=lld -rtlib=compiler-rt -unwindlib=libunwind"
}

runtime() {
  local llvm=$1 sysroot=$2 triple=$3 work=$4 arch=${3%%-*} flags
  local resource=$sysroot/clang-resource
  flags=$(clang_flags "$sysroot" "$triple")
  rm -rf "$work" "$resource"
  mkdir -p "$work" "$resource/lib/${arch}-unknown-linux-musl"
  # The compiler's own headers (stddef.h, the intrinsics) stay the root's clang's.
  ln -s "$(clang -print-resource-dir)/include" "$resource/include"

  # compiler-rt's builtins and crtbegin/crtend (the latter define __dso_handle, which C++'s static
  # destructors of a shared module need): C only, no C++ runtime yet.
  cmake -S "$llvm/compiler-rt" -B "$work/builtins" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang \
    -DCMAKE_C_COMPILER_TARGET="$triple" -DCMAKE_CXX_COMPILER_TARGET="$triple" -DCMAKE_ASM_COMPILER_TARGET="$triple" \
    -DCMAKE_SYSROOT="$sysroot" -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DLLVM_CMAKE_DIR="$llvm/llvm/cmake/modules" -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON \
    -DCOMPILER_RT_BUILD_BUILTINS=ON -DCOMPILER_RT_BUILD_CRT=ON \
    -DCOMPILER_RT_BUILD_SANITIZERS=OFF -DCOMPILER_RT_BUILD_XRAY=OFF -DCOMPILER_RT_BUILD_LIBFUZZER=OFF \
    -DCOMPILER_RT_BUILD_PROFILE=OFF -DCOMPILER_RT_BUILD_MEMPROF=OFF -DCOMPILER_RT_BUILD_ORC=OFF \
    -DCOMPILER_RT_BUILD_CTX_PROFILE=OFF -DCOMPILER_RT_BUILD_GWP_ASAN=OFF \
    -DCOMPILER_RT_INCLUDE_TESTS=OFF -DLLVM_ENABLE_PER_TARGET_RUNTIME_DIR=ON \
    -DCMAKE_INSTALL_PREFIX="$work/compiler-rt-install" >"$work/builtins.log" 2>&1 \
    && cmake --build "$work/builtins" -j "$jobs" >>"$work/builtins.log" 2>&1 \
    && cmake --install "$work/builtins" >>"$work/builtins.log" 2>&1 \
    || die "compiler-rt's builtins for $triple failed (log: $work/builtins.log)"
  local built
  for built in libclang_rt.builtins.a clang_rt.crtbegin.o clang_rt.crtend.o; do
    find "$work/compiler-rt-install" -name "$built" -exec cp {} "$resource/lib/${arch}-unknown-linux-musl/" \; -quit
    [ -f "$resource/lib/${arch}-unknown-linux-musl/$built" ] || die "compiler-rt built no $built for $triple"
  done

  # libunwind, libc++abi and libc++, static and position-independent (they go into shared
  # modules), their symbols hidden (each module keeps its own copy to itself).
  cmake -S "$llvm/runtimes" -B "$work/runtimes" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang \
    -DCMAKE_C_COMPILER_TARGET="$triple" -DCMAKE_CXX_COMPILER_TARGET="$triple" -DCMAKE_ASM_COMPILER_TARGET="$triple" \
    -DCMAKE_SYSROOT="$sysroot" -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON \
    -DCMAKE_C_FLAGS="-resource-dir=$resource" -DCMAKE_CXX_FLAGS="-resource-dir=$resource" \
    -DCMAKE_ASM_FLAGS="-resource-dir=$resource" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$sysroot/usr" \
    -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" -DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF \
    -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_USE_COMPILER_RT=ON -DLIBUNWIND_HIDE_SYMBOLS=ON \
    -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
    -DLIBCXXABI_ENABLE_STATIC_UNWINDER=ON -DLIBCXXABI_HERMETIC_STATIC_LIBRARY=ON \
    -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXX_HAS_MUSL_LIBC=ON \
    -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_HERMETIC_STATIC_LIBRARY=ON \
    -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INSTALL_MODULES=OFF \
    >"$work/runtimes.log" 2>&1 \
    && cmake --build "$work/runtimes" -j "$jobs" >>"$work/runtimes.log" 2>&1 \
    && cmake --install "$work/runtimes" >>"$work/runtimes.log" 2>&1 \
    || die "libc++, libc++abi and libunwind for $triple failed (log: $work/runtimes.log)"

  # What the wheels link: a C++ program that throws, catches and prints, built the wheels' way.
  cat >"$work/probe.cpp" <<'PROBE'
#include <cstdio>
#include <stdexcept>
#include <string>
int main() {
  try { throw std::runtime_error(std::to_string(42)); }
  catch (const std::exception &e) { std::printf("%s\n", e.what()); }
}
PROBE
  # shellcheck disable=SC2086
  clang++ $flags -stdlib=libc++ -static-libstdc++ -static-libgcc -O2 "$work/probe.cpp" -o "$work/probe" \
    >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; die "a C++ program does not link against the $triple runtime"; }
  rm -rf "$work"
}

# pyconfig.h as CPython's configure writes it for musl: only the configure step runs, by the root's
# clang for the musl target. For this machine's triple the programs that configure builds to probe
# the system run, through the sysroot's musl loader; for another machine it is a cross configure,
# given the answers of Linux with musl to what it cannot run (config.site): those the run on
# x86-64 gives, where the answer does not depend on the machine.
pyconfig() {
  local source=$1 sysroot=$2 triple=$3 work=$4 flags cross=()
  flags=$(clang_flags "$sysroot" "$triple")
  rm -rf "$work"
  mkdir -p "$work"
  if [ "${triple%%-*}" != "$(uname -m)" ]; then
    cat >"$work/config.site" <<'SITE'
ac_cv_file__dev_ptmx=yes
ac_cv_file__dev_ptc=no
ac_cv_buggy_getaddrinfo=no
ac_cv_aligned_required=no
ac_cv_broken_sem_getvalue=no
ac_cv_computed_gotos=yes
ac_cv_working_tzset=yes
ac_cv_pthread_system_supported=yes
SITE
    cross=(--host="$triple" --build="$(uname -m)-linux-gnu" --with-build-python=python3)
  fi
  ( cd "$work" && CONFIG_SITE=$work/config.site CC="clang $flags" CPP="clang $flags -E" \
      LDFLAGS="-Wl,--dynamic-linker=$sysroot/lib/ld-musl-${triple%%-*}.so.1" \
      "$source/configure" "${cross[@]}" --without-ensurepip >configure.log 2>&1 ) \
    || die "CPython's configure for $triple failed (log: $work/configure.log)"
  [ -f "$work/pyconfig.h" ] || die "CPython's configure wrote no pyconfig.h for $triple (log: $work/configure.log)"
}

# A musl CPython for this machine, C only: with zlib (linked in, built first from its source), but
# without the modules whose libraries musl's sysroot lacks (ssl, ctypes, sqlite3, bz2, lzma, ...). Its loader is the sysroot's musl, named by its path
# inside the root, so that it runs there without a musl system.
python() {
  local source=$1 sysroot=$2 prefix=$3 work=$4 make=$5 zlib=$6 triple flags
  triple=$(uname -m)-linux-musl
  flags=$(clang_flags "$sysroot" "$triple")
  rm -rf "$work"
  mkdir -p "$work" "$prefix/lib"
  # clang's -rtlib and -unwindlib are link options: at compile time they only draw warnings.
  flags=${flags% -rtlib=*}
  local link="-rtlib=compiler-rt -unwindlib=libunwind"
  cp "$sysroot/lib/ld-musl-$(uname -m).so.1" "$prefix/lib/"
  ( cd "$zlib" && CC="clang $flags" CFLAGS="-O2 -fPIC" LDFLAGS="$link" ./configure --static --prefix="$work/zlib" \
      >"$work/zlib.log" 2>&1 && "$make" -j "$jobs" install >>"$work/zlib.log" 2>&1 ) \
    || die "zlib's build failed (log: $work/zlib.log)"
  ( cd "$work" && CC="clang $flags" CPP="clang $flags -E" ZLIB_CFLAGS="-I$work/zlib/include" ZLIB_LIBS="$work/zlib/lib/libz.a" \
      LDFLAGS="$link -Wl,--dynamic-linker=$prefix/lib/ld-musl-$(uname -m).so.1" \
      "$source/configure" --prefix="$prefix" --without-ensurepip --with-builtin-hashlib-hashes=md5,sha1,sha2,sha3,blake2 \
      >configure.log 2>&1 ) || die "CPython's configure failed (log: $work/configure.log)"
  "$make" -C "$work" -j "$jobs" >"$work/make.log" 2>&1 || die "CPython's build failed (log: $work/make.log)"
  "$make" -C "$work" install >"$work/install.log" 2>&1 || die "CPython's installation failed (log: $work/install.log)"
  rm -rf "$work"
}

case ${1:-} in
  runtime|pyconfig|python) "$@" ;;
  *) die "give runtime, pyconfig or python" ;;
esac
