# The dictation area: the flow, the capture watchdog, the finish step and the
# final-text request (sources into tavrine_core through TAVRINE_DICTATION_SOURCES),
# the engine backend peer the tests run against, and the unit suite.
set(TAVRINE_DICTATION_SOURCES
  src/pipeline/watchdog.cpp
  src/pipeline/finish.cpp
  src/pipeline/finalize_stream.cpp
  src/pipeline/engine_answers.cpp)

# The engine backend peer: cpp-httplib on 127.0.0.1, plain or TLS with a CA made
# at test time, every path scripted by the test.
add_library(tavrine_engine_peer STATIC tests/peers/engine_server.cpp)
target_include_directories(tavrine_engine_peer PUBLIC tests/peers)
target_link_libraries(tavrine_engine_peer
  PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE tavrine_test_ca tavrine_warnings)

set(TAVRINE_DICTATION_TESTS
  tests/unit/fake_shell.cpp
  tests/unit/fake_audio.cpp
  tests/unit/fake_sound_player.cpp
  tests/unit/fake_input.cpp
  tests/unit/dictation_fixture.cpp
  tests/unit/async_queue_test.cpp
  tests/unit/dictation_flow_test.cpp
  tests/unit/dictation_watchdog_test.cpp
  tests/unit/finish_test.cpp
  tests/unit/finish_live_test.cpp
  tests/unit/finalize_stream_test.cpp
  tests/unit/dictation_commands_test.cpp
  tests/unit/dictation_live_test.cpp)

# tavrine_unit_test is defined after this file is included, hence the deferred call.
function(_tavrine_dictation_unit_tests)
  tavrine_unit_test(test_dictation ${TAVRINE_DICTATION_TESTS})
  target_link_libraries(test_dictation PRIVATE tavrine_engine_peer tavrine_realtime_peer)
endfunction()
cmake_language(DEFER CALL _tavrine_dictation_unit_tests)
