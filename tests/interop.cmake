# Interop tests with real peers: the Apache module in Debian's httpd against
# curl and Python's HTTP clients, the library's client side against httpd's
# own mod_auth_digest (directly and as a Digest-authenticating forward proxy),
# and http-auth-passwd. Each peer is a required program: a missing one fails
# the configuration instead of skipping a test (./run deps installs them).
#
# httpd runs with its working folder in the test's own folder, where the
# library's relative root finds that test's sandbox tree; a build with an
# absolute or empty root would share one tree (or open the real system
# paths), so the tests exist only in sandbox builds.
if(IS_ABSOLUTE "${HTTP_AUTH_ROOT}" OR HTTP_AUTH_ROOT STREQUAL "")
  message(STATUS "interop tests: not registered (HTTP_AUTH_ROOT \"${HTTP_AUTH_ROOT}\" is not a relative sandbox root)")
  return()
endif()
if(NOT TARGET mod_http_auth)
  message(STATUS "interop tests: not registered (no Apache module in this build)")
  return()
endif()

# Debian's interpreter, which has python3-requests.
find_program(INTEROP_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(INTEROP_CURL NAMES curl REQUIRED)
find_program(INTEROP_HTPASSWD NAMES htpasswd REQUIRED)
find_program(INTEROP_HTDIGEST NAMES htdigest REQUIRED)
find_program(INTEROP_DBUS_DAEMON NAMES dbus-daemon REQUIRED)
execute_process(COMMAND ${APXS_EXECUTABLE} -q SBINDIR OUTPUT_VARIABLE APACHE_SBINDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS_EXECUTABLE} -q TARGET OUTPUT_VARIABLE APACHE_TARGET OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS_EXECUTABLE} -q LIBEXECDIR OUTPUT_VARIABLE APACHE_MODULES_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(INTEROP_APACHE NAMES ${APACHE_TARGET} httpd PATHS ${APACHE_SBINDIR} REQUIRED)
execute_process(COMMAND ${INTEROP_PYTHON} -c "import requests" RESULT_VARIABLE INTEROP_REQUESTS_MISSING
                OUTPUT_QUIET ERROR_QUIET)
if(INTEROP_REQUESTS_MISSING)
  message(FATAL_ERROR "interop tests: ${INTEROP_PYTHON} lacks the requests module (python3-requests)")
endif()

add_executable(client_peer ${CMAKE_CURRENT_LIST_DIR}/interop/client_peer.cpp)
target_link_libraries(client_peer PRIVATE http_auth)
add_executable(status_text ${CMAKE_CURRENT_LIST_DIR}/interop/status_text.cpp)
target_link_libraries(status_text PRIVATE http_auth)

set(INTEROP_ENVIRONMENT
  HTTP_AUTH_ROOT=${HTTP_AUTH_ROOT}
  HTTP_AUTH_MODULE=$<TARGET_FILE:mod_http_auth>
  HTTP_AUTH_PASSWD=$<TARGET_FILE:http-auth-passwd>
  DEVICE_SERVICE=$<TARGET_FILE:device-service>
  CLIENT_PEER=$<TARGET_FILE:client_peer>
  STATUS_TEXT=$<TARGET_FILE:status_text>
  APACHE_BIN=${INTEROP_APACHE}
  APACHE_MODULES_DIR=${APACHE_MODULES_DIR}
  CURL=${INTEROP_CURL}
  PYTHONDONTWRITEBYTECODE=1)

# name, labels: the module cannot be loaded into httpd from a sanitizer
# build; the client and the tool are ordinary programs and run under ASan too.
set(INTEROP_TESTS
  module_curl:interop:no_sanitizer
  module_python:interop:no_sanitizer
  module_host:interop:no_sanitizer
  module_processes:interop:no_sanitizer
  client_digest:interop
  client_proxy:interop
  client_rfc7616:interop
  passwd_tool:interop)
foreach(entry ${INTEROP_TESTS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(SUBLIST parts 1 -1 labels)
  add_test(NAME interop_${name}
           COMMAND ${INTEROP_PYTHON} -m unittest -v test_${name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/interop)
  set_tests_properties(interop_${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT 240
    ENVIRONMENT "${INTEROP_ENVIRONMENT};INTEROP_WORK=${CMAKE_CURRENT_BINARY_DIR}/interop/${name}")
endforeach()
