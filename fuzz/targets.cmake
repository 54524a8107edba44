# The libFuzzer targets, one fuzz/<name>.cpp each, for fuzz/CMakeLists.txt
# and the corpus replays of tests/CMakeLists.txt.
set(HTTP_AUTH_FUZZ_TARGETS
  base64_fuzz
  client_fuzz
  digest_answer_fuzz
  digest_line_fuzz
  header_fields_fuzz
  hex_to_md5_fuzz
  param_readers_fuzz
  param_set_fuzz
  request_head_fuzz
  server_auth_fuzz
  server_auth_unknown_identity_fuzz
  token_search_fuzz)
http_auth_require_listed(${CMAKE_CURRENT_LIST_DIR} _fuzz fuzz/targets.cmake HTTP_AUTH_FUZZ_TARGETS
                         ${HTTP_AUTH_FUZZ_TARGETS})
