# The paste: inject_text in the core; the GTK clipboard and the XTest keyboard in
# tavrine_linux; the unit suite on fakes; the integration test that pastes into a
# real window of the test desktop, on the default layout and on one without "v".
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)

set(TAVRINE_PASTE_SOURCES src/pipeline/paste.cpp)

set(TAVRINE_PASTE_LINUX_SOURCES
  src/platform/linux/gtk_clipboard.cpp
  src/platform/linux/xtest_keyboard.cpp)
set(TAVRINE_PASTE_LINUX_LIBS PkgConfig::GTK3 PkgConfig::X11 PkgConfig::XTST)

# tavrine_linux, tavrine_unit_test and tavrine_core are defined after this file
# is included, hence the deferred call.
function(_tavrine_paste_targets)
  target_sources(tavrine_linux PRIVATE ${TAVRINE_PASTE_LINUX_SOURCES})
  target_link_libraries(tavrine_linux PRIVATE ${TAVRINE_PASTE_LINUX_LIBS})

  tavrine_unit_test(test_paste
    tests/unit/fake_shell.cpp
    tests/unit/fake_input.cpp
    tests/unit/paste_test.cpp)

  # The window that is pasted into: it prints what its text view holds.
  add_executable(paste_target tests/integration/paste_target.cpp)
  target_link_libraries(paste_target PRIVATE tavrine_warnings PkgConfig::GTK3)

  add_executable(test_paste_integration
    tests/integration/paste_x11_test.cpp
    tests/unit/fake_shell.cpp)
  target_include_directories(test_paste_integration PRIVATE tests/unit)
  target_link_libraries(test_paste_integration PRIVATE tavrine_linux tavrine_core
    tavrine_warnings ${TAVRINE_PASTE_LINUX_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_paste_integration PRIVATE
    TAVRINE_PASTE_TARGET="$<TARGET_FILE:paste_target>")
  add_test(NAME paste_integration
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/desktop.sh"
            "$<TARGET_FILE:test_paste_integration>")
  set_tests_properties(paste_integration PROPERTIES LABELS integration TIMEOUT 180)
endfunction()
cmake_language(DEFER CALL _tavrine_paste_targets)
