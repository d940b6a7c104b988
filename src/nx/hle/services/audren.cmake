# The audio renderer ("audren:u"): update format, state and voices, effects, mix stage and
# sinks, its services. Compiled without floating-point contraction so every build renders
# the same samples from the same updates.
set(troq_audren_sources
  ${CMAKE_CURRENT_LIST_DIR}/audren_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_effects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audren_mix.cpp)
set_source_files_properties(${troq_audren_sources} PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
target_sources(troq_services PRIVATE ${troq_audren_sources}
  ${CMAKE_CURRENT_LIST_DIR}/audren_service.cpp)
