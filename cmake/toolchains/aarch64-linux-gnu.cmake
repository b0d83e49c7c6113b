# AArch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64
# multiarch packages under /usr/lib/aarch64-linux-gnu. The MariaDB client, which cannot
# be installed for both architectures, comes from ORLO_AARCH64_SYSROOT (see
# orlo_cross_sysroot in scripts/lib/deps.sh). Programs run under qemu-aarch64, so ctest
# runs the test suite on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ORLO_AARCH64_SYSROOT AND DEFINED ENV{ORLO_AARCH64_SYSROOT})
  set(ORLO_AARCH64_SYSROOT "$ENV{ORLO_AARCH64_SYSROOT}")
endif()
if(NOT ORLO_AARCH64_SYSROOT)
  message(FATAL_ERROR "Set ORLO_AARCH64_SYSROOT to the folder that holds libmariadb-dev:arm64")
endif()
set(ORLO_AARCH64_SYSROOT "${ORLO_AARCH64_SYSROOT}" CACHE PATH "Unpacked arm64 packages that cannot be installed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORLO_AARCH64_SYSROOT)

set(_orlo_libdir "${ORLO_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(ENV{PKG_CONFIG_LIBDIR} "${_orlo_libdir}/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Libraries of the unpacked packages, found at link time (directly and as dependencies).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_orlo_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_orlo_libdir}")

# Host programs (cmake, readelf, code generators) are the build machine's; libraries,
# headers and packages are the target's.
set(CMAKE_FIND_ROOT_PATH "${ORLO_AARCH64_SYSROOT}" /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: the cross libc's loader; -E: where it finds libraries. The cross libc comes first:
# libc6:arm64 in /usr/lib/aarch64-linux-gnu is another build of it, and a libc that does
# not match its loader hangs the first thread a program starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E "LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib:${_orlo_libdir}:/usr/lib/aarch64-linux-gnu")
