# The toolchain files of cmake/ refuse an incomplete setup with a message
# that names the missing part. The script configures throw-away builds with
# the build machine's cmake; it runs no target program.
add_test(NAME toolchain_errors
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/toolchain/check_errors.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR})
set_tests_properties(toolchain_errors PROPERTIES LABELS toolchain TIMEOUT 120)
