# The Debian packages: built from a copy of the source tree (the production
# build, whatever this build's own settings), then checked without installing
# them: lintian, the symbols file against the exports, the files of each
# package, programs built against the unpacked development files, a2enmod
# and apache2ctl on a copy of the machine's Apache configuration. The manual
# pages are checked against this build's library, tool and module.
#
# The packages do not depend on this build's configuration, so sanitizer
# builds leave them to the plain build; a cross build cannot run the
# checks on the build machine.
if(NOT HTTP_AUTH_SANITIZE STREQUAL "")
  message(STATUS "package tests: not registered in the sanitizer build")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "package tests: not registered in a cross build")
  return()
endif()

find_program(PACKAGE_DPKG_BUILDPACKAGE NAMES dpkg-buildpackage REQUIRED)
find_program(PACKAGE_LINTIAN NAMES lintian REQUIRED)
find_program(PACKAGE_MAN NAMES man REQUIRED)
find_program(PACKAGE_A2ENMOD NAMES a2enmod REQUIRED)
find_program(PACKAGE_APACHE2CTL NAMES apache2ctl PATHS /usr/sbin REQUIRED)
find_program(PACKAGE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(package_dir ${PROJECT_BINARY_DIR}/package)
set(package_checks ${CMAKE_CURRENT_SOURCE_DIR}/package)

add_test(NAME package_build COMMAND ${PROJECT_SOURCE_DIR}/tools/build-packages.sh ${package_dir} 4)
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP debian_packages TIMEOUT 900 LABELS package)

add_test(NAME package_lintian COMMAND ${package_checks}/check_lintian.sh ${package_dir})
add_test(NAME package_symbols
         COMMAND ${package_checks}/check_symbols.sh ${package_dir} ${PROJECT_SOURCE_DIR}/debian/libhttp-auth1.symbols)
add_test(NAME package_contents
         COMMAND ${package_checks}/check_contents.sh ${package_dir} ${PROJECT_VERSION}
                 ${PROJECT_SOURCE_DIR}/cmake/http_auth_paths.h.in)
add_test(NAME package_consumers
         COMMAND ${package_checks}/check_consumer.sh ${package_dir} ${package_checks}
                 ${CMAKE_CURRENT_SOURCE_DIR}/install/cxx_consumer ${CMAKE_C_COMPILER} ${CMAKE_COMMAND}
                 ${CMAKE_CXX_COMPILER})
add_test(NAME package_apache_module COMMAND ${package_checks}/check_apache.sh ${package_dir} /etc/apache2)
set_tests_properties(package_lintian package_symbols package_contents package_consumers package_apache_module
                     PROPERTIES FIXTURES_REQUIRED debian_packages TIMEOUT 300 LABELS package)

add_test(NAME package_manpages
         COMMAND ${PACKAGE_PYTHON} ${package_checks}/check_manpages.py ${PROJECT_SOURCE_DIR}/man
                 $<TARGET_FILE:http_auth> ${PROJECT_SOURCE_DIR}/include/http_auth.h
                 $<TARGET_FILE:http-auth-passwd> ${PROJECT_SOURCE_DIR}/host/apache/mod_http_auth.cpp
                 ${PROJECT_SOURCE_DIR}/src)
set_tests_properties(package_manpages PROPERTIES TIMEOUT 120 LABELS package)
