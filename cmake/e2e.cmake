# Whole dictations with the real program, its peers and a window to paste into,
# on the test desktop (Xvfb, session bus, compositor) with a private PulseAudio.
function(_tavrine_e2e_tests)
  add_library(tavrine_e2e_support STATIC tests/integration/desktop_session.cpp
    tests/integration/x11_grab_probe.cpp)
  target_include_directories(tavrine_e2e_support PUBLIC tests/integration)
  target_link_libraries(tavrine_e2e_support PRIVATE tavrine_warnings PkgConfig::X11
    nlohmann_json::nlohmann_json)

  add_executable(test_dictation_e2e tests/integration/dictation_e2e_test.cpp)
  target_include_directories(test_dictation_e2e PRIVATE src tests)
  target_link_libraries(test_dictation_e2e PRIVATE tavrine_core tavrine_engine_peer
    tavrine_realtime_peer tavrine_e2e_support tavrine_warnings GTest::gtest)
  add_dependencies(test_dictation_e2e tavrine paste_target)
  add_test(NAME dictation_e2e
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/desktop.sh"
            bash "${CMAKE_SOURCE_DIR}/tests/harness/pulse.sh" run --
            "$<TARGET_FILE:test_dictation_e2e>" --program "$<TARGET_FILE:tavrine>"
            --target "$<TARGET_FILE:paste_target>")
  set_tests_properties(dictation_e2e PROPERTIES LABELS integration TIMEOUT 300)

  # Many dictations in a row, one desktop per path so that they run side by
  # side: 500 press/release cycles in all, about two minutes each.
  add_executable(test_dictation_stress tests/integration/dictation_stress_test.cpp)
  target_include_directories(test_dictation_stress PRIVATE src tests)
  target_link_libraries(test_dictation_stress PRIVATE tavrine_engine_peer tavrine_realtime_peer
    tavrine_e2e_support tavrine_warnings PkgConfig::X11 PkgConfig::XTST
    nlohmann_json::nlohmann_json GTest::gtest)
  add_dependencies(test_dictation_stress tavrine paste_target)
  foreach(path_cycles IN ITEMS BatchPath:166 LivePath:167 LivePathWithTheServiceAbsent:167)
    string(REPLACE ":" ";" _pc "${path_cycles}")
    list(GET _pc 0 _path)
    list(GET _pc 1 _cycles)
    add_test(NAME dictation_stress_${_path}
      COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/desktop.sh"
              bash "${CMAKE_SOURCE_DIR}/tests/harness/pulse.sh" run --
              "$<TARGET_FILE:test_dictation_stress>" --program "$<TARGET_FILE:tavrine>"
              --target "$<TARGET_FILE:paste_target>"
              --scripts "${CMAKE_SOURCE_DIR}/tests/integration/scripts"
              --cycles ${_cycles} --gtest_filter=Stress.${_path})
    # "stress" as well: scripts/test.sh runs these after the rest, so that three
    # busy programs do not slow the screenshot checks of the other desktops.
    set_tests_properties(dictation_stress_${_path} PROPERTIES LABELS "integration;stress"
                         TIMEOUT 360)
  endforeach()
endfunction()
cmake_language(DEFER CALL _tavrine_e2e_tests)

# The latency harness (run by hand, see its header).
function(_tavrine_latency_bench)
  add_executable(bench_dictation_latency bench/dictation_latency.cpp)
  target_include_directories(bench_dictation_latency PRIVATE src tests)
  target_link_libraries(bench_dictation_latency PRIVATE tavrine_linux tavrine_core
    tavrine_engine_peer tavrine_realtime_peer tavrine_e2e_support tavrine_warnings)
  add_dependencies(bench_dictation_latency tavrine paste_target)
endfunction()
cmake_language(DEFER CALL _tavrine_latency_bench)
