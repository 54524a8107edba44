# Tests whose gtest suite name ends in "Concurrency" carry the CTest label
# "concurrency", so that one run can pick them (./run test repeats them under
# ThreadSanitizer). The names are known only once gtest_discover_tests has
# listed each executable, so the labels are set by a script that ctest runs
# after the discovered tests are defined.
#
# Under ThreadSanitizer these tests (and the substitute service they start)
# reach the system bus through the uninstrumented GLib, whose own thread
# handoffs the sanitizer cannot see: reports from inside it are left out.
set(concurrency_environment "")
if(HTTP_AUTH_SANITIZE STREQUAL "thread")
  set(concurrency_environment
      "ENVIRONMENT_MODIFICATION \"TSAN_OPTIONS=string_append::ignore_noninstrumented_modules=1\"")
endif()
set(concurrency_label_text [=[
file(GLOB discovered_lists "${CMAKE_CURRENT_LIST_DIR}/*_tests.cmake")
foreach(list_file IN LISTS discovered_lists)
  file(STRINGS "${list_file}" test_lines REGEX "^add_test\\(")
  foreach(line IN LISTS test_lines)
    if(line MATCHES "^add_test\\( *\\[=*\\[([A-Za-z0-9_]*Concurrency\\.[^]]*)\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS concurrency @concurrency_environment@)
    endif()
  endforeach()
endforeach()
]=])
string(REPLACE "@concurrency_environment@" "${concurrency_environment}" concurrency_label_text
       "${concurrency_label_text}")
set(concurrency_label_script ${CMAKE_CURRENT_BINARY_DIR}/concurrency_labels_ctest.cmake)
file(WRITE ${concurrency_label_script} "${concurrency_label_text}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${concurrency_label_script})
