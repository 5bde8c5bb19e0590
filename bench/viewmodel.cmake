# View model: GUI-thread responsiveness during unlock and save, search and seal/open at 10000 records.
add_executable(bench_viewmodel ${CMAKE_CURRENT_SOURCE_DIR}/bench_viewmodel.cpp)
target_link_libraries(bench_viewmodel PRIVATE kr_viewmodel kr_testsupport Qt6::Widgets benchmark::benchmark)
set_target_properties(bench_viewmodel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
