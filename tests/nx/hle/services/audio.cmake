troq_add_test(audio_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_out_test.cpp LIBS troq_all)
pkg_check_modules(TROQ_TEST_OPUS REQUIRED IMPORTED_TARGET opus)
troq_add_test(hwopus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hwopus_test.cpp
  LIBS troq_all PkgConfig::TROQ_TEST_OPUS)
troq_add_test(audio_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_threads_test.cpp
  LIBS troq_all PkgConfig::TROQ_TEST_OPUS LABELS tsan)

# A game made from our own sources that plays sound through audio out and decodes Opus: a
# hand-written code module and the loading fixture's guest executable, packed as an NSO
# with the build id the module names. Its data (a sweep, Opus packets from opusenc and
# opusdec's decoding of them) is made by the test.
set(troq_audio_game_dir ${CMAKE_BINARY_DIR}/audio_game/Game)
set(troq_audio_game_build_id e2e30102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_audio_game_dir}/Game_code.dll ${troq_audio_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_audio_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/audio_game_module.c
          -o ${troq_audio_game_dir}/../audio_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_audio_game_dir}/Game_code.dll ${troq_audio_game_dir}/../audio_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_audio_game_dir}/Game_data/exefs/main --build-id=${troq_audio_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/audio_game_module.c ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_audio_game DEPENDS ${troq_audio_game_dir}/Game_code.dll
  ${troq_audio_game_dir}/Game_data/exefs/main)
add_dependencies(troq_audio_game troq_runtime_guest)

troq_add_test(audio_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_game_test.cpp
  LIBS troq_base)
target_compile_definitions(audio_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_AUDIO_GAME="${troq_audio_game_dir}")
add_dependencies(audio_game_test troq_audio_game TROQRecomp)

# The audio renderer: the graph table against the tests' own model, the update format, the
# mix stage and sinks, the services and the clock's tick.
troq_add_test(audren_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audren_graph_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_update_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_mix_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_effects_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_service_test.cpp
  LIBS troq_all)

# The renderer's signal path built twice more, with other flags than the tree's, playing
# the graph table: the determinism test compares their digests with its own.
set(troq_audren_dsp
  ${CMAKE_SOURCE_DIR}/src/nx/hle/services/audren_update.cpp
  ${CMAKE_SOURCE_DIR}/src/nx/hle/services/audren_voice.cpp
  ${CMAKE_SOURCE_DIR}/src/nx/hle/services/audren_effects.cpp
  ${CMAKE_SOURCE_DIR}/src/nx/hle/services/audren_mix.cpp)
foreach(variant O0 sanitized)
  add_executable(audren_render_${variant} ${CMAKE_CURRENT_LIST_DIR}/audren_render.cpp
    ${troq_audren_dsp})
  target_include_directories(audren_render_${variant} PRIVATE ${CMAKE_SOURCE_DIR}/src
    ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(audren_render_${variant} PRIVATE troq_all)
endforeach()
target_compile_options(audren_render_O0 PRIVATE -O0 -ffp-contract=off)
target_compile_options(audren_render_sanitized PRIVATE -O1 -ffp-contract=off
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(audren_render_sanitized PRIVATE -fsanitize=address,undefined)
target_sources(audren_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audren_determinism_test.cpp)
target_compile_definitions(audren_test PRIVATE
  TROQ_AUDREN_RENDER_O0="$<TARGET_FILE:audren_render_O0>"
  TROQ_AUDREN_RENDER_SANITIZED="$<TARGET_FILE:audren_render_sanitized>")
add_dependencies(audren_test audren_render_O0 audren_render_sanitized)

# A game that plays the renderer's table of graphs through "audren:u" under the audio
# clock; the test builds its data from the same table and checks it against the model.
set(troq_audren_game_dir ${CMAKE_BINARY_DIR}/audren_game/Game)
set(troq_audren_game_build_id e4e50102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_audren_game_dir}/Game_code.dll ${troq_audren_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_audren_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/audren_game_module.c
          -o ${troq_audren_game_dir}/../audren_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_audren_game_dir}/Game_code.dll ${troq_audren_game_dir}/../audren_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_audren_game_dir}/Game_data/exefs/main --build-id=${troq_audren_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/audren_game_module.c ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_audren_game DEPENDS ${troq_audren_game_dir}/Game_code.dll
  ${troq_audren_game_dir}/Game_data/exefs/main)
add_dependencies(troq_audren_game troq_runtime_guest)

troq_add_test(audren_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audren_game_test.cpp
  LIBS troq_base)
target_compile_definitions(audren_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_AUDREN_GAME="${troq_audren_game_dir}")
add_dependencies(audren_game_test troq_audren_game TROQRecomp)
troq_add_test(audren_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audren_threads_test.cpp
  LIBS troq_all LABELS tsan)
