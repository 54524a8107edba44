# Example toolchain file for building libhttp_auth for the device:
#   cmake -S . -B build/device -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-example.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DHTTP_AUTH_BUILD_PLATFORM_STANDINS=OFF -DHTTP_AUTH_BUILD_TESTS=OFF
# Set DEVICE_SYSROOT (the device SDK's root file system with GLib/GIO,
# libxcrypt, libkorvo_entry and libtamblor) and DEVICE_TRIPLE (the cross
# compiler's prefix) in the environment, or edit the defaults below.
set(CMAKE_SYSTEM_NAME Linux)

if(DEFINED ENV{DEVICE_TRIPLE})
  set(device_triple "$ENV{DEVICE_TRIPLE}")
else()
  set(device_triple aarch64-linux-gnu)
endif()
if(DEFINED ENV{DEVICE_SYSROOT})
  set(CMAKE_SYSROOT "$ENV{DEVICE_SYSROOT}")
else()
  set(CMAKE_SYSROOT /opt/device-sdk/sysroot)
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${device_triple}")

set(CMAKE_C_COMPILER ${device_triple}-gcc)
set(CMAKE_CXX_COMPILER ${device_triple}-g++)

# Headers, libraries and packages from the sysroot only; programs (pkg-config,
# the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (GLib/GIO, libxcrypt) must read the sysroot's .pc files and
# prefix their paths with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${device_triple}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
