# The Debian package: built with CPack from this build tree, unpacked and checked.
# Labelled apart: it is slow and has nothing to do with the sanitizer run.
add_test(NAME test_package
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_package.sh ${CMAKE_BINARY_DIR})
set_tests_properties(test_package PROPERTIES LABELS package TIMEOUT 600)
