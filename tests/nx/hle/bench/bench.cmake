# The supervisor-call benchmark (scripts/bench-svc.sh): a game made from our own sources
# whose code module times the calls from a guest thread, and the host reference program.
# Built only on request (target troq_svc_bench), never by the test pass.
set(troq_bench_dir ${CMAKE_BINARY_DIR}/bench_game/Bench)
set(troq_bench_build_id be4c0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_bench_dir}/Bench_code.dll ${troq_bench_dir}/Bench_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_bench_dir}/Bench_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/bench_module.c -o ${troq_bench_dir}/../bench_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib /out:${troq_bench_dir}/Bench_code.dll
          ${troq_bench_dir}/../bench_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf ${troq_bench_dir}/Bench_data/exefs/main
          --build-id=${troq_bench_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/bench_module.c ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_executable(troq_bench_host EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_host.c)
target_compile_options(troq_bench_host PRIVATE -O2)
add_custom_target(troq_svc_bench DEPENDS ${troq_bench_dir}/Bench_code.dll ${troq_bench_dir}/Bench_data/exefs/main)
add_dependencies(troq_svc_bench troq_runtime_guest troq_bench_host TROQRecomp)
