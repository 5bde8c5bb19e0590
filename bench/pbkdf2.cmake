add_executable(bench_pbkdf2 ${CMAKE_CURRENT_SOURCE_DIR}/bench_pbkdf2.cpp)
target_link_libraries(bench_pbkdf2 PRIVATE kr_core OpenSSL::Crypto benchmark::benchmark)
set_target_properties(bench_pbkdf2 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
