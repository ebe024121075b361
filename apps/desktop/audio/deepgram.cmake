# The speech streaming client: one WebSocket connection per audio source.
add_library(tavelo_deepgram ${CMAKE_CURRENT_LIST_DIR}/deepgram.cpp)
tavelo_target_defaults(tavelo_deepgram)
target_include_directories(tavelo_deepgram PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop)
target_link_libraries(tavelo_deepgram PUBLIC tavelo_audio_error tavelo_runtime tavelo_json
                      PRIVATE tavelo_websocket tavelo_net tavelo_diag fmt::fmt)
