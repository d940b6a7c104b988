troq_add_test(svc_dispatch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svc_dispatch_test.cpp LIBS troq_all)
troq_add_test(svc_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svc_threads_test.cpp LIBS troq_all LABELS tsan)
troq_add_test(svc_guest_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/svc_guest_memory_test.cpp LIBS troq_all LABELS tsan)
