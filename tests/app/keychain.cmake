# --selftest-keychain, run as the real program.
kr_add_test(test_cli_keychain
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_keychain.cpp
  LIBS kr_keychain Qt6::DBus
  KEYRING)
target_include_directories(test_cli_keychain PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../keychain)
add_dependencies(test_cli_keychain kestrune)

# Deliberately outside the keyring wrapper: no secret service at all.
kr_add_test(test_cli_keychain_nobus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_keychain_nobus.cpp
  LIBS Qt6::Core)
add_dependencies(test_cli_keychain_nobus kestrune)
