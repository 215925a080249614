# pylo_library(NAME [SOURCES ...] [PUBLIC libs...] [PRIVATE libs...])
# One library per folder. Project headers are included from the project root
# ("collector/runtime/Service.h"); which of them a folder may include is held
# by scripts/check-includes.py, not by the include path.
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
endfunction()
