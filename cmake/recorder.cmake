# The recorder, the audio maths, the page-side recording commands and the cue sounds.
set(TAVRINE_PIPELINE_SOURCES
  src/pipeline/audio_math.cpp
  src/pipeline/capture_stats.cpp
  src/pipeline/cue_sounds.cpp
  src/pipeline/recorder.cpp
  src/pipeline/recording_commands.cpp
  src/pipeline/recording_json.cpp)

# The Linux capture and playback; they go into tavrine_linux with TAVRINE_PULSE_LIBS.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CANBERRA REQUIRED IMPORTED_TARGET libcanberra)
set(TAVRINE_PULSE_SOURCES
  src/platform/linux/pulse_audio.cpp
  src/platform/linux/canberra_sounds.cpp)
set(TAVRINE_PULSE_LIBS PkgConfig::PULSE PkgConfig::CANBERRA)

set(TAVRINE_RECORDER_TESTS
  tests/unit/fake_shell.cpp
  tests/unit/fake_audio.cpp
  tests/unit/fake_sound_player.cpp
  tests/unit/channel_test.cpp
  tests/unit/audio_math_test.cpp
  tests/unit/recorder_test.cpp
  tests/unit/recording_commands_test.cpp
  tests/unit/cue_sounds_test.cpp)

set(TAVRINE_RECORDER_BENCH bench/recorder_bench.cpp)

# The cue files, copied beside the executable.
set(TAVRINE_SOUND_FILES sounds/hold.wav sounds/tap.wav sounds/release.wav)
set(_tavrine_sound_outputs "")
foreach(f IN LISTS TAVRINE_SOUND_FILES)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/${f}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/${f}" "${CMAKE_BINARY_DIR}/${f}"
    DEPENDS "${CMAKE_SOURCE_DIR}/${f}")
  list(APPEND _tavrine_sound_outputs "${CMAKE_BINARY_DIR}/${f}")
endforeach()
add_custom_target(tavrine_sounds ALL DEPENDS ${_tavrine_sound_outputs})

# Capture and cue playback against a private PulseAudio server.
enable_testing()
add_executable(test_recorder_integration
  tests/integration/recorder_integration_test.cpp
  ${TAVRINE_PULSE_SOURCES})
target_include_directories(test_recorder_integration PRIVATE tests/unit)
target_link_libraries(test_recorder_integration PRIVATE tavrine_core tavrine_warnings
  ${TAVRINE_PULSE_LIBS} PkgConfig::SODIUM GTest::gtest GTest::gtest_main)
target_compile_definitions(test_recorder_integration PRIVATE
  TAVRINE_SOUNDS_DIR="${CMAKE_BINARY_DIR}/sounds"
  TAVRINE_PULSE_HARNESS="${CMAKE_SOURCE_DIR}/tests/harness/pulse.sh")
add_dependencies(test_recorder_integration tavrine_sounds)
add_test(NAME recorder_integration
  COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/pulse.sh" run --
          "$<TARGET_FILE:test_recorder_integration>")
set_tests_properties(recorder_integration PROPERTIES LABELS integration TIMEOUT 300)
