troq_add_test(vk_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_lock_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(vk_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The start-up benchmark behind scripts/bench-vk-start.sh; not a test, built on request.
add_executable(vk_start_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_start_bench.cpp)
target_link_libraries(vk_start_bench PRIVATE troq_all GTest::gtest)
target_include_directories(vk_start_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_start_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_frames_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_frames_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_frames_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_release_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_release_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_release_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The submission benchmark behind scripts/bench-vk-submit.sh; not a test, built on request.
add_executable(vk_submit_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_submit_bench.cpp)
target_link_libraries(vk_submit_bench PRIVATE troq_all)
target_include_directories(vk_submit_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_submit_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_formats_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_formats_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_formats_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_surfaces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_surfaces_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_surfaces_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The surface benchmark behind scripts/bench-vk-surf.sh; not a test, built on request.
add_executable(vk_surf_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_surf_bench.cpp)
target_link_libraries(vk_surf_bench PRIVATE troq_all)
target_include_directories(vk_surf_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
