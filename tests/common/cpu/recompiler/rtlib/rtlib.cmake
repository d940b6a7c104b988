troq_add_test(rtlib_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_qemu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_qemu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_fp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_fp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_libcalls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_libcalls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
# Minutes of work over every single-precision input: label "long", outside the default pass
# (ctest -L long runs it).
add_executable(rtlib_estimate_digest ${CMAKE_CURRENT_LIST_DIR}/rtlib_estimate_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_link_libraries(rtlib_estimate_digest PRIVATE troq_all GTest::gtest_main GTest::gtest)
target_compile_definitions(rtlib_estimate_digest PRIVATE ${TROQ_TOOL_DEFS})
target_include_directories(rtlib_estimate_digest PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
add_test(NAME RtlibEstimates.EverySingleInputMatchesQemu COMMAND rtlib_estimate_digest)
set_tests_properties(RtlibEstimates.EverySingleInputMatchesQemu PROPERTIES LABELS long TIMEOUT 3600)
troq_add_test(rtlib_simd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_simd_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
