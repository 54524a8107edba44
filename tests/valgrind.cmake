# Memcheck over the end-to-end tests: a server started from its files and
# the substitute device service, answering requests and challenges, and the
# client answering challenges. Every test runs under valgrind in a process of
# its own; any invalid access, use of uninitialised memory or definite or
# indirect leak fails it. Valgrind cannot run a sanitizer build, so the test
# exists only in plain builds and carries the no_sanitizer label as well.
find_program(VALGRIND_PROGRAM valgrind)
# The build machine's valgrind cannot run a cross build's programs.
if(VALGRIND_PROGRAM AND HTTP_AUTH_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  # The end-to-end tests where they exist; until then the tests that come
  # closest (the realm over the private bus, the client's answers).
  set(memcheck_server digest_verify_test request_entry_test)
  set(memcheck_server_fallback realm_test)
  set(memcheck_client client_server_roundtrip_test)
  set(memcheck_client_fallback client_digest_test client_credentials_test client_rfc2617_test)
  set(memcheck_tests "")
  foreach(side server client)
    set(found "")
    foreach(name IN LISTS memcheck_${side})
      if(TARGET ${name})
        list(APPEND found ${name})
      endif()
    endforeach()
    if(NOT found)
      foreach(name IN LISTS memcheck_${side}_fallback)
        if(TARGET ${name})
          list(APPEND found ${name})
        endif()
      endforeach()
    endif()
    list(APPEND memcheck_tests ${found})
  endforeach()
  foreach(name IN LISTS memcheck_tests)
    add_test(NAME valgrind.${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/valgrind_memcheck.sh ${VALGRIND_PROGRAM}
                     ${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp $<TARGET_FILE:${name}>)
    set_tests_properties(valgrind.${name} PROPERTIES LABELS "valgrind;no_sanitizer" TIMEOUT 1800)
  endforeach()
endif()
