# The ETC2/EAC decoder against etc1tool and the test's own decoder.
troq_add_test(etc2_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/etc2_test.cpp LIBS troq_all PkgConfig::PNG)
troq_add_test(tex_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS troq_all)
