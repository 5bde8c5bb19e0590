# Quit and SIGTERM with a write to the provider running, in a real second process.
add_executable(kr_quit_probe ${CMAKE_CURRENT_SOURCE_DIR}/quit_probe.cpp)
target_link_libraries(kr_quit_probe PRIVATE kr_panel)
kr_test_program(kr_quit_probe GUI)
kr_add_test(test_app_quit SOURCES test_app_quit.cpp LIBS kr_session Qt6::Widgets LABELS desktop
  ENV "KR_QUIT_PROBE=$<TARGET_FILE:kr_quit_probe>")
add_dependencies(test_app_quit kr_quit_probe)
