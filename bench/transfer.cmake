# Import from other programs: 10000 rows read, compared with a vault of 10000 and sealed, beyond the key derivation.
add_executable(bench_transfer ${CMAKE_CURRENT_SOURCE_DIR}/bench_transfer.cpp)
target_link_libraries(bench_transfer PRIVATE kr_transfer kr_core benchmark::benchmark)
set_target_properties(bench_transfer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
