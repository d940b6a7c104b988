# The AArch32 decoders against llvm-mc (random words with fixed seeds and boundary
# tables); TROQ_ARM_LONG=1 runs the long campaigns (label long, not part of CI).
foreach(t a32 vector thumb)
  troq_add_test(arm_${t}_decode_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp
    LIBS troq_arm troq_base)
  add_test(NAME arm_${t}_decode_long COMMAND arm_${t}_decode_test)
  set_tests_properties(arm_${t}_decode_long PROPERTIES LABELS long TIMEOUT 3600
    ENVIRONMENT TROQ_ARM_LONG=1)
endforeach()

# The decoders over arbitrary words, in the fuzz pass.
troq_add_fuzzer(arm_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.cpp
  LIBS troq_arm SECONDS 30)

# The decode-speed benchmark (scripts/bench-arm-decode.sh), built only on request.
add_executable(arm_decode_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp)
target_include_directories(arm_decode_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(arm_decode_bench PRIVATE troq_arm troq_a64)
