# The program's `list` command on a 10000-record vault, as a whole process.
add_executable(bench_cli ${CMAKE_CURRENT_SOURCE_DIR}/bench_cli.cpp)
target_link_libraries(bench_cli PRIVATE kr_viewmodel kr_testsupport benchmark::benchmark)
target_compile_definitions(bench_cli PRIVATE KR_BINARY_PATH="$<TARGET_FILE:kestrune>")
add_dependencies(bench_cli kestrune)
set_target_properties(bench_cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
