# The global hotkey: the accelerator grammar and the hotkey commands (core), the
# X11 key grabs (Linux), the unit suite, and the integration test on a real X
# server of the test desktop.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

set(TAVRINE_HOTKEY_CORE_SOURCES
  src/platform/accelerator.cpp
  src/pipeline/hotkey_commands.cpp)

# Into tavrine_linux, linked with TAVRINE_X11_HOTKEY_LIBS.
set(TAVRINE_X11_HOTKEY_SOURCES src/platform/linux/x11_hotkey.cpp)
set(TAVRINE_X11_HOTKEY_LIBS PkgConfig::X11 PkgConfig::GLIB)

set(TAVRINE_HOTKEY_TESTS
  tests/unit/fake_shell.cpp
  tests/unit/hotkey_test.cpp)

# The facility alone, on the X server and keyboard of tests/harness/desktop.sh;
# xdotool presses the keys. A missing display or tool fails the test.
enable_testing()
add_executable(test_hotkey_integration
  tests/integration/hotkey_x11_test.cpp
  src/platform/accelerator.cpp
  ${TAVRINE_X11_HOTKEY_SOURCES})
target_include_directories(test_hotkey_integration PRIVATE src)
target_link_libraries(test_hotkey_integration PRIVATE tavrine_warnings
  ${TAVRINE_X11_HOTKEY_LIBS} Threads::Threads GTest::gtest GTest::gtest_main)
add_test(NAME hotkey_integration
  COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/desktop.sh"
          "$<TARGET_FILE:test_hotkey_integration>")
set_tests_properties(hotkey_integration PROPERTIES LABELS integration TIMEOUT 120)
