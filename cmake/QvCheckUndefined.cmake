# Fails when LIBRARY leaves a symbol undefined that neither a linked library
# versions (the C and C++ runtimes version every export) nor ALLOWED (a comma
# list of function names, C++ names without their parameters) names.
# Run by qv_check_undefined_symbols after each link.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
execute_process(COMMAND ${NM} --dynamic --undefined-only --demangle ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the undefined symbols of ${LIBRARY}")
endif()
# Brackets (operator new[]) would keep list items together: drop them first.
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(unexpected)
foreach(line IN LISTS lines)
  # Weak references (w, v) may stay unresolved; versioned ones are resolved.
  if(line MATCHES "@" OR NOT line MATCHES "^ *U (.*)$")
    continue()
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\(.*$" "" name "${symbol}")
  if(NOT name IN_LIST allowed)
    list(APPEND unexpected "${symbol}")
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " text)
  message(FATAL_ERROR "${LIBRARY} leaves undefined what the host does not provide:\n  ${text}")
endif()
