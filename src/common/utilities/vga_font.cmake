# The built-in 8 x 16 bitmap font (gui_vga_font), rendered at build time from DejaVu Sans Mono
# (Debian's fonts-dejavu-core) by our own tool through FreeType.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
set(TROQ_VGA_FONT_TTF /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf CACHE FILEPATH
  "Monospaced TrueType font the built-in 8 x 16 bitmap font is rendered from")
if(NOT EXISTS ${TROQ_VGA_FONT_TTF})
  message(FATAL_ERROR "The font ${TROQ_VGA_FONT_TTF} is missing: install fonts-dejavu-core "
    "(scripts/install-deps.sh) or point TROQ_VGA_FONT_TTF at a monospaced TrueType file")
endif()
add_executable(troq_vga_font_tool ${CMAKE_CURRENT_LIST_DIR}/vga_font_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cp437.cpp)
target_include_directories(troq_vga_font_tool PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(troq_vga_font_tool PRIVATE PkgConfig::FREETYPE)
set(TROQ_VGA_FONT_CPP ${CMAKE_BINARY_DIR}/generated/vga_font.cpp)
add_custom_command(OUTPUT ${TROQ_VGA_FONT_CPP}
  COMMAND troq_vga_font_tool ${TROQ_VGA_FONT_TTF} ${TROQ_VGA_FONT_CPP}
  DEPENDS troq_vga_font_tool ${TROQ_VGA_FONT_TTF}
  COMMENT "Rendering the built-in 8x16 font" VERBATIM)
target_sources(troq_base PRIVATE ${TROQ_VGA_FONT_CPP})
