# The linker's libFuzzer target, seeded with objects that llvm-mc and clang build from
# the sources in link/seeds and link/ (each seed: an export-choice byte, then objects
# joined by "@OBJ@").
troq_add_fuzzer(link_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_fuzz.cpp
  LIBS troq_recomp troq_base SECONDS 60)
if(TROQ_FUZZ)
  set(seed_src ${CMAKE_CURRENT_LIST_DIR}/link)
  set(seed_out ${CMAKE_CURRENT_BINARY_DIR}/link_fuzz_seeds)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/link_fuzz_corpus)
  file(MAKE_DIRECTORY ${seed_out})
  file(WRITE ${seed_out}/sep "@OBJ@")
  file(WRITE ${seed_out}/mode1 "1")
  file(WRITE ${seed_out}/mode3 "3")
  foreach(s base relocs targets comdat)
    execute_process(COMMAND ${TROQ_LLVM_MC} -triple x86_64-pc-windows-msvc -filetype=obj
      ${seed_src}/seeds/${s}.s -o ${seed_out}/${s} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(s app_a app_b)
    execute_process(COMMAND ${TROQ_CLANG} -x c++ --target=x86_64-pc-windows-msvc -O1
      -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe -fno-exceptions
      -fno-rtti -funwind-tables -c ${seed_src}/${s}.cpp -o ${seed_out}/${s}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  execute_process(COMMAND ${TROQ_LLC} -mtriple=x86_64-pc-windows-msvc -filetype=obj
    ${seed_src}/answer.ll -o ${seed_out}/answer COMMAND_ERROR_IS_FATAL ANY)
  set(groups "mode1 base" "mode1 relocs sep targets" "mode1 comdat sep comdat sep base"
    "mode3 app_a sep app_b sep answer sep base")
  set(i 0)
  foreach(g ${groups})
    separate_arguments(parts UNIX_COMMAND "${g}")
    list(TRANSFORM parts PREPEND ${seed_out}/)
    execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${parts}
      OUTPUT_FILE ${corpus}/seed${i} COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR i "${i} + 1")
  endforeach()
endif()
