# The private-bus harness of the test support starts the substitute service.
target_compile_definitions(test_support PUBLIC DEVICE_SERVICE_PATH="$<TARGET_FILE:device-service>")
add_dependencies(test_support device-service)
