# Host tools used at build time (the run-time support library) and by tests (oracles,
# fixtures). All come from Debian's llvm-22 / clang-22 / lld-22 / qemu-user packages.
set(TROQ_LLVM_BIN /usr/lib/llvm-22/bin CACHE PATH "LLVM 22 tool folder")
find_program(TROQ_CLANG NAMES clang-22 clang PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH REQUIRED)
find_program(TROQ_LLD NAMES ld.lld-22 ld.lld PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLD_LINK NAMES lld-link-22 lld-link PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLVM_MC NAMES llvm-mc-22 llvm-mc PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLVM_OBJDUMP NAMES llvm-objdump-22 llvm-objdump PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLVM_READOBJ NAMES llvm-readobj-22 llvm-readobj PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLVM_READELF NAMES llvm-readelf-22 llvm-readelf PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_LLC NAMES llc-22 llc PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH)
find_program(TROQ_FILECHECK NAMES FileCheck-22 FileCheck PATHS ${TROQ_LLVM_BIN} /usr/bin NO_DEFAULT_PATH)
find_program(TROQ_QEMU_AARCH64 NAMES qemu-aarch64)

# Compile definitions that tell tests where the oracles are.
set(TROQ_TOOL_DEFS
  TROQ_CLANG="${TROQ_CLANG}"
  TROQ_LLD="${TROQ_LLD}"
  TROQ_LLD_LINK="${TROQ_LLD_LINK}"
  TROQ_LLVM_MC="${TROQ_LLVM_MC}"
  TROQ_LLVM_OBJDUMP="${TROQ_LLVM_OBJDUMP}"
  TROQ_LLVM_READOBJ="${TROQ_LLVM_READOBJ}"
  TROQ_LLVM_READELF="${TROQ_LLVM_READELF}"
  TROQ_LLC="${TROQ_LLC}"
  TROQ_FILECHECK="${TROQ_FILECHECK}"
  TROQ_QEMU_AARCH64="${TROQ_QEMU_AARCH64}"
  TROQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TROQ_BINARY_DIR="${CMAKE_BINARY_DIR}")

# troq_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS tsan]): one GoogleTest
# program, its cases registered with CTest when the tests run (not at build time).
# The label tsan also builds and runs the program in the ThreadSanitizer pass of
# scripts/test.sh (target tsan_tests, ctest -L tsan).
include(GoogleTest)
add_custom_target(tsan_tests)
add_custom_target(fuzz_targets)
function(troq_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gtest)
  target_compile_definitions(${name} PRIVATE ${TROQ_TOOL_DEFS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS "${labels}")
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  # The discovery script flattens PROPERTIES into one list, so a second label would
  # arrive as a property name of its own; set the whole label list again once the
  # discovered tests are known (this file runs after the discovery's include file).
  list(LENGTH labels nlabels)
  if(nlabels GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# troq_add_fuzzer(NAME SOURCES a.cpp ... LIBS lib ... [SECONDS n]): a libFuzzer target,
# built only with TROQ_FUZZ=ON (clang), run by CTest for a bounded time (label fuzz).
function(troq_add_fuzzer name)
  if(NOT TROQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(fuzz_targets ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=4096 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
