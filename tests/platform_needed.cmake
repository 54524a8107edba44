# libhttp_auth.so.1 depends on the two platform libraries by soname, as it
# will on the device.
add_test(NAME platform_libraries_needed
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_needed.sh $<TARGET_FILE:http_auth>
                 libkorvo_entry.so.0 libtamblor.so.0)
