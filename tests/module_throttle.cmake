# The module's throttle table, tested without httpd. It is built with the
# module, so the test exists only where the module does.
if(NOT TARGET http_auth_throttle)
  return()
endif()
add_executable(refusal_throttle_test ${CMAKE_CURRENT_LIST_DIR}/module/refusal_throttle_test.cpp)
target_link_libraries(refusal_throttle_test PRIVATE http_auth_throttle GTest::gtest GTest::gtest_main
                      Threads::Threads)
gtest_discover_tests(refusal_throttle_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
# The suites named *Concurrency get their label from a script that ctest
# runs after the discovered tests are defined; this executable is discovered
# after that script was first registered, so it runs once more after it.
if(DEFINED concurrency_label_script)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${concurrency_label_script})
endif()
