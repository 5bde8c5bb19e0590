# Command-line modes of the vault core: --make-envelope, --open-envelope, --selftest and the dispatch.
kr_add_test(test_cli_core SOURCES test_cli_core.cpp LIBS kr_core)
add_dependencies(test_cli_core kestrune)
kr_add_test(test_cli_core_modes SOURCES test_cli_core_modes.cpp LIBS kr_app)

# Envelopes exchanged with an independent AES-GCM / PBKDF2 implementation
# (Debian's python3-cryptography; the system interpreter, which has it).
add_test(NAME test_cli_core_interop
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/interop_envelope.py)
set_tests_properties(test_cli_core_interop PROPERTIES
  LABELS unit
  TIMEOUT 300
  ENVIRONMENT "KR_BINARY=$<TARGET_FILE:kestrune>")
