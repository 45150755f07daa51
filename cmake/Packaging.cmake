# Install rules, Debian packages and a plain archive of one build tree:
#   cmake --build --preset <arch> --target package
# writes into build/<arch>/packages/
#   qlume-vst_<version>_<debian-arch>.deb  the plug-in alone, /usr/lib/vst/qlume-<arch>.so
#   qlume-lv2_<version>_<debian-arch>.deb  the LV2 bundle, /usr/lib/lv2/qlume.lv2/
#   qlume_<version>_<debian-arch>.deb      the qlume tool, its manual page and documents
#                                         (where the tool is built for this target)
#   qlume-<version>-<arch>.tar.gz          the plug-in, the LV2 bundle, README and copyright
#                                         notice, for copying onto a device by hand
# The version is the project's (project(VERSION ...)); the plug-in's own identity
# and version numbers are the instrument's and are not taken from here.
#
# Components: vst, lv2 and tool make the three Debian packages and a plain
# `cmake --install`; archive is only for the .tar.gz (left out of a plain
# install, which would otherwise put a second copy of the plug-in into PREFIX).

set(QLUME_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(QLUME_PACKAGE_SOURCES ${CMAKE_SOURCE_DIR}/cmake/package)
set(QLUME_PACKAGE_MAINTAINER "Veltrik <packages@veltrik.invalid>"
    CACHE STRING "Maintainer field of the Debian packages and their changelog")

if(QLUME_ARCH STREQUAL "aarch64")
  set(QLUME_DEBIAN_ARCH arm64)
elseif(QLUME_ARCH STREQUAL "armv7")
  set(QLUME_DEBIAN_ARCH armhf)
else()
  set(QLUME_DEBIAN_ARCH amd64)
endif()

# The documents every package carries: the copyright notice, and the changelog
# Debian wants beside it (one entry for this version, dated by the last commit
# so that the same source makes the same file).
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
string(TIMESTAMP QLUME_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package qlume qlume-vst qlume-lv2)
  configure_file(${QLUME_PACKAGE_SOURCES}/changelog.in ${QLUME_PACKAGE_DIR}/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${QLUME_PACKAGE_DIR}/${package}/changelog.gz
                     COMMAND gzip -9nkf ${QLUME_PACKAGE_DIR}/${package}/changelog
                     DEPENDS ${QLUME_PACKAGE_DIR}/${package}/changelog VERBATIM)
  list(APPEND package_documents ${QLUME_PACKAGE_DIR}/${package}/changelog.gz)
endforeach()

# Hardening of what the packages ship. Symbols bound when a library is loaded
# (and the relocation table read-only after): a real-time host's audio thread
# then never stops in the dynamic linker's lazy binding on the plug-in's first
# call of a C library function.
foreach(target qlume_plugin qlume_lv2 qlume)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endforeach()
# The tool reads files from anywhere and the plug-in reads state chunks from
# any host: the C library's checked string and memory functions where the
# sizes are known (they need an optimising build, and the sanitizers do their
# own checking). The checks are a comparison before the call: they allocate,
# lock and wait on nothing in the audio path.
if(NOT QLUME_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(target mpc_host mpc_framework qlume_engine qlume_output qlume_instrument qlume_plugin mpc_lv2 qlume_lv2
                 qlume_host qlume qlume_validate qlume_validate_core qlume_validate_host)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
    endif()
  endforeach()
endif()

# A stripped install (the packages' and the archive's) also drops the compiler
# version notes the linker gathers into .comment and .note, as Debian's own
# packages do: nothing reads them.
function(qlume_install_strip_notes target destination component)
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"${file}\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component} ${ARGN})
endfunction()

# The plug-in: where Linux VST hosts and the tool look for it.
install(TARGETS qlume_plugin LIBRARY DESTINATION lib/vst COMPONENT vst)
qlume_install_strip_notes(qlume_plugin lib/vst vst)
install(FILES ${QLUME_PACKAGE_SOURCES}/copyright ${QLUME_PACKAGE_DIR}/qlume-vst/changelog.gz
        DESTINATION share/doc/qlume-vst COMPONENT vst)

# The LV2 bundle: where Debian's own LV2 packages install theirs. Its Turtle
# files are the plug-in's, the manifest and the factory presets, where built.
install(TARGETS qlume_lv2 LIBRARY DESTINATION lib/lv2/qlume.lv2 COMPONENT lv2)
qlume_install_strip_notes(qlume_lv2 lib/lv2/qlume.lv2 lv2)
install(DIRECTORY ${QLUME_LV2_BUNDLE}/ DESTINATION lib/lv2/qlume.lv2 COMPONENT lv2 FILES_MATCHING PATTERN "*.ttl")
install(FILES ${QLUME_PACKAGE_SOURCES}/copyright ${QLUME_PACKAGE_DIR}/qlume-lv2/changelog.gz
        DESTINATION share/doc/qlume-lv2 COMPONENT lv2)

# The archive: everything in one folder, qlume-<version>-<arch>/.
install(TARGETS qlume_plugin LIBRARY DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
qlume_install_strip_notes(qlume_plugin . archive EXCLUDE_FROM_ALL)
install(TARGETS qlume_lv2 LIBRARY DESTINATION qlume.lv2 COMPONENT archive EXCLUDE_FROM_ALL)
qlume_install_strip_notes(qlume_lv2 qlume.lv2 archive EXCLUDE_FROM_ALL)
install(DIRECTORY ${QLUME_LV2_BUNDLE}/ DESTINATION qlume.lv2 COMPONENT archive EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.ttl")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES ${QLUME_PACKAGE_SOURCES}/copyright DESTINATION . RENAME COPYRIGHT COMPONENT archive
        EXCLUDE_FROM_ALL)

# The factory bank (program files and their index), where hosts and the tool
# find it; its LV2 presets go with the LV2 bundle, not here.
if(TARGET qlume_bank)
  install(DIRECTORY ${QLUME_BANK_DIR}/ DESTINATION share/qlume/presets COMPONENT vst PATTERN lv2 EXCLUDE)
  install(DIRECTORY ${QLUME_BANK_DIR}/ DESTINATION presets COMPONENT archive EXCLUDE_FROM_ALL PATTERN lv2 EXCLUDE)
endif()

set(deb_components vst lv2)
if(TARGET qlume)
  list(APPEND deb_components tool)
  install(TARGETS qlume RUNTIME DESTINATION bin COMPONENT tool)
  qlume_install_strip_notes(qlume bin tool)
  # Its modules (tools/qlume/Module.h), private to it: where it looks for them.
  get_property(tool_modules GLOBAL PROPERTY QLUME_TOOL_MODULES)
  install(TARGETS ${tool_modules} LIBRARY DESTINATION ${QLUME_MODULE_LIBDIR} COMPONENT tool)
  foreach(module ${tool_modules})
    qlume_install_strip_notes(${module} ${QLUME_MODULE_LIBDIR} tool)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${QLUME_PACKAGE_SOURCES}/copyright ${QLUME_PACKAGE_DIR}/qlume/changelog.gz
          DESTINATION share/doc/qlume COMPONENT tool)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/qlume/README.md DESTINATION share/doc/qlume RENAME commands.md
          COMPONENT tool)

  # The manual page, made by help2man from the tool's own --help and --version
  # (a cross-built tool answers through its emulator).
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(tool_command $<TARGET_FILE:qlume>)
    if(CMAKE_CROSSCOMPILING)
      # help2man names the page after the program it runs, so the wrapper is called qlume too.
      # The tool runs as on the target, with the loader and libraries of the
      # multiarch packages it depends on.
      list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
      file(GENERATE OUTPUT ${QLUME_PACKAGE_DIR}/emulated/qlume
           CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:qlume> \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      set(tool_command ${QLUME_PACKAGE_DIR}/emulated/qlume)
    endif()
    add_custom_command(OUTPUT ${QLUME_PACKAGE_DIR}/qlume.1.gz
                       COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                               "--name=command-line host for Linux VST 2 plug-ins"
                               --output=${QLUME_PACKAGE_DIR}/qlume.1 ${tool_command}
                       COMMAND gzip -9nf ${QLUME_PACKAGE_DIR}/qlume.1
                       DEPENDS qlume ${tool_command} VERBATIM)
    list(APPEND package_documents ${QLUME_PACKAGE_DIR}/qlume.1.gz)
    install(FILES ${QLUME_PACKAGE_DIR}/qlume.1.gz DESTINATION share/man/man1 COMPONENT tool)
  else()
    # Checked again when the packages are made (PackageGenerators.cmake): a
    # package without its manual page is not made.
    message(WARNING "help2man not found: install the Debian package help2man (scripts/install-deps.sh packages) "
                    "before making the packages, which need it for the manual page")
  endif()
endif()
add_custom_target(qlume_package_documents ALL DEPENDS ${package_documents})

set(CPACK_PACKAGE_NAME qlume)
set(CPACK_PACKAGE_VENDOR Veltrik)
set(CPACK_PACKAGE_CONTACT "${QLUME_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/_CPack_Packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
# Read by the generators when they run (see PackageGenerators.cmake).
set(CPACK_QLUME_DEB_COMPONENTS ${deb_components})
set(CPACK_QLUME_ARCH ${QLUME_ARCH})
set(CPACK_QLUME_HELP2MAN "${HELP2MAN}")
set(CPACK_QLUME_VST_PATH_FILE ${QLUME_PACKAGE_DIR}/plugin-path)
file(GENERATE OUTPUT ${CPACK_QLUME_VST_PATH_FILE} CONTENT $<TARGET_FILE:qlume_plugin>)
set(CPACK_QLUME_LV2_PATH_FILE ${QLUME_PACKAGE_DIR}/lv2-path)
file(GENERATE OUTPUT ${CPACK_QLUME_LV2_PATH_FILE} CONTENT $<TARGET_FILE:qlume_lv2>)
set(CPACK_QLUME_ARCHIVE_NAME qlume-${PROJECT_VERSION}-${QLUME_ARCH})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackageGenerators.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QLUME_DEBIAN_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QLUME_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps finds the target's libraries (and the packages that own
  # them) in the multiarch folders; the cross compiler's own copies of the C
  # and C++ runtimes belong to no package of that architecture.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /lib/${QLUME_MULTIARCH} /usr/lib/${QLUME_MULTIARCH})
endif()
set(CPACK_DEBIAN_VST_PACKAGE_NAME qlume-vst)
set(CPACK_DEBIAN_VST_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_VST_DESCRIPTION
    "eight-voice polyphonic synthesizer, Linux VST 2 plug-in
Q-LUME is an eight-voice polyphonic synthesizer: three oscillators with
band-limited waves or 256 built-in wavetables, an additive spectral
oscillator, unison, a wavefolder, a driven multimode filter, two envelopes
and an LFO per voice, followed by a tempo-synchronised rhythmic gate, a
ping-pong echo, a reverb and a chorus.
.
This package holds the plug-in library, installed where Linux VST hosts
look for plug-ins, and its factory bank of program files in
/usr/share/qlume/presets. It opens no window: hosts draw their own controls.")
set(CPACK_DEBIAN_LV2_PACKAGE_NAME qlume-lv2)
set(CPACK_DEBIAN_LV2_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_LV2_DESCRIPTION
    "eight-voice polyphonic synthesizer, LV2 plug-in
Q-LUME is an eight-voice polyphonic synthesizer: three oscillators with
band-limited waves or 256 built-in wavetables, an additive spectral
oscillator, unison, a wavefolder, a driven multimode filter, two envelopes
and an LFO per voice, followed by a tempo-synchronised rhythmic gate, a
ping-pong echo, a reverb and a chorus.
.
This package holds the LV2 bundle, installed where LV2 hosts look for
plug-ins (Ardour, Carla, jalv, the hosts of ARM boards). It sounds and
keeps its state exactly as the VST 2 plug-in does and opens no window.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qlume)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS qlume-vst)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "command-line host for Linux VST 2 plug-ins
qlume plays MIDI files through a VST 2 plug-in into WAV or FLAC files with
a picture of the sound, shows a plug-in's identity and parameters, saves
its state, benchmarks it and checks it the way strict hosts treat it.
.
Without --plugin it uses the Q-LUME synthesizer from the qlume-vst package.")
include(CPack)
