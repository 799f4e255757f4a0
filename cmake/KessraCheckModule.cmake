# cmake -DMODULE=<kessra_.mex> -DREADELF=<readelf> -P KessraCheckModule.cmake
#
# Fails unless the module's dynamic symbol table defines mexFunction and
# nothing else, and the module needs none of the project's shared libraries.
foreach(var MODULE READELF)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --wide --dyn-syms ${MODULE}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${symbols}")
set(defined)
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  string(REGEX MATCH "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z]+|[0-9]+) +([^ @]+)"
         match "${line}")
  if(match AND NOT CMAKE_MATCH_1 STREQUAL "UND")
    list(APPEND defined ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT defined STREQUAL "mexFunction")
  message(FATAL_ERROR "${MODULE} must define mexFunction alone; it defines: ${defined}")
endif()

execute_process(COMMAND ${READELF} --wide --dynamic ${MODULE}
                OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" entries "${dynamic}")
set(needed)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${entry}")
  if(library MATCHES "^libkessra")
    message(FATAL_ERROR "${MODULE} needs the project library ${library}")
  endif()
  list(APPEND needed ${library})
endforeach()
message(STATUS "${MODULE} exports mexFunction alone and needs: ${needed}")
