# The password file update's tests replace the group lookup and wrap the
# system calls of the rewrite at link time (-Wl,--wrap), so that each call can
# be made to fail in turn; the library itself has no test switch.
set(PASSWD_UPDATE_WRAPPED_CALLS open flock fdopen fsync fclose chown rename)
set(passwd_update_wrap_options "")
foreach(wrapped ${PASSWD_UPDATE_WRAPPED_CALLS})
  list(APPEND passwd_update_wrap_options "-Wl,--wrap=${wrapped}")
endforeach()

add_library(passwd_update_support OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/passwd_update/fault_calls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/passwd_update/passwd_files.cpp)
target_link_libraries(passwd_update_support PUBLIC test_support http_auth_static GTest::gtest OpenSSL::Crypto)
target_include_directories(passwd_update_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

target_link_libraries(passwd_update_test PRIVATE passwd_update_support)
target_link_options(passwd_update_test PRIVATE ${passwd_update_wrap_options})

# Several processes at once: labelled, so that the thread sanitizer build
# runs them too.
add_executable(passwd_update_concurrency ${CMAKE_CURRENT_SOURCE_DIR}/passwd_update_concurrency.cpp)
target_link_libraries(passwd_update_concurrency PRIVATE passwd_update_support test_support http_auth_static
                      GTest::gtest GTest::gtest_main OpenSSL::Crypto Threads::Threads)
target_link_options(passwd_update_concurrency PRIVATE ${passwd_update_wrap_options})
# Under ThreadSanitizer the test process's realm query runs through the
# uninstrumented GLib, whose own thread handoffs the sanitizer cannot see.
set(passwd_update_environment "")
if(HTTP_AUTH_SANITIZE STREQUAL "thread")
  set(passwd_update_environment ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::ignore_noninstrumented_modules=1")
endif()
gtest_discover_tests(passwd_update_concurrency DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 600 LABELS concurrency ${passwd_update_environment})
