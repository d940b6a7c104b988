# The recompile command and the driver, run as the built program itself, and the dump
# pipeline run in-process with stand-in stages that record what they were given.
troq_add_test(driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_test.cpp LIBS troq_all)
target_compile_definitions(driver_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_SAMPLE_NRO="${CMAKE_BINARY_DIR}/sample/sample.nro" TROQ_NXPACK="$<TARGET_FILE:nxpack>")
add_dependencies(driver_test TROQRecomp troq_sample nxpack)
troq_add_test(pipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp LIBS troq_all)
