# The panel with 10 to 50000 records in a real X window under a private Xvfb: unlock, search,
# scroll and memory, for the software and the OpenGL scene graph.
add_executable(bench_panel ${CMAKE_CURRENT_SOURCE_DIR}/bench_panel.cpp)
target_link_libraries(bench_panel PRIVATE kr_ui kr_testsupport benchmark::benchmark)
target_include_directories(bench_panel PRIVATE ${CMAKE_SOURCE_DIR}/tests/ui)
set_target_properties(bench_panel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# The panel as the program runs it: freed memory zeroed.
target_link_libraries(bench_panel PRIVATE kr_wipe_on_free)
