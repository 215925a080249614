# pylo_library(NAME [SOURCES ...] [PUBLIC libs...] [PRIVATE libs...])
# One library per folder. Project headers are included from the project root
# ("collector/runtime/Service.h"); which of them a folder may include follows
# from the link graph: scripts/check-includes.py reads it from the build
# (pylo-targets.txt, written at the end of configuring) and holds the walls.
function(pylo_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    pylo_warnings(${name})
    target_include_directories(${name} PUBLIC ${PYLO_INCLUDE_ROOT})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PYLO_INCLUDE_ROOT})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  endif()
  pylo_register(${name})
endfunction()

# Records a project target (a library, or the daemon) for the wall check, in
# the order the folders are added: bottom floor first.
function(pylo_register name)
  set_property(GLOBAL APPEND PROPERTY PYLO_TARGETS ${name})
endfunction()

# Writes <build>/pylo-targets.txt: one line per registered target, in the
# order registered, with tab-separated fields
#   name  type  folder (relative to the project)  direct links  sources
# (lists separated by ';', links as CMake holds them).
function(pylo_write_target_graph)
  get_property(targets GLOBAL PROPERTY PYLO_TARGETS)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      set(sources "")
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(sources ${target} SOURCES)
    endif()
    if(NOT links)
      set(links "")
    endif()
    if(NOT sources)
      set(sources "")
    endif()
    string(APPEND text "${target}\t${type}\t${folder}\t${links}\t${sources}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/pylo-targets.txt "${text}")
endfunction()
