# Cross build on a Debian build machine with Debian's cross compilers and the
# target's multiarch development packages (no separate sysroot: the target's
# headers and libraries live in the multiarch folders of this machine).
#
#   cmake -S . -B build/cross-aarch64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-debian-multiarch.cmake \
#         -DHTTP_AUTH_TARGET_ARCH=aarch64
#
# HTTP_AUTH_TARGET_ARCH: aarch64 (Debian arm64) or armhf (32-bit ARM, hard
# float). The packages, for arm64 (armhf alike):
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libglib2.0-dev:arm64 libcrypt-dev:arm64 \
#                   libssl-dev:arm64 [libgtest-dev:arm64 qemu-user-static for the tests]
#
# With qemu-user-static installed, target programs run through it
# (CMAKE_CROSSCOMPILING_EMULATOR): test discovery and ctest use it.

if(NOT HTTP_AUTH_TARGET_ARCH AND DEFINED ENV{HTTP_AUTH_TARGET_ARCH})
  set(HTTP_AUTH_TARGET_ARCH "$ENV{HTTP_AUTH_TARGET_ARCH}")
endif()
# try_compile projects read this file again; they need the choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HTTP_AUTH_TARGET_ARCH)

if(HTTP_AUTH_TARGET_ARCH STREQUAL "aarch64")
  set(cross_triple aarch64-linux-gnu)
  set(cross_debian_arch arm64)
  set(cross_processor aarch64)
  set(cross_qemu qemu-aarch64-static)
elseif(HTTP_AUTH_TARGET_ARCH STREQUAL "armhf")
  set(cross_triple arm-linux-gnueabihf)
  set(cross_debian_arch armhf)
  set(cross_processor arm)
  set(cross_qemu qemu-arm-static)
  # 64-bit time_t and off_t: CMakeLists.txt selects them for every 32-bit
  # target.
else()
  message(FATAL_ERROR
    "toolchain-debian-multiarch.cmake: set HTTP_AUTH_TARGET_ARCH to aarch64 or armhf "
    "(-DHTTP_AUTH_TARGET_ARCH=aarch64); it is \"${HTTP_AUTH_TARGET_ARCH}\"")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triple})

foreach(language C CXX)
  if(language STREQUAL "C")
    set(compiler_name ${cross_triple}-gcc)
    set(compiler_package gcc-${cross_triple})
  else()
    set(compiler_name ${cross_triple}-g++)
    set(compiler_package g++-${cross_triple})
  endif()
  find_program(HTTP_AUTH_CROSS_${language}_COMPILER NAMES ${compiler_name} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT HTTP_AUTH_CROSS_${language}_COMPILER)
    message(FATAL_ERROR
      "toolchain-debian-multiarch.cmake: the cross compiler ${compiler_name} is not installed "
      "(apt-get install ${compiler_package})")
  endif()
  set(CMAKE_${language}_COMPILER ${HTTP_AUTH_CROSS_${language}_COMPILER})
endforeach()

# pkg-config reads the target's .pc files only: with the build machine's
# folders in its path it would hand out the build machine's libraries.
set(cross_pkgconfig_dir /usr/lib/${cross_triple}/pkgconfig)
if(NOT IS_DIRECTORY ${cross_pkgconfig_dir})
  message(FATAL_ERROR
    "toolchain-debian-multiarch.cmake: ${cross_pkgconfig_dir} does not exist: the ${cross_debian_arch} "
    "development packages are not installed (dpkg --add-architecture ${cross_debian_arch}; apt-get update; "
    "apt-get install libglib2.0-dev:${cross_debian_arch} libcrypt-dev:${cross_debian_arch} "
    "libssl-dev:${cross_debian_arch})")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${cross_pkgconfig_dir}:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs (pkg-config, the build tools) are the build machine's; headers and
# libraries come from the target's multiarch folders, which
# CMAKE_LIBRARY_ARCHITECTURE puts first.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The image's library folder: /usr/lib/<triple>, as Debian's own packages.
set(CMAKE_INSTALL_LIBDIR lib/${cross_triple} CACHE PATH "Object code libraries (lib/${cross_triple})")

find_program(HTTP_AUTH_CROSS_EMULATOR NAMES ${cross_qemu} NO_CMAKE_FIND_ROOT_PATH)
if(HTTP_AUTH_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HTTP_AUTH_CROSS_EMULATOR})
endif()
