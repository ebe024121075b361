# The screen capture: the logic (sizes, Base64, the kept list, the periodic task, the horizontal
# Lanczos3 pass, the joining of JPEG strips) builds everywhere; its platform layers (the monitors
# on X11, the encoder on libvips) only with the desktop stack.
find_package(OpenSSL REQUIRED)

add_library(tavelo_audio_screen screen.cpp jpeg_strips.cpp lanczos.cpp)
tavelo_target_defaults(tavelo_audio_screen)
target_include_directories(tavelo_audio_screen PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop)
target_link_libraries(tavelo_audio_screen
  PUBLIC tavelo_audio_error tavelo_runtime tavelo_json tavelo_diag fmt::fmt
  PRIVATE OpenSSL::Crypto)

if(NOT TAVELO_ONLY_CORE)
  pkg_check_modules(TAVELO_SCREEN_X11 REQUIRED IMPORTED_TARGET x11 xrandr xext)
  pkg_check_modules(TAVELO_SCREEN_VIPS REQUIRED IMPORTED_TARGET vips)

  add_library(tavelo_audio_screen_desktop x11_monitors.cpp vips_encoder.cpp)
  tavelo_target_defaults(tavelo_audio_screen_desktop)
  target_link_libraries(tavelo_audio_screen_desktop
    PUBLIC tavelo_audio_screen
    PRIVATE PkgConfig::TAVELO_SCREEN_X11 PkgConfig::TAVELO_SCREEN_VIPS fmt::fmt)
endif()
