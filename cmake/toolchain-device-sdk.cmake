# Cross build against a device SDK: a cross compiler and the device's root
# file system (the sysroot) with GLib/GIO, libxcrypt, OpenSSL and the closed
# libkorvo_entry.so.0 and libtamblor.so.0.
#
#   cmake -S . -B build/device -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-device-sdk.cmake \
#         -DDEVICE_SYSROOT=/opt/device-sdk/sysroot -DDEVICE_TRIPLE=aarch64-linux-gnu \
#         -DCMAKE_BUILD_TYPE=Release -DHTTP_AUTH_BUILD_TESTS=OFF
#
# DEVICE_SYSROOT and DEVICE_TRIPLE (the cross compiler's prefix) may also come
# from the environment. DEVICE_COMPILER_DIR names the folder of the compilers
# when they are not on PATH.
foreach(variable DEVICE_SYSROOT DEVICE_TRIPLE DEVICE_COMPILER_DIR)
  if("${${variable}}" STREQUAL "" AND DEFINED ENV{${variable}})
    set(${variable} "$ENV{${variable}}")
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEVICE_SYSROOT DEVICE_TRIPLE DEVICE_COMPILER_DIR)

if(NOT DEVICE_TRIPLE)
  message(FATAL_ERROR "toolchain-device-sdk.cmake: set DEVICE_TRIPLE to the cross compiler's prefix "
                      "(for example -DDEVICE_TRIPLE=aarch64-linux-gnu)")
endif()
if(NOT DEVICE_SYSROOT)
  message(FATAL_ERROR "toolchain-device-sdk.cmake: set DEVICE_SYSROOT to the device SDK's root file system "
                      "(-DDEVICE_SYSROOT=/path/to/sysroot)")
endif()
get_filename_component(DEVICE_SYSROOT "${DEVICE_SYSROOT}" ABSOLUTE)
if(NOT IS_DIRECTORY "${DEVICE_SYSROOT}/usr/include")
  message(FATAL_ERROR "toolchain-device-sdk.cmake: DEVICE_SYSROOT ${DEVICE_SYSROOT} is not a sysroot "
                      "(it has no usr/include)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${DEVICE_TRIPLE}")
set(CMAKE_SYSROOT "${DEVICE_SYSROOT}")

# A sysroot with Debian-style multiarch folders: libraries and the install
# folder under lib/<triple>.
set(device_library_dirs "${DEVICE_SYSROOT}/usr/lib" "${DEVICE_SYSROOT}/lib")
if(IS_DIRECTORY "${DEVICE_SYSROOT}/usr/lib/${DEVICE_TRIPLE}")
  set(CMAKE_LIBRARY_ARCHITECTURE ${DEVICE_TRIPLE})
  list(PREPEND device_library_dirs "${DEVICE_SYSROOT}/usr/lib/${DEVICE_TRIPLE}" "${DEVICE_SYSROOT}/lib/${DEVICE_TRIPLE}")
  set(CMAKE_INSTALL_LIBDIR lib/${DEVICE_TRIPLE} CACHE PATH "Object code libraries (lib/${DEVICE_TRIPLE})")
endif()

# pkg-config reads the sysroot's .pc files only and prefixes their paths with
# the sysroot.
set(device_pkgconfig_dirs "")
foreach(dir "${DEVICE_SYSROOT}/usr/lib/${DEVICE_TRIPLE}/pkgconfig" "${DEVICE_SYSROOT}/usr/lib/pkgconfig"
            "${DEVICE_SYSROOT}/usr/share/pkgconfig")
  if(IS_DIRECTORY "${dir}")
    list(APPEND device_pkgconfig_dirs "${dir}")
  endif()
endforeach()
if(NOT device_pkgconfig_dirs)
  message(FATAL_ERROR "toolchain-device-sdk.cmake: the sysroot ${DEVICE_SYSROOT} has no pkg-config folder "
                      "(usr/lib/${DEVICE_TRIPLE}/pkgconfig, usr/lib/pkgconfig or usr/share/pkgconfig)")
endif()
string(REPLACE ";" ":" device_pkgconfig_path "${device_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${device_pkgconfig_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DEVICE_SYSROOT}")

foreach(language C CXX)
  if(language STREQUAL "C")
    set(compiler_name ${DEVICE_TRIPLE}-gcc)
  else()
    set(compiler_name ${DEVICE_TRIPLE}-g++)
  endif()
  if(DEVICE_COMPILER_DIR)
    find_program(DEVICE_${language}_COMPILER NAMES ${compiler_name} PATHS "${DEVICE_COMPILER_DIR}"
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_program(DEVICE_${language}_COMPILER NAMES ${compiler_name} NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT DEVICE_${language}_COMPILER)
    message(FATAL_ERROR "toolchain-device-sdk.cmake: the cross compiler ${compiler_name} is not found "
                        "(on PATH, or in DEVICE_COMPILER_DIR \"${DEVICE_COMPILER_DIR}\")")
  endif()
  set(CMAKE_${language}_COMPILER ${DEVICE_${language}_COMPILER})
endforeach()

# The library names libkorvo_entry.so.0 and libtamblor.so.0, which the linker
# looks up in the sysroot when it links a program against the library; the
# build run path cannot show it the way (CMake takes the sysroot off it, as
# it names folders of the device).
set(device_rpath_link "")
foreach(dir IN LISTS device_library_dirs)
  string(APPEND device_rpath_link " -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${device_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${device_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${device_rpath_link}")

# Headers, libraries and packages from the sysroot only; programs (pkg-config,
# the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
