# The libFuzzer targets, one fuzz/<name>.cpp each, for fuzz/CMakeLists.txt
# and the corpus replays of tests/CMakeLists.txt.
set(HTTP_AUTH_FUZZ_TARGETS
  base64_fuzz
  client_fuzz
  digest_line_fuzz
  header_fields_fuzz
  hex_to_md5_fuzz
  param_readers_fuzz
  param_set_fuzz
  server_auth_fuzz
  token_search_fuzz)
# A target left out of the list would silently never be fuzzed or replayed.
file(GLOB unlisted_fuzz_targets RELATIVE ${CMAKE_CURRENT_LIST_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(name ${HTTP_AUTH_FUZZ_TARGETS})
  list(REMOVE_ITEM unlisted_fuzz_targets ${name}.cpp)
endforeach()
if(unlisted_fuzz_targets)
  message(FATAL_ERROR "fuzz/targets.cmake: add ${unlisted_fuzz_targets} to HTTP_AUTH_FUZZ_TARGETS")
endif()
