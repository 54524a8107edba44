# The client's lock test once more as one ctest entry of its own, labelled
# for the ThreadSanitizer run of the concurrency tests.
add_test(NAME client_requests_concurrent
         COMMAND client_digest_test --gtest_filter=ClientConcurrency.RequestsAreSerialised)
set_tests_properties(client_requests_concurrent PROPERTIES LABELS concurrency TIMEOUT 300)
