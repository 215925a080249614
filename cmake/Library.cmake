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
    target_include_directories(${name} PUBLIC ${PYLO_INCLUDE_ROOT} ${PYLO_GEN_ROOT})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PYLO_INCLUDE_ROOT} ${PYLO_GEN_ROOT})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  endif()
  pylo_register(${name})
endfunction()

# pylo_bindings(OUT_VAR SCHEMA...)
# Generates the binding header and source of each API schema (a .toml in the
# calling folder) with scripts/bindgen.py into the build's gen/ tree, where
# they are included as the schema's own path with .h ("stats_types/
# CountersSvc.h"); OUT_VAR receives the generated files, for the folder's
# library. A schema may name the package-level types of every schema
# generated before it (lower floors, and earlier in the same call). They are
# the build's one list of schemas, from which scripts/metagen.py picks each
# metadata file's by package.
function(pylo_bindings out)
  set(generated "")
  foreach(schema IN LISTS ARGN)
    get_filename_component(path ${schema} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    string(REGEX REPLACE "\\.toml$" "" stem ${relative})
    set(header ${PYLO_GEN_ROOT}/${stem}.h)
    set(source ${PYLO_GEN_ROOT}/${stem}.cpp)
    set_property(GLOBAL APPEND PROPERTY PYLO_SCHEMAS ${path})
    get_property(lookup GLOBAL PROPERTY PYLO_SCHEMAS)
    add_custom_command(
      OUTPUT ${header} ${source}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/bindgen.py ${path} ${header}
              ${source} --root ${PROJECT_SOURCE_DIR} --lookup ${lookup}
      DEPENDS ${PROJECT_SOURCE_DIR}/scripts/bindgen.py ${PROJECT_SOURCE_DIR}/scripts/apischema.py
              ${lookup}
      COMMENT "Generating the bindings of ${relative}"
      VERBATIM)
    list(APPEND generated ${header} ${source})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# pylo_floor(NAME FOLDER...)
# Adds the folders of one floor of the house, bottom floor first (the table
# is in the top CMakeLists.txt). Every library of these folders stands on
# this floor: it may link only libraries of lower floors.
function(pylo_floor)
  get_property(_pylo_floors GLOBAL PROPERTY PYLO_FLOORS)
  list(LENGTH _pylo_floors _pylo_floor_number)
  set_property(GLOBAL APPEND PROPERTY PYLO_FLOORS ${ARGV0})
  list(SUBLIST ARGV 1 -1 _pylo_floor_folders)
  foreach(_pylo_floor_folder IN LISTS _pylo_floor_folders)
    set_property(GLOBAL PROPERTY "PYLO_FLOOR_OF:${_pylo_floor_folder}"
                 "${_pylo_floor_number}:${ARGV0}")
    add_subdirectory(${_pylo_floor_folder})
  endforeach()
endfunction()

# Records a project target (a library, or the daemon) for the wall check, in
# the order the folders are added, with the floor of its folder.
function(pylo_register name)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(floor GLOBAL PROPERTY "PYLO_FLOOR_OF:${folder}")
  if(NOT floor)
    message(FATAL_ERROR "${name}: its folder ${folder} is on no floor: add it to the floor "
                        "table (pylo_floor) in the top CMakeLists.txt")
  endif()
  set_property(GLOBAL APPEND PROPERTY PYLO_TARGETS ${name})
  set_property(GLOBAL PROPERTY "PYLO_FLOOR_OF_TARGET:${name}" ${floor})
  set_property(GLOBAL PROPERTY "PYLO_LIBRARY_OF:${folder}" ${name})
endfunction()

# pylo_component_libraries(OUT_VAR)
# The libraries of the component list (app/detail/Components.h): the library
# of each folder the list includes a header of, in the list's order. What
# links every component (the daemon, the scrape's test) links these, so
# that a new component is its folder and its line in the list, never a
# link line besides. Configuring again follows a change of the list.
function(pylo_component_libraries out)
  set(list ${PROJECT_SOURCE_DIR}/app/detail/Components.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} includes REGEX "^#include \"[^\"]+/[^/\"]+\\.h\"")
  set(libraries "")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)/[^/\"]+\\.h\".*" "\\1" folder "${include}")
    get_property(library GLOBAL PROPERTY "PYLO_LIBRARY_OF:${folder}")
    if(NOT library)
      message(FATAL_ERROR "app/detail/Components.h includes ${include}: the folder ${folder} "
                          "has no library added before the list's reader")
    endif()
    list(APPEND libraries ${library})
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()

# Writes <build>/pylo-targets.txt: one line per registered target, in the
# order registered, with tab-separated fields
#   name  type  folder (relative to the project)  direct links  sources  floor
# (lists separated by ';', links as CMake holds them; the floor as
# "<number>:<name>", numbered from 0 at the bottom).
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
    get_property(floor GLOBAL PROPERTY "PYLO_FLOOR_OF_TARGET:${target}")
    string(APPEND text "${target}\t${type}\t${folder}\t${links}\t${sources}\t${floor}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/pylo-targets.txt "${text}")
endfunction()
