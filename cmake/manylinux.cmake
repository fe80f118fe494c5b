# Wheel build for manylinux: against an old Debian system as sysroot (./dev wheel mounts Debian
# bullseye, glibc 2.31 with GCC 10's C++ runtime, at DRAVIK_SYSROOT), so that the modules ask for
# no newer glibc symbol than that release has. The C++ runtime is the sysroot's, linked in and kept
# private to each module: a user's machine may have an older libstdc++ than the toolchain's, and
# each module's copy stays out of the other's way. DRAVIK_WHEEL_ARCH is the target machine.
set(DRAVIK_WHEEL_ARCH "${CMAKE_HOST_SYSTEM_PROCESSOR}" CACHE STRING "Target machine of the wheel (x86_64, aarch64)")
# Headers that the sysroot lacks and the build takes from the toolchain root (the target
# interpreter's, robin-map's for nanobind), copied into one folder by ./dev wheel.
set(DRAVIK_WHEEL_INCLUDE "" CACHE PATH "Headers from outside the sysroot: the interpreter's and robin-map's")
# try_compile projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVIK_WHEEL_ARCH DRAVIK_WHEEL_INCLUDE)

if(DRAVIK_WHEEL_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  # The toolchain's own GCC, whose code is as fast as the development build's (clang's was up to
  # 1.5 times slower: docs/performance.md), with the sysroot's headers, C++ headers and runtime in
  # place of its own. Not a cross build: the stubs are generated from the built modules.
  set(DRAVIK_SYSROOT "" CACHE PATH "Root of a Debian system whose C library and C++ runtime the wheel is built against")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVIK_SYSROOT)
  set(_triple ${DRAVIK_WHEEL_ARCH}-linux-gnu)
  file(GLOB _gcc_dirs LIST_DIRECTORIES true "${DRAVIK_SYSROOT}/usr/lib/gcc/${_triple}/*")
  list(LENGTH _gcc_dirs _gcc_count)
  if(NOT _gcc_count EQUAL 1 OR NOT EXISTS "${DRAVIK_SYSROOT}/usr/lib/${_triple}/crti.o")
    message(FATAL_ERROR "DRAVIK_SYSROOT ('${DRAVIK_SYSROOT}') is not a ${DRAVIK_WHEEL_ARCH} Debian root with one GCC runtime")
  endif()
  get_filename_component(_gcc_version "${_gcc_dirs}" NAME)
  set(CMAKE_SYSROOT "${DRAVIK_SYSROOT}")
  set(CMAKE_C_COMPILER gcc)
  set(CMAKE_CXX_COMPILER g++)
  set(_cxx "${DRAVIK_SYSROOT}/usr/include/c++/${_gcc_version}")
  set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${_cxx} -isystem ${DRAVIK_SYSROOT}/usr/include/${_triple}/c++/${_gcc_version} -isystem ${_cxx}/backward")
  # GCC finds its start files, libgcc and libstdc++ next to itself and the C library in its own
  # system's folders, sysroot or not: -B and -L point it at the sysroot's.
  set(_runtime "-B${_gcc_dirs}/ -B${DRAVIK_SYSROOT}/usr/lib/${_triple}/ -L${DRAVIK_SYSROOT}/usr/lib/${_triple} -L${DRAVIK_SYSROOT}/lib/${_triple}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${_runtime}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_runtime}")
elseif(DRAVIK_WHEEL_ARCH STREQUAL "aarch64")
  # clang and lld, as in the development cross build; clang takes the sysroot's GCC runtime itself.
  include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake")
else()
  message(FATAL_ERROR "no wheel build for ${DRAVIK_WHEEL_ARCH} on ${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()

set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${DRAVIK_WHEEL_INCLUDE}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/module_exports.map")
