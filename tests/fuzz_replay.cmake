# Every fuzz target, built without libFuzzer around a plain main, replays
# its committed corpus as a test: the cases that once found something keep
# being checked in every build, sanitized or not.
file(GLOB FUZZ_REPLAY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${FUZZ_REPLAY_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${name})
  add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_replay PRIVATE test_support http_auth_static Threads::Threads)
  add_test(NAME fuzz_replay.${corpus} COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${corpus})
  set_tests_properties(fuzz_replay.${corpus} PROPERTIES LABELS fuzz_replay TIMEOUT 300)
endforeach()
