# Precompiled headers. Every library and test program parses the same Qt, QCoro and standard
# headers before a line of its own; each set here is compiled once per build and reused by
# every target that names it (REUSE_FROM). The compiler takes a precompiled header only with
# the flags it was made with, so the libraries and the test programs (-O0) have sets of their
# own. Only headers we do not write go in: ours change too often. The headers use
# module-qualified names (<QtCore/QString>), which every Qt target finds, so a target that
# cannot use the precompiled file still compiles them from text.

set(KR_PCH_DIR ${CMAKE_CURRENT_LIST_DIR})
# They speed up a build from scratch, as CI's and a newcomer's first; under ccache they only
# keep it from caching, so a ccache build goes without unless told otherwise.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(kr_pch_default OFF)
else()
  set(kr_pch_default ON)
endif()
option(KR_PCH "Precompile the Qt and standard headers" ${kr_pch_default})

# kr_add_precompiled(NAME Core|Gui [COMPILE OPTIONS...]): the Core set (Core, Network,
# Concurrent, D-Bus, QCoro, the standard library) or the Gui set (that and Gui, Widgets,
# Qml, Quick), made with the given extra options.
function(kr_add_precompiled name set)
  if(NOT KR_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${KR_PCH_DIR}/precompiled.cpp)
  # Made with no macro a user of it lacks (the compiler checks): Qt Core's own, and the
  # other modules' folders without their QT_*_LIB macros.
  target_link_libraries(${name} PRIVATE Qt6::Core)
  target_include_directories(${name} SYSTEM PRIVATE
    $<TARGET_PROPERTY:Qt6::Network,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:QCoro6::Core,INTERFACE_INCLUDE_DIRECTORIES>)
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_compile_options(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${KR_PCH_DIR}/Precompiled${set}.h)
endfunction()

# kr_use_precompiled(NAME TARGETS...): the targets' sources start from NAME's headers.
function(kr_use_precompiled name)
  if(NOT KR_PCH)
    return()
  endif()
  foreach(t ${ARGN})
    target_precompile_headers(${t} REUSE_FROM ${name})
  endforeach()
endfunction()
