# Checks a built plug-in library: its only exported symbol is its entry point
# (VSTPluginMain, or SYMBOL), and at run time it needs nothing beyond the C
# library, libm, the C++ runtime and the dynamic loader (sanitizer runtimes
# too in sanitizer builds).
#   cmake -DLIBRARY=<file> -DNM=<nm> -DREADELF=<readelf> [-DSYMBOL=<name>] [-DSANITIZED=ON] -P CheckPluginLinkage.cmake
foreach(var LIBRARY NM READELF)
  if(NOT ${var})
    message(FATAL_ERROR "CheckPluginLinkage: ${var} not given")
  endif()
endforeach()
if(NOT SYMBOL)
  set(SYMBOL VSTPluginMain)
endif()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "CheckPluginLinkage: ${LIBRARY} does not exist")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line ${lines})
  # "address type name": the name is the last field.
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND exported "${name}")
endforeach()
if(NOT exported STREQUAL "${SYMBOL}")
  message(FATAL_ERROR "exported symbols of ${LIBRARY} should be exactly ${SYMBOL}, are: ${exported}")
endif()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" entries "${dynamic}")
set(allowed "^(libc\\.so\\.6|libm\\.so\\.6|libstdc\\+\\+\\.so\\.6|libgcc_s\\.so\\.1|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
set(sanitizers "^(libasan|libubsan|libtsan|liblsan)\\.so\\.[0-9]+$")
set(needed)
foreach(entry ${entries})
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${entry}")
  list(APPEND needed "${library}")
  if(library MATCHES "${allowed}")
    continue()
  endif()
  if(SANITIZED AND library MATCHES "${sanitizers}")
    continue()
  endif()
  message(FATAL_ERROR "${LIBRARY} needs ${library}; only libc, libm, libstdc++, libgcc_s and the loader are allowed")
endforeach()
message(STATUS "${LIBRARY}: exports ${SYMBOL} only; needs ${needed}")
