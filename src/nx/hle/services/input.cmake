# The input service: its commands, the game's input shared memory and the per-turn update,
# six-axis fusion and touch sampling.
target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_shm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_motion.cpp)
