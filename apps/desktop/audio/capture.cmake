# The microphone and system-audio captures with their sample ring. The capture logic is written
# against two narrow layers (audio_input.hpp, system_audio_stream.hpp) and builds everywhere; the
# ALSA and PulseAudio layers and the factory that puts the captures on them need the desktop stack.

add_library(tavelo_audio_capture
  ${CMAKE_CURRENT_LIST_DIR}/sample_ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mic_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sck_capture.cpp)
tavelo_target_defaults(tavelo_audio_capture)
target_include_directories(tavelo_audio_capture PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop)
target_link_libraries(tavelo_audio_capture PUBLIC tavelo_audio_error tavelo_diag fmt::fmt Threads::Threads)

if(NOT TAVELO_ONLY_CORE)
  pkg_check_modules(TAVELO_ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(TAVELO_PULSE REQUIRED IMPORTED_TARGET libpulse)
  add_library(tavelo_audio_platform
    ${CMAKE_CURRENT_LIST_DIR}/alsa_input.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_captures.cpp)
  tavelo_target_defaults(tavelo_audio_platform)
  target_link_libraries(tavelo_audio_platform
    PUBLIC tavelo_audio_capture
    PRIVATE PkgConfig::TAVELO_ALSA PkgConfig::TAVELO_PULSE)
endif()
