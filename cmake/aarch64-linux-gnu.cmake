# Cross build for Linux on 64-bit ARM (the package's linux_arm64 platform)
# with Debian's cross compiler (g++-aarch64-linux-gnu), against a sysroot of
# Debian's arm64 packages that tools/arm64-sysroot.sh makes. make arm64
# configures it as:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
#     -DQUARNIX_SYSROOT=build-arm64/sysroot -DQUARNIX_BUILD_TOOLS=OFF ...
# The programs that run during the build (protoc, grpc_cpp_plugin) are this
# machine's own, of the same Debian release as the libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT QUARNIX_SYSROOT OR NOT IS_DIRECTORY "${QUARNIX_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "QUARNIX_SYSROOT must name a sysroot of arm64 packages (tools/arm64-sysroot.sh DIR)")
endif()
get_filename_component(QUARNIX_SYSROOT "${QUARNIX_SYSROOT}" ABSOLUTE)
# The compiler checks run this file again; they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARNIX_SYSROOT)

set(CMAKE_SYSROOT "${QUARNIX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUARNIX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${QUARNIX_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUARNIX_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUARNIX_SYSROOT}")
