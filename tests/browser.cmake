# Browser tests: the Apache module in Debian's httpd against headless Chromium
# and Firefox ESR, driven by puppeteer-core (tests/browser). Like the interop
# tests, each needed program is required: a missing one fails the
# configuration (./run deps installs the browsers and runs npm ci in
# tests/browser; a missing puppeteer-core fails the tests).
# BROWSER_CHROMIUM and BROWSER_FIREFOX name other builds of the browsers.
if(IS_ABSOLUTE "${HTTP_AUTH_ROOT}" OR HTTP_AUTH_ROOT STREQUAL "")
  message(STATUS "browser tests: not registered (HTTP_AUTH_ROOT \"${HTTP_AUTH_ROOT}\" is not a relative sandbox root)")
  return()
endif()
if(NOT TARGET mod_http_auth)
  message(STATUS "browser tests: not registered (HTTP_AUTH_BUILD_APACHE_MODULE is OFF)")
  return()
endif()

set(BROWSER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/browser)
find_program(BROWSER_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(BROWSER_NODE NAMES node nodejs REQUIRED)
find_program(BROWSER_OPENSSL NAMES openssl REQUIRED)
find_program(BROWSER_CHROMIUM NAMES chromium chromium-browser REQUIRED)
find_program(BROWSER_FIREFOX NAMES firefox-esr firefox REQUIRED)
if(NOT EXISTS ${BROWSER_TEST_DIR}/node_modules/puppeteer-core/package.json)
  # Registered all the same: they fail and say so.
  message(WARNING "browser tests: puppeteer-core is not installed in ${BROWSER_TEST_DIR} (./run deps)")
endif()
find_program(BROWSER_CURL NAMES curl REQUIRED)
execute_process(COMMAND ${APXS_EXECUTABLE} -q SBINDIR OUTPUT_VARIABLE BROWSER_APACHE_SBINDIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS_EXECUTABLE} -q TARGET OUTPUT_VARIABLE BROWSER_APACHE_TARGET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${APXS_EXECUTABLE} -q LIBEXECDIR OUTPUT_VARIABLE BROWSER_APACHE_MODULES_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(BROWSER_APACHE NAMES ${BROWSER_APACHE_TARGET} httpd PATHS ${BROWSER_APACHE_SBINDIR} REQUIRED)
foreach(module mod_ssl.so mod_http2.so)
  if(NOT EXISTS ${BROWSER_APACHE_MODULES_DIR}/${module})
    message(FATAL_ERROR "browser tests: ${BROWSER_APACHE_MODULES_DIR}/${module} is missing")
  endif()
endforeach()

set(BROWSER_ENVIRONMENT
  HTTP_AUTH_ROOT=${HTTP_AUTH_ROOT}
  HTTP_AUTH_MODULE=$<TARGET_FILE:mod_http_auth>
  HTTP_AUTH_PASSWD=$<TARGET_FILE:http-auth-passwd>
  DEVICE_SERVICE=$<TARGET_FILE:device-service>
  APACHE_BIN=${BROWSER_APACHE}
  APACHE_MODULES_DIR=${BROWSER_APACHE_MODULES_DIR}
  CURL=${BROWSER_CURL}
  OPENSSL=${BROWSER_OPENSSL}
  NODE=${BROWSER_NODE}
  BROWSER_DRIVER=${BROWSER_TEST_DIR}/driver.mjs
  PYTHONDONTWRITEBYTECODE=1)

# One test per browser, each with its own httpd, bus and work folder, so that
# the two run side by side. The module cannot be loaded into httpd from a
# sanitizer build.
foreach(entry chromium:${BROWSER_CHROMIUM} firefox:${BROWSER_FIREFOX})
  string(FIND "${entry}" ":" colon)
  string(SUBSTRING "${entry}" 0 ${colon} name)
  math(EXPR after "${colon} + 1")
  string(SUBSTRING "${entry}" ${after} -1 executable)
  add_test(NAME browser_${name}
           COMMAND ${BROWSER_PYTHON} -m unittest -v test_browser
           WORKING_DIRECTORY ${BROWSER_TEST_DIR})
  set_tests_properties(browser_${name} PROPERTIES
    LABELS "browser;no_sanitizer"
    TIMEOUT 170
    ENVIRONMENT "${BROWSER_ENVIRONMENT};BROWSER_NAME=${name};BROWSER_EXECUTABLE=${executable};INTEROP_WORK=${CMAKE_CURRENT_BINARY_DIR}/browser/${name}")
endforeach()
