# Read by CPack once per generator: the Debian generator makes one package per
# component (the plug-in, the tool), the archive generator one .tar.gz of the
# archive component, named qlume-<version>-<arch>.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_QLUME_DEB_COMPONENTS})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL archive)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_ARCHIVE_FILE_NAME ${CPACK_QLUME_ARCHIVE_NAME})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_QLUME_ARCHIVE_NAME})  # names the folder inside
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
