# The private-bus harness of the test support starts the substitute service.
# In a cross build the tests run under the emulator, but dbus-daemon is the
# build machine's and the service a target program that the kernel cannot
# start by itself: the harness starts a script that runs it through the
# emulator.
if(CMAKE_CROSSCOMPILING)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_command)
  set(device_service_command ${CMAKE_CURRENT_BINARY_DIR}/device-service-emulated)
  file(GENERATE OUTPUT ${device_service_command}
       CONTENT "#!/bin/sh\nexec ${emulator_command} '$<TARGET_FILE:device-service>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  set(device_service_command $<TARGET_FILE:device-service>)
endif()
target_compile_definitions(test_support PUBLIC DEVICE_SERVICE_PATH="${device_service_command}")
add_dependencies(test_support device-service)
