# The display service's buffer queue (vi.cpp itself is listed with the device services'
# start steps).
target_sources(troq_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vi_queue.cpp)
