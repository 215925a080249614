# Run at every build (cmake -P): writes OUT, the header that names the
# build's version text and build number, and leaves it untouched when they
# did not change, so that only a new commit compiles its few includers again.
#
# In a git checkout of SOURCE_DIR both come from `git describe`: a tag
# vX.Y.Z gives X.Y.Z and the commits since it; without a tag, FALLBACK_VERSION
# and the count of all commits. The version text carries the commit too
# ("1.0.0+g0123456789"), and the build number grows with every commit, so a
# package made from a newer commit sorts newer (scripts/package.sh). Sources
# without git (a tarball) keep FALLBACK_VERSION and FALLBACK_BUILD
# (-DPYLO_BUILD_NUMBER).
#
#   cmake -DSOURCE_DIR=... -DOUT=... -DFALLBACK_VERSION=1.0.0 -DFALLBACK_BUILD=0 -P Version.cmake
set(version "${FALLBACK_VERSION}")
set(build "${FALLBACK_BUILD}")

find_program(PYLO_GIT git)
if(PYLO_GIT)
  # Only the sources' own repository: a tarball unpacked inside another
  # checkout must not take that one's commits.
  execute_process(COMMAND ${PYLO_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${PYLO_GIT} -C ${SOURCE_DIR} describe --tags --long --abbrev=10
        --match "v[0-9]*"
      OUTPUT_VARIABLE described RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND described MATCHES "^v([0-9]+(\\.[0-9]+)*)-([0-9]+)-g([0-9a-f]+)$")
      set(version "${CMAKE_MATCH_1}+g${CMAKE_MATCH_4}")
      set(build "${CMAKE_MATCH_3}")
    else()
      execute_process(COMMAND ${PYLO_GIT} -C ${SOURCE_DIR} rev-list --count HEAD
        OUTPUT_VARIABLE count RESULT_VARIABLE count_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${PYLO_GIT} -C ${SOURCE_DIR} rev-parse --short=10 HEAD
        OUTPUT_VARIABLE hash RESULT_VARIABLE hash_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(count_status EQUAL 0 AND hash_status EQUAL 0 AND count MATCHES "^[0-9]+$"
          AND hash MATCHES "^[0-9a-f]+$")
        set(version "${FALLBACK_VERSION}+g${hash}")
        set(build "${count}")
      endif()
    endif()
  endif()
endif()

set(text "#pragma once\n\n// Written at each build by cmake/Version.cmake.\n#define PYLO_VERSION \"${version}\"\n#define PYLO_BUILD_NUMBER \"${build}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
