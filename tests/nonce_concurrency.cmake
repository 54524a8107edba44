# The nonce ring under several threads once more under the label that the
# ThreadSanitizer run selects.
add_test(NAME nonce_cache_concurrency
         COMMAND nonce_cache_test --gtest_filter=NonceCacheThreads.*)
set_tests_properties(nonce_cache_concurrency PROPERTIES LABELS concurrency TIMEOUT 300)
