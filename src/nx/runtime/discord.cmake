# Discord presence: the client's local socket, its frames and the activity messages (cJSON).
target_sources(troq_frontend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/discord.cpp)
target_link_libraries(troq_frontend PUBLIC PkgConfig::CJSON)
