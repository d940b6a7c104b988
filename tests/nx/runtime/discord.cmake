troq_add_test(discord_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discord_test.cpp
  LIBS troq_all PkgConfig::CJSON LABELS tsan)
