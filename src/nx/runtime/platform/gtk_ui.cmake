# The launcher's dialog layer: the only place GTK is linked.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
target_sources(troq_frontend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gtk_ui.cpp)
target_link_libraries(troq_frontend PUBLIC PkgConfig::GTK3)
