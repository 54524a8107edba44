# The production clock against sysinfo, in an executable of its own (the
# gtest executables link the test clock in its place).
add_executable(uptime_check ${CMAKE_CURRENT_SOURCE_DIR}/uptime/uptime_check.cpp
                            ${PROJECT_SOURCE_DIR}/src/core/uptime.cpp
                            ${PROJECT_SOURCE_DIR}/src/core/boot_clock.cpp)
target_include_directories(uptime_check PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
add_test(NAME uptime_matches_sysinfo COMMAND uptime_check)
