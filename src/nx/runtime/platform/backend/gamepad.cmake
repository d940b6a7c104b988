# The gamepads: devices, player slots, buttons, sticks, motion, rumble and their settings.
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gamepad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gamepad_settings.cpp)
