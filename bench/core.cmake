# Vault core: records JSON, Base64 and seal/open without the key derivation, at 1, 1000 and 10000 records.
add_executable(bench_core ${CMAKE_CURRENT_SOURCE_DIR}/bench_core.cpp)
target_include_directories(bench_core PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_core PRIVATE kr_core benchmark::benchmark)
set_target_properties(bench_core PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
