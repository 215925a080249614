# cmake -DCOMPILER=... -DFLAGS=... -DROOT=... -DSOURCE=... -P ThreadSafetyCheck.cmake
# The source must compile with the project's clang warning flags as it stands,
# and fail with a thread-safety error once any one of its faults is planted:
# the wall that -Wthread-safety is meant to be, shown to hold.
set(faults UNLOCKED_READ UNLOCKED_POINTEE REQUIRES_NOT_HELD WRITE_AFTER_UNLOCK EXCLUDED_HELD)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(command ${COMPILER} -std=c++20 -fsyntax-only ${flags} -I${ROOT} ${SOURCE})

execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sound source does not compile:\n${out}")
endif()
foreach(fault IN LISTS faults)
  execute_process(COMMAND ${command} -DPYLO_FAULT_${fault}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result EQUAL 0)
    message(FATAL_ERROR "${fault}: compiled, but the analysis should refuse it")
  endif()
  if(NOT out MATCHES "-Werror,-Wthread-safety")
    message(FATAL_ERROR "${fault}: failed for another reason than the analysis:\n${out}")
  endif()
  message(STATUS "${fault}: refused")
endforeach()
