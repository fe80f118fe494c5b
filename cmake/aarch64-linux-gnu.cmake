# Cross build for 64-bit Arm Linux with clang and lld, against an arm64 Debian root as sysroot
# (./dev --arch arm64 mounts one at DRAVIK_SYSROOT). The target interpreter's headers come from the
# sysroot; its file suffix is given as DRAVIK_TARGET_SOABI (CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DRAVIK_SYSROOT "" CACHE PATH "Root of an arm64 Debian system with the target interpreter's headers")
if(NOT IS_DIRECTORY "${DRAVIK_SYSROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "DRAVIK_SYSROOT ('${DRAVIK_SYSROOT}') is not an arm64 Debian root")
endif()
set(CMAKE_SYSROOT "${DRAVIK_SYSROOT}")
# try_compile projects read this file again and need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVIK_SYSROOT)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_LINKER_TYPE LLD)

# Headers and libraries from the sysroot only; programs (the build machine's Python, which locates
# nanobind) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${DRAVIK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
