# The live streaming session: the 24 kHz conversion, the session itself, and the
# WebSocket client (Beast with OpenSSL, in websocket.cpp alone: it is slow to
# compile); the realtime service's peer; the unit suite.
find_package(OpenSSL REQUIRED)

set(TAVRINE_STREAMING_SOURCES
  src/pipeline/pcm24k.cpp
  src/pipeline/stream_session.cpp
  src/pipeline/service_message.cpp
  src/platform/websocket.cpp
  src/platform/ws_target.cpp)

# tavrine_core is defined after this file is included, hence the deferred call.
function(_tavrine_streaming_core_libs)
  target_link_libraries(tavrine_core PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endfunction()
cmake_language(DEFER CALL _tavrine_streaming_core_libs)

# The realtime service's peer: a Beast WebSocket server on 127.0.0.1, plain or
# TLS with a CA made at test time.
add_library(tavrine_realtime_peer STATIC tests/peers/realtime_server.cpp)
target_include_directories(tavrine_realtime_peer PUBLIC tests/peers)
target_link_libraries(tavrine_realtime_peer
  PUBLIC Threads::Threads
  PRIVATE tavrine_core tavrine_test_ca Boost::headers OpenSSL::SSL OpenSSL::Crypto
          nlohmann_json::nlohmann_json tavrine_warnings)

set(TAVRINE_STREAMING_TESTS
  tests/unit/fake_shell.cpp
  tests/unit/pcm24k_test.cpp
  tests/unit/stream_fixture.cpp
  tests/unit/stream_session_test.cpp
  tests/unit/stream_live_test.cpp
  tests/unit/ws_target_test.cpp)

set(TAVRINE_STREAMING_BENCH bench/pcm24k_bench.cpp)

# tavrine_unit_test is defined after this file is included, hence the deferred call.
function(_tavrine_streaming_unit_tests)
  tavrine_unit_test(test_streaming ${TAVRINE_STREAMING_TESTS})
  target_link_libraries(test_streaming PRIVATE tavrine_realtime_peer tavrine_engine_peer)
  add_executable(tavrine_streaming_bench ${TAVRINE_STREAMING_BENCH})
  target_link_libraries(tavrine_streaming_bench PRIVATE tavrine_core tavrine_warnings
                        benchmark::benchmark benchmark::benchmark_main)
endfunction()
cmake_language(DEFER CALL _tavrine_streaming_unit_tests)
