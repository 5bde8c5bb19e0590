# The terminal program as whole processes: --version, --selftest against OpenSSL, and
# `list` on a 10000-record vault.
add_executable(bench_cli ${CMAKE_CURRENT_SOURCE_DIR}/bench_cli.cpp)
target_link_libraries(bench_cli PRIVATE kr_storage kr_core kr_testsupport benchmark::benchmark)
target_compile_definitions(bench_cli PRIVATE KR_BINARY_PATH="$<TARGET_FILE:kestrune>")
add_dependencies(bench_cli kestrune)
set_target_properties(bench_cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
