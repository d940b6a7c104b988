# The shared-font service and the built-in fonts it falls back to. The fonts come from
# Debian's fonts-dejavu-core (scripts/install-deps.sh) and are embedded as constant bytes;
# another TrueType file can be chosen with TROQ_FONT_STANDARD / TROQ_FONT_EXTENDED.
set(TROQ_FONT_STANDARD /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
  "TrueType font built in for the console's standard, Chinese and Korean fonts")
set(TROQ_FONT_EXTENDED /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf CACHE FILEPATH
  "TrueType font built in for the console's extended (symbol) font")
foreach(font ${TROQ_FONT_STANDARD} ${TROQ_FONT_EXTENDED})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "The built-in font ${font} is missing: install fonts-dejavu-core "
      "(scripts/install-deps.sh) or point TROQ_FONT_STANDARD / TROQ_FONT_EXTENDED at a TrueType file")
  endif()
endforeach()

set(TROQ_FONT_OUT ${CMAKE_BINARY_DIR}/generated/fonts)
file(MAKE_DIRECTORY ${TROQ_FONT_OUT})
# One .incbin per distinct file; the same file for both names is embedded once.
set(troq_font_asm ".section .rodata\\n")
set(troq_font_files)
foreach(kind standard extended)
  string(TOUPPER ${kind} KIND)
  set(file ${TROQ_FONT_${KIND}})
  set(sym kiv_font_${kind})
  if(kind STREQUAL "extended" AND file STREQUAL TROQ_FONT_STANDARD)
    string(APPEND troq_font_asm
      ".globl ${sym}\\n.set ${sym},kiv_font_standard\\n"
      ".globl ${sym}_size\\n.set ${sym}_size,kiv_font_standard_size\\n")
  else()
    string(APPEND troq_font_asm
      ".globl ${sym}\\n.type ${sym},@object\\n.balign 16\\n${sym}:\\n.incbin \\\"${file}\\\"\\n"
      "${sym}_end:\\n.size ${sym},${sym}_end-${sym}\\n"
      ".globl ${sym}_size\\n.type ${sym}_size,@object\\n.balign 8\\n"
      "${sym}_size:\\n.quad ${sym}_end-${sym}\\n.size ${sym}_size,8\\n")
    list(APPEND troq_font_files ${file})
  endif()
endforeach()
string(APPEND troq_font_asm ".previous\\n")
set(TROQ_FONT_EMBED ${TROQ_FONT_OUT}/fonts_builtin.cpp)
file(WRITE ${TROQ_FONT_EMBED}.in
"// Generated: the built-in TrueType fonts, embedded as constant bytes.
__asm__(\"${troq_font_asm}\");
")
configure_file(${TROQ_FONT_EMBED}.in ${TROQ_FONT_EMBED} COPYONLY)
set_source_files_properties(${TROQ_FONT_EMBED} PROPERTIES OBJECT_DEPENDS "${troq_font_files}")

target_sources(troq_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/font.cpp ${TROQ_FONT_EMBED})
