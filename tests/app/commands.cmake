# The user commands: their pieces, and the program run against the loopback servers.
kr_add_test(test_cli_command_parts SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_command_parts.cpp LIBS kr_app)
kr_add_test(test_cli_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_commands.cpp LIBS kr_config kr_session kr_transfer QCoro6::Core Qt6::Core
  TIMEOUT 900)
add_dependencies(test_cli_commands kestrune)
kr_add_test(test_cli_history SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_history.cpp LIBS kr_config Qt6::Core TIMEOUT 600)
add_dependencies(test_cli_history kestrune)
