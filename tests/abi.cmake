# The exported interface compared with the committed baseline
# (tests/abi/libhttp_auth.abi, written by tools/update-abi-baseline.sh).
# Sanitizer builds add their own symbols and types, so the test carries the
# no_sanitizer label that the sanitizer runs leave out.
add_test(NAME abi_matches_baseline
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/abi/check_abi.sh $<TARGET_FILE:http_auth>
                 ${CMAKE_CURRENT_SOURCE_DIR}/abi/libhttp_auth.abi ${PROJECT_SOURCE_DIR}/include)
set_tests_properties(abi_matches_baseline PROPERTIES LABELS no_sanitizer SKIP_RETURN_CODE 77)
