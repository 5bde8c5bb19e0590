# Panel start-up to first frame, and resident memory after visiting every screen.
add_executable(bench_ui ${CMAKE_CURRENT_SOURCE_DIR}/bench_ui.cpp)
target_link_libraries(bench_ui PRIVATE kr_ui kr_testsupport benchmark::benchmark)
target_include_directories(bench_ui PRIVATE ${CMAKE_SOURCE_DIR}/tests/ui)
set_target_properties(bench_ui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
