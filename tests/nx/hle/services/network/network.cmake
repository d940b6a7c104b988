troq_add_test(bsd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bsd_test.cpp LIBS troq_all LABELS tsan)
troq_add_test(nifm_resolver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nifm_resolver_test.cpp
  LIBS troq_all)
troq_add_test(ssl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_test.cpp LIBS troq_all)
