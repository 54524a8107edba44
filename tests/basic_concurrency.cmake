# The reload stress test once more under the label that the ThreadSanitizer
# run selects.
add_test(NAME basic_list_reload_concurrency
         COMMAND basic_list_test --gtest_filter=BasicListConcurrency.*)
set_tests_properties(basic_list_reload_concurrency PROPERTIES LABELS concurrency TIMEOUT 300)
