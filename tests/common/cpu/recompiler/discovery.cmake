# Guest-function discovery over programs of our own against qemu-aarch64's trace, the
# program reader's fixture and hand-laid images.
troq_add_test(discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp ${CMAKE_CURRENT_LIST_DIR}/llvm/support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/rtlib/harness.cpp
  LIBS troq_all)
target_compile_definitions(discovery_test PRIVATE NXPACK_PATH="$<TARGET_FILE:nxpack>")
add_dependencies(discovery_test nxpack)
