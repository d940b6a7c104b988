# The AArch64 instruction table: a build-time generator writes the case arrays and the
# pattern table (a64_table.inc) that the decoder compiles.
add_executable(troq_a64_gen ${CMAKE_CURRENT_LIST_DIR}/a64_gen.cpp)
set(TROQ_A64_TABLE ${CMAKE_BINARY_DIR}/generated/a64_table.inc)
add_custom_command(OUTPUT ${TROQ_A64_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND troq_a64_gen ${TROQ_A64_TABLE}
  DEPENDS troq_a64_gen
  COMMENT "Generating the AArch64 instruction table")
target_sources(troq_a64 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interp_text.cpp
  ${TROQ_A64_TABLE})
