# Which libraries each command maps, read by a probe preloaded into the real program;
# inside a keyring so that the keychain probe goes all the way. The panel program is read
# too, so the test goes with the panel's.
add_library(kr_maps_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/maps_probe.cpp)
kr_add_test(test_cli_maps SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cli_maps.cpp LIBS kr_storage kr_core KEYRING LABELS desktop
  ENV "KR_MAPS_PROBE=$<TARGET_FILE:kr_maps_probe>")
add_dependencies(test_cli_maps kestrune kestrune-panel kr_maps_probe)
# Plain, even in a sanitizer build: preloaded into programs that are not.
set_target_properties(kr_maps_probe PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
