# libhttp_auth.so.1 depends on the two platform libraries by soname, as it
# will on the device.
add_test(NAME platform_libraries_needed
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_needed.sh $<TARGET_FILE:http_auth>
                 libkorvo_entry.so.0 libtamblor.so.0)

# SHA-256 and SHA-512/256 come from libcrypto, linked, not loaded on demand.
add_test(NAME crypto_library_needed
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_needed.sh $<TARGET_FILE:http_auth> libcrypto.so.3)
