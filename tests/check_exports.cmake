# Fails unless the dynamic symbols the library defines are exactly the
# functions its public header declares. The expected names come from the
# header, not from the version script: a name added to the script alone
# would otherwise be exported and accepted at the same time. The script is
# checked against the header as well, so neither can drift from the other.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

function(sorted_names var)
  set(names ${ARGN})
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# Declarations of exported functions: "KIVOSMTP_API <type> <Name>(".
file(STRINGS ${HEADER} header_lines REGEX "^KIVOSMTP_API ")
set(declared "")
foreach(line ${header_lines})
  if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
    message(FATAL_ERROR "cannot read the function name of: ${line}")
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
sorted_names(declared ${declared})
if(declared STREQUAL "")
  message(FATAL_ERROR "no exported declarations found in ${HEADER}")
endif()

file(STRINGS ${MAP} map_lines REGEX "^[ ]+[A-Za-z0-9_]+;")
set(scripted "")
foreach(line ${map_lines})
  string(STRIP "${line}" line)
  string(REPLACE ";" "" line "${line}")
  list(APPEND scripted ${line})
endforeach()
sorted_names(scripted ${scripted})

# Every defined dynamic symbol counts; a row of an unexpected shape is an
# error rather than silently skipped.
string(REPLACE "\n" ";" rows "${out}")
set(found "")
foreach(row ${rows})
  if(row STREQUAL "")
    continue()
  endif()
  if(NOT row MATCHES "^[0-9a-f]+ [A-Za-z] ([^ ]+)$")
    message(FATAL_ERROR "unexpected nm row: ${row}")
  endif()
  string(REGEX REPLACE "@.*" "" sym "${CMAKE_MATCH_1}")
  list(APPEND found ${sym})
endforeach()
sorted_names(found ${found})

if(NOT found STREQUAL declared)
  message(FATAL_ERROR "exported symbols differ from the header\n found:    ${found}\n declared: ${declared}")
endif()
if(NOT scripted STREQUAL declared)
  message(FATAL_ERROR "version script differs from the header\n script:   ${scripted}\n declared: ${declared}")
endif()
