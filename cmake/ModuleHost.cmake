# Where an installed qlume finds its modules (tools/qlume/Module.h):
# PREFIX/lib/<multiarch>/qlume, beside the multiarch libraries they link.
if(QLUME_MULTIARCH)
  set(QLUME_MODULE_LIBDIR lib/${QLUME_MULTIARCH}/qlume)
elseif(CMAKE_LIBRARY_ARCHITECTURE)
  set(QLUME_MODULE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/qlume)
else()
  set(QLUME_MODULE_LIBDIR lib/qlume)
endif()

# qlume_module_host(TARGET): a program with the qlume tool's library that may
# open the tool's modules (tools/qlume/Module.h): the tool itself and the
# test programs that host plug-ins in-process. It exports its symbols (the
# modules call the tool's host, files and errors) and carries the whole
# library (a module may use a piece the program itself does not).
function(qlume_module_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE qlume_host)
  target_link_options(${target} PRIVATE LINKER:--whole-archive $<TARGET_FILE:qlume_host> LINKER:--no-whole-archive)
  add_dependencies(${target} qlume_tool_modules)
endfunction()
