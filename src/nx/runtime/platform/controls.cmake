# The on-screen controls picture: drawn at build time by our own tool and embedded as
# kiv_controls_png (with its size in kiv_controls_png_size).
add_executable(troq_controls_picture ${CMAKE_CURRENT_LIST_DIR}/controls_picture.cpp)
target_link_libraries(troq_controls_picture PRIVATE PkgConfig::PNG)
target_include_directories(troq_controls_picture PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(TROQ_CONTROLS_OUT ${CMAKE_BINARY_DIR}/generated/controls)
file(MAKE_DIRECTORY ${TROQ_CONTROLS_OUT})
set(TROQ_CONTROLS_PNG ${TROQ_CONTROLS_OUT}/controls.png)
add_custom_command(OUTPUT ${TROQ_CONTROLS_PNG}
  COMMAND troq_controls_picture ${TROQ_CONTROLS_PNG}
  DEPENDS troq_controls_picture
  COMMENT "Drawing the on-screen controls picture" VERBATIM)
set(TROQ_CONTROLS_EMBED ${TROQ_CONTROLS_OUT}/controls_png.cpp)
file(WRITE ${TROQ_CONTROLS_EMBED}.in
"// Generated: the on-screen controls picture, embedded as constant bytes.
__asm__(\".section .rodata\\n.globl kiv_controls_png\\n.type kiv_controls_png,@object\\n\"
        \".balign 16\\nkiv_controls_png:\\n.incbin \\\"${TROQ_CONTROLS_PNG}\\\"\\n\"
        \"kiv_controls_png_end:\\n.size kiv_controls_png,kiv_controls_png_end-kiv_controls_png\\n\"
        \".globl kiv_controls_png_size\\n.type kiv_controls_png_size,@object\\n.balign 8\\n\"
        \"kiv_controls_png_size:\\n.quad kiv_controls_png_end-kiv_controls_png\\n\"
        \".size kiv_controls_png_size,8\\n.previous\\n\");
")
configure_file(${TROQ_CONTROLS_EMBED}.in ${TROQ_CONTROLS_EMBED} COPYONLY)
add_custom_target(troq_controls_png DEPENDS ${TROQ_CONTROLS_PNG})
set_source_files_properties(${TROQ_CONTROLS_EMBED} PROPERTIES OBJECT_DEPENDS ${TROQ_CONTROLS_PNG})
target_sources(troq_frontend PRIVATE ${TROQ_CONTROLS_EMBED})
add_dependencies(troq_frontend troq_controls_png)
