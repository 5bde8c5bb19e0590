# --selftest-storage, run as the real program against the loopback Gitee-like server.
kr_add_test(test_cli_storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_storage.cpp
  LIBS Qt6::Core)
add_dependencies(test_cli_storage kestrune)
