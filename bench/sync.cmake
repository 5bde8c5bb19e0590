# Sync: a save when the remote changed (merge of 10000 records, 100 changed per side) and
# the local copy's share of a save.
add_executable(bench_sync ${CMAKE_CURRENT_SOURCE_DIR}/bench_sync.cpp)
target_link_libraries(bench_sync PRIVATE kr_session kr_testsupport benchmark::benchmark)
set_target_properties(bench_sync PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
