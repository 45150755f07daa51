# Read by CPack once per generator: the Debian generator makes one package per
# component (the plug-in, the LV2 bundle, the tool), the archive generator one .tar.gz of the
# archive component, named qlume-<version>-<arch>.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_QLUME_DEB_COMPONENTS})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The packaging tools are not part of the demo's packages: say which to install.
  find_program(dpkg_shlibdeps dpkg-shlibdeps)
  if(NOT dpkg_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps not found: install the Debian package dpkg-dev "
                        "(scripts/install-deps.sh packages)")
  endif()
  list(FIND CPACK_COMPONENTS_ALL tool tool_position)  # (IN_LIST needs a policy CPack's run does not set)
  if(tool_position GREATER -1 AND NOT CPACK_QLUME_HELP2MAN)
    message(FATAL_ERROR "help2man was not found when the build was configured, so the qlume package would have "
                        "no manual page: install the Debian package help2man (scripts/install-deps.sh packages) "
                        "and configure again")
  endif()
  # The plug-ins' Depends from dpkg-shlibdeps as for the tool, but run here:
  # CPack's own run comes with maintainer scripts calling ldconfig for every
  # library under /usr/lib, which a plug-in folder has no use for. Without
  # --ignore-missing-info, so that a library no package provides is an error.
  set(work ${CPACK_PACKAGE_DIRECTORY}/plugin-shlibdeps)
  file(MAKE_DIRECTORY ${work}/debian)
  file(WRITE ${work}/debian/control "")
  set(search_dirs)
  foreach(dir IN LISTS CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
    list(APPEND search_dirs -l${dir})
  endforeach()
  foreach(component VST LV2)
    file(READ ${CPACK_QLUME_${component}_PATH_FILE} plugin)
    execute_process(COMMAND ${dpkg_shlibdeps} ${search_dirs} -O ${plugin} WORKING_DIRECTORY ${work}
                    OUTPUT_VARIABLE shlibdeps ERROR_VARIABLE errors RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT shlibdeps MATCHES "^shlibs:Depends=([^\n]+)$")
      message(FATAL_ERROR "dpkg-shlibdeps on ${plugin} failed: ${errors}${shlibdeps}")
    endif()
    set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
    set(CPACK_DEBIAN_${component}_PACKAGE_SHLIBDEPS OFF)
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL archive)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_ARCHIVE_FILE_NAME ${CPACK_QLUME_ARCHIVE_NAME})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_QLUME_ARCHIVE_NAME})  # names the folder inside
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
