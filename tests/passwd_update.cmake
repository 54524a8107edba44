# The password file update's tests replace the group lookup and wrap the
# system calls of the rewrite at link time (-Wl,--wrap), so that each call can
# be made to fail in turn; the library itself has no test switch.
set(PASSWD_UPDATE_WRAPPED_CALLS open flock fdopen fsync fclose chown rename)
# On 32-bit targets the 64-bit off_t makes the library's open calls open64.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND PASSWD_UPDATE_WRAPPED_CALLS open64)
endif()
set(passwd_update_wrap_options "")
foreach(wrapped ${PASSWD_UPDATE_WRAPPED_CALLS})
  list(APPEND passwd_update_wrap_options "-Wl,--wrap=${wrapped}")
endforeach()

add_library(passwd_update_support OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/passwd_update/fault_calls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/passwd_update/passwd_files.cpp)
target_link_libraries(passwd_update_support PUBLIC test_support http_auth_static GTest::gtest OpenSSL::Crypto)
target_include_directories(passwd_update_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_definitions(passwd_update_support PRIVATE FAULT_CALLS_WRAP_OPEN64=1)
endif()

# The multi-process suite, PasswdUpdateConcurrency, is labelled concurrency
# by concurrency_labels.cmake like every *Concurrency suite.
foreach(target passwd_update_test passwd_update_concurrency_test)
  target_link_libraries(${target} PRIVATE passwd_update_support)
  target_link_options(${target} PRIVATE ${passwd_update_wrap_options})
endforeach()
