# Installation of the library, its header, the pkg-config file and the CMake
# package (find_package(http_auth) gives http_auth::http_auth).
#
# Components, for `cmake --install <build> --component <name>` (DESTDIR
# stages them for an image):
#   runtime            libhttp_auth.so.1 and the file it points to
#   development        the header, the libhttp_auth.so link, http_auth.pc,
#                      the CMake package
#   tools              http-auth-passwd
#   apache-module      the web-server module
#   nginx-auth-request http-auth-request, its systemd unit and the nginx
#                      snippets. Installed only when named.
#   platform-standins  the stand-ins of libkorvo_entry.so.0 and
#                      libtamblor.so.0, for hosts off the device only: a
#                      device has the real libraries. Installed only when
#                      named; a plain `cmake --install` leaves them out.
# A plain `cmake --install` installs the first four. The substitute device
# service is a test peer and is never installed.
#
# Other folders install their targets under these names, for example:
#   install(TARGETS http-auth-passwd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
#           COMPONENT ${HTTP_AUTH_COMPONENT_TOOLS})
#   install(TARGETS mod_http_auth LIBRARY DESTINATION ${HTTP_AUTH_APACHE_MODULE_DIR}
#           COMPONENT ${HTTP_AUTH_COMPONENT_APACHE_MODULE})
include(CMakePackageConfigHelpers)

set(HTTP_AUTH_COMPONENT_RUNTIME runtime)
set(HTTP_AUTH_COMPONENT_DEVELOPMENT development)
set(HTTP_AUTH_COMPONENT_PLATFORM_STANDINS platform-standins)
set(HTTP_AUTH_COMPONENT_TOOLS tools)
set(HTTP_AUTH_COMPONENT_APACHE_MODULE apache-module)
set(HTTP_AUTH_COMPONENT_NGINX_AUTH_REQUEST nginx-auth-request)
# Relative to the prefix; Debian's web server loads modules from here.
set(HTTP_AUTH_APACHE_MODULE_DIR "lib/apache2/modules" CACHE STRING "Install folder of the web-server module")
set(HTTP_AUTH_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/http_auth)

if(HTTP_AUTH_BUILD_PLATFORM_STANDINS)
  # The stand-ins install next to the library, so an install tree under any
  # prefix runs without LD_LIBRARY_PATH. A device build links the real
  # libraries from the system folders and gets no run path.
  set_target_properties(http_auth PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS korvo_entry tamblor
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${HTTP_AUTH_COMPONENT_PLATFORM_STANDINS}
          EXCLUDE_FROM_ALL)
endif()

install(TARGETS http_auth EXPORT http_auth-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                COMPONENT ${HTTP_AUTH_COMPONENT_RUNTIME}
                NAMELINK_COMPONENT ${HTTP_AUTH_COMPONENT_DEVELOPMENT})
install(FILES ${PROJECT_SOURCE_DIR}/include/http_auth.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${HTTP_AUTH_COMPONENT_DEVELOPMENT})

install(EXPORT http_auth-targets NAMESPACE http_auth::
        DESTINATION ${HTTP_AUTH_CMAKE_PACKAGE_DIR} COMPONENT ${HTTP_AUTH_COMPONENT_DEVELOPMENT})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/http_authConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/http_authConfig.cmake
                              INSTALL_DESTINATION ${HTTP_AUTH_CMAKE_PACKAGE_DIR})
# The soname carries the major version: a package of another major version
# is a different library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/http_authConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/http_authConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/http_authConfigVersion.cmake
        DESTINATION ${HTTP_AUTH_CMAKE_PACKAGE_DIR} COMPONENT ${HTTP_AUTH_COMPONENT_DEVELOPMENT})

# http_auth.pc is written at install time: `cmake --install --prefix` may
# choose another prefix than the configured one, and a prefix relative to
# the file's own folder would break the sysroot handling of cross builds.
install(CODE "
  set(HTTP_AUTH_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/http_auth.pc.in\")
  set(HTTP_AUTH_PC_OUTPUT \"${PROJECT_BINARY_DIR}/cmake/http_auth.pc\")
  set(HTTP_AUTH_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(HTTP_AUTH_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(HTTP_AUTH_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_pkgconfig.cmake\")
" COMPONENT ${HTTP_AUTH_COMPONENT_DEVELOPMENT})
