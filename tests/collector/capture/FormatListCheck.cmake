# cmake -DCOMPILER=... -DROOT=... -DWORK=... -DINCLUDES=a|b|... -DDEFINES=a|b|...
#       -DTRANSLATE=forward/Translate.cpp -P FormatListCheck.cmake
# Adds a format to a copy of the capture format list (collector/capture/
# ScapFormat.h), as a new body format would be added, and compiles what
# acts on formats against it: without the format's decoding row the
# decoder's table (collector/decode/FormatDecoding.h) must not compile, and
# with that row but without its translation the forwarder's table
# (forward/Translate.cpp) must not, each naming the planted format.
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" defines "${DEFINES}")
set(planted ${WORK}/planted)
file(REMOVE_RECURSE ${planted})

# The list with one row more, at the end with the next code.
file(READ ${ROOT}/collector/capture/ScapFormat.h list)
string(REGEX MATCH "#define PYLO_CAPTURE_FORMATS\\(X\\)[^\n]*\n(([^\n]*\\\\\n)*)[^\n]*\n" block
       "${list}")
if(NOT block)
  message(FATAL_ERROR "no PYLO_CAPTURE_FORMATS list found in ScapFormat.h")
endif()
string(REGEX MATCHALL "X\\(k[A-Za-z0-9]+," rows "${block}")
list(LENGTH rows count)
string(REGEX REPLACE "\n$" " \\\\\n  X(kPlanted, ${count}, \"planted\", \"a planted body format\")\n"
       planted_block "${block}")
string(REPLACE "${block}" "${planted_block}" list "${list}")
file(WRITE ${planted}/collector/capture/ScapFormat.h "${list}")

set(flags -std=c++20 -fsyntax-only -I${planted})
foreach(dir IN LISTS includes)
  list(APPEND flags -I${dir})
endforeach()
foreach(define IN LISTS defines)
  list(APPEND flags -D${define})
endforeach()

# Compiles source with the planted list; it must fail, naming `expected`
# and nothing of `unexpected`.
function(expect_refused what source expected unexpected)
  execute_process(COMMAND ${COMPILER} ${flags} ${source}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result EQUAL 0)
    message(FATAL_ERROR "${what}: compiled with a format the list gained")
  endif()
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: refused, but without naming ${expected}:\n${out}")
  endif()
  if(unexpected)
    string(FIND "${out}" "${unexpected}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${what}: refused for ${unexpected} too:\n${out}")
    endif()
  endif()
  message(STATUS "${what}: refused, naming ${expected}")
endfunction()

# Without a decoding row.
file(WRITE ${planted}/decoding.cpp "#include \"collector/decode/FormatDecoding.h\"\n")
expect_refused("the decoder's table" ${planted}/decoding.cpp
               "Decoding::Of<Scap::Format::kPlanted>" "")

# With one (a body read as OTLP JSON is), without a translation.
file(READ ${ROOT}/collector/decode/FormatDecoding.h decoding)
string(FIND "${decoding}" "}  // namespace Decoding" end)
if(end EQUAL -1)
  message(FATAL_ERROR "no end of namespace Decoding found in FormatDecoding.h")
endif()
string(SUBSTRING "${decoding}" 0 ${end} head)
string(SUBSTRING "${decoding}" ${end} -1 tail)
file(WRITE ${planted}/collector/decode/FormatDecoding.h
  "${head}template <>\nstruct Of<Scap::Format::kPlanted> {\n"
  "  static constexpr FormatDecoding kRow =\n"
  "      FormatDecoding::Body(&OtlpBody<Otlp::Encoding::kJson>::Make, \"planted request\");\n"
  "};\n${tail}")
expect_refused("the forwarder's table" ${ROOT}/${TRANSLATE}
               "Translation<Scap::Format::kPlanted>" "Decoding::Of")
