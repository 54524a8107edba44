# Installs the build into a temporary prefix and builds two consumers of the
# installed library against it: C through pkg-config, C++ through
# find_package. In sanitizer builds the consumers get the same sanitizer, or
# the instrumented library could not be loaded. In a cross build the
# consumers are built with the cross compilers and run under the emulator.
set(install_test_flags "")
if(HTTP_AUTH_SANITIZE STREQUAL "address")
  set(install_test_flags "-fsanitize=address,undefined")
elseif(HTTP_AUTH_SANITIZE STREQUAL "thread")
  set(install_test_flags "-fsanitize=thread")
endif()
add_test(NAME install_and_consume
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh
                 ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/install ${CMAKE_COMMAND}
                 ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION}
                 "${install_test_flags}" "${CMAKE_CROSSCOMPILING_EMULATOR}")
set_tests_properties(install_and_consume PROPERTIES TIMEOUT 300 LABELS install)
