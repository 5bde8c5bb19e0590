# History: the first page of versions of a gist with 3 and with 3000 revisions.
add_executable(bench_history ${CMAKE_CURRENT_SOURCE_DIR}/bench_history.cpp)
target_link_libraries(bench_history PRIVATE kr_storage kr_testsupport QCoro6::Core benchmark::benchmark)
set_target_properties(bench_history PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
