# Cross builds run their tests through CMAKE_CROSSCOMPILING_EMULATOR (a
# user-mode emulator such as qemu-user). A few tests check what the emulator
# does not give: they are disabled there (ctest lists them as "Not Run
# (Disabled)"), carry the label emulator_unsupported, and their reasons are
# printed at configure time. Everything else runs as it would on the device.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()

# name (as ctest lists it) | reason
set(emulator_unsupported_tests
  "abi_matches_baseline|the committed ABI baseline describes the x86_64 build, not this target"
  "DigestTable.TableThatCannotGrow|the emulator does not pass RLIMIT_AS on, so the allocation that must fail succeeds"
  "NonceCache.RingThatCannotGrowDropsTheOldest|the emulator does not pass RLIMIT_AS on, so the allocation that must fail succeeds")

# Tests registered here before this file are marked at once; discovered
# gtest names exist only once ctest reads the lists that
# gtest_discover_tests wrote, so theirs are set by a script that ctest runs
# after them.
set(emulator_label_script ${CMAKE_CURRENT_BINARY_DIR}/emulator_unsupported_ctest.cmake)
set(emulator_label_text "")
foreach(entry IN LISTS emulator_unsupported_tests)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 reason)
  message(STATUS "under the emulator, test ${name} is disabled: ${reason}")
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES DISABLED TRUE LABELS emulator_unsupported)
  else()
    string(APPEND emulator_label_text
      "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE LABELS emulator_unsupported)\n")
  endif()
endforeach()
file(WRITE ${emulator_label_script} "${emulator_label_text}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${emulator_label_script})
