# Finding what the build needs, with an error that names the Debian package to
# install (scripts/install-deps.sh holds the lists) instead of CMake's own
# message about a missing config file or module.
#
#   qlume_require_package(NAME DEBIAN PACKAGE [find_package arguments...])
#   qlume_require_modules(PREFIX MODULE=PACKAGE...)   pkg-config modules, one
#       imported target PkgConfig::PREFIX; a cross build names PACKAGE:<arch>
#   qlume_require_program(VARIABLE PROGRAM DEBIAN PACKAGE)
include_guard(GLOBAL)

# The Debian architecture whose libraries a cross build links.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(QLUME_REQUIRED_ARCH_SUFFIX ":arm64")
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "arm")
  set(QLUME_REQUIRED_ARCH_SUFFIX ":armhf")
else()
  set(QLUME_REQUIRED_ARCH_SUFFIX "")
endif()

function(qlume_missing what packages)
  list(JOIN packages " " names)
  message(FATAL_ERROR "${what} not found: install the Debian package(s) ${names} "
                      "(apt-get install ${names}, or scripts/install-deps.sh test for everything)")
endfunction()

macro(qlume_require_package name debian_keyword debian_package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    qlume_missing("${name} (CMake package)" "${debian_package}")
  endif()
endmacro()

macro(qlume_require_modules prefix)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    qlume_missing("pkg-config" "pkg-config")
  endif()
  set(_qlume_modules)
  set(_qlume_missing)
  foreach(_qlume_pair ${ARGN})
    string(REPLACE "=" ";" _qlume_pair "${_qlume_pair}")
    list(GET _qlume_pair 0 _qlume_module)
    list(GET _qlume_pair 1 _qlume_package)
    list(APPEND _qlume_modules ${_qlume_module})
    pkg_check_modules(_QLUME_ONE_${_qlume_module} QUIET ${_qlume_module})
    if(NOT _QLUME_ONE_${_qlume_module}_FOUND)
      list(APPEND _qlume_missing ${_qlume_package}${QLUME_REQUIRED_ARCH_SUFFIX})
    endif()
  endforeach()
  if(_qlume_missing)
    qlume_missing("pkg-config modules of ${prefix}" "${_qlume_missing}")
  endif()
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${_qlume_modules})
endmacro()

function(qlume_require_program variable program debian_keyword debian_package)
  find_program(${variable} ${program} ${ARGN})
  if(NOT ${variable})
    qlume_missing("the program ${program}" "${debian_package}")
  endif()
endfunction()
