# The wavetable bank is generated when building, by the build machine's
# python3 (also for the cross builds), and embedded into qlume_engine by
# engine/WavetableBankData.S. The generator is deterministic: the same
# sources give the same bytes on every machine.
set(QLUME_BANK_DIR ${CMAKE_BINARY_DIR}/generated)
set(QLUME_BANK_BIN ${QLUME_BANK_DIR}/wavetable_bank.bin)
set(QLUME_BANK_REPORT ${QLUME_BANK_DIR}/wavetable_bank.txt)
set(QLUME_BANK_SHEET ${QLUME_BANK_DIR}/wavetable_bank.png)
set(QLUME_BANKGEN ${CMAKE_SOURCE_DIR}/tools/bankgen/bankgen.py)
file(GLOB QLUME_BANKGEN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bankgen/*.py)

add_custom_command(
  OUTPUT ${QLUME_BANK_BIN} ${QLUME_BANK_REPORT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QLUME_BANK_DIR}
  COMMAND ${Python3_EXECUTABLE} ${QLUME_BANKGEN} --bin ${QLUME_BANK_BIN} --report ${QLUME_BANK_REPORT}
  DEPENDS ${QLUME_BANKGEN_SOURCES}
  COMMENT "Generating the wavetable bank"
  VERBATIM)
add_custom_target(qlume_bank_data DEPENDS ${QLUME_BANK_BIN} ${QLUME_BANK_REPORT})
add_dependencies(qlume_engine qlume_bank_data)

# Re-assemble the data file whenever the generated bank changes.
set_source_files_properties(${CMAKE_SOURCE_DIR}/engine/WavetableBankData.S PROPERTIES
  OBJECT_DEPENDS ${QLUME_BANK_BIN}
  COMPILE_DEFINITIONS "QLUME_BANK_FILE=\"${QLUME_BANK_BIN}\"")

# A picture of the bank for people: cmake --build <dir> --target qlume_bank_sheet
add_custom_target(qlume_bank_sheet
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QLUME_BANK_DIR}
  COMMAND ${Python3_EXECUTABLE} ${QLUME_BANKGEN} --sheet ${QLUME_BANK_SHEET}
  COMMAND ${CMAKE_COMMAND} -E echo "Wavetable sheet: ${QLUME_BANK_SHEET}"
  COMMENT "Drawing the wavetable bank sheet"
  VERBATIM)
