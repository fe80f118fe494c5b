# Wheel build for musllinux: clang and lld for x86_64-linux-musl or aarch64-linux-musl against the
# musl sysroot that ./dev setup makes (DRAVIK_SYSROOT): Debian's musl, and LLVM's C++ runtime
# (libc++, libc++abi, libunwind) and compiler-rt's builtins compiled for it. Every build is a cross
# build, even for this machine, whose glibc interpreter cannot import the modules: the stubs are a
# native build's, the file suffix is given (DRAVIK_TARGET_SOABI, CMakeLists.txt). The C++ runtime
# is linked in and kept private to each module, as in the manylinux wheels: musl systems have no
# libc++ of their own to rely on. DRAVIK_WHEEL_ARCH is the target machine.
set(DRAVIK_WHEEL_ARCH "${CMAKE_HOST_SYSTEM_PROCESSOR}" CACHE STRING "Target machine of the wheel (x86_64, aarch64)")
set(DRAVIK_WHEEL_INCLUDE "" CACHE PATH "Headers from outside the sysroot: the interpreter's and robin-map's")
set(DRAVIK_SYSROOT "" CACHE PATH "musl sysroot with LLVM's C++ runtime built for it")
# try_compile projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVIK_WHEEL_ARCH DRAVIK_WHEEL_INCLUDE DRAVIK_SYSROOT)

if(NOT DRAVIK_WHEEL_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "no musllinux wheel build for ${DRAVIK_WHEEL_ARCH}")
endif()
set(_resource "${DRAVIK_SYSROOT}/clang-resource")
if(NOT EXISTS "${DRAVIK_SYSROOT}/usr/lib/libc++.a" OR NOT EXISTS "${DRAVIK_SYSROOT}/usr/include/stdio.h"
   OR NOT IS_DIRECTORY "${_resource}/lib/${DRAVIK_WHEEL_ARCH}-unknown-linux-musl")
  message(FATAL_ERROR "DRAVIK_SYSROOT ('${DRAVIK_SYSROOT}') is not a ${DRAVIK_WHEEL_ARCH} musl sysroot with LLVM's C++ runtime")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DRAVIK_WHEEL_ARCH})
set(CMAKE_SYSROOT "${DRAVIK_SYSROOT}")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${DRAVIK_WHEEL_ARCH}-linux-musl)
set(CMAKE_CXX_COMPILER_TARGET ${DRAVIK_WHEEL_ARCH}-linux-musl)
set(CMAKE_LINKER_TYPE LLD)
# The compiler's own headers, builtins and start files from the sysroot's resource folder; libc++,
# libc++abi and libunwind linked in.
set(CMAKE_C_FLAGS_INIT "-resource-dir=${_resource}")
set(CMAKE_CXX_FLAGS_INIT "-resource-dir=${_resource} -stdlib=libc++")
set(_runtime "-rtlib=compiler-rt -unwindlib=libunwind -static-libstdc++ -static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_runtime}")

set(CMAKE_FIND_ROOT_PATH "${DRAVIK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${DRAVIK_WHEEL_INCLUDE}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,--exclude-libs,ALL")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module_exports.map")
