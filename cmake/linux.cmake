# The Linux implementations: the GTK 3 / WebKitGTK 4.1 application shell with its
# page bridge, tray and opener; the shell's unit tests; and its integration test
# on the test desktop of tests/harness.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)

# The shell's plain logic (event bus, page protocol, the tray image as a panel
# shows it): no toolkit, unit-tested.
add_library(tavrine_shell_logic STATIC
  src/platform/linux/event_bus.cpp
  src/platform/linux/page_protocol.cpp
  src/platform/linux/panel_icon.cpp)
target_include_directories(tavrine_shell_logic PUBLIC src)
target_link_libraries(tavrine_shell_logic
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE tavrine_warnings)

add_library(tavrine_linux STATIC
  src/platform/linux/bridge.cpp
  src/platform/linux/gtk_shell.cpp
  src/platform/linux/main_thread.cpp
  src/platform/linux/opener_linux.cpp
  src/platform/linux/scheme.cpp
  src/platform/linux/tray.cpp
  src/platform/linux/windows.cpp)
target_link_libraries(tavrine_linux
  PUBLIC tavrine_core tavrine_shell_logic
  PRIVATE tavrine_warnings PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR
          PkgConfig::XEXT)

# The other Linux facilities (hotkey, capture, sounds) are listed by files
# included after this one, hence the deferred call.
function(_tavrine_linux_facilities)
  target_sources(tavrine_linux PRIVATE ${TAVRINE_X11_HOTKEY_SOURCES} ${TAVRINE_PULSE_SOURCES})
  target_link_libraries(tavrine_linux PRIVATE ${TAVRINE_X11_HOTKEY_LIBS} ${TAVRINE_PULSE_LIBS})
endfunction()
cmake_language(DEFER CALL _tavrine_linux_facilities)

# --- tests ----------------------------------------------------------------------
set(TAVRINE_SHELL_TESTS
  tests/unit/event_bus_test.cpp
  tests/unit/page_protocol_test.cpp
  tests/unit/panel_icon_test.cpp)

# tavrine_unit_test is defined after this file is included, hence the deferred call.
function(_tavrine_shell_unit_tests)
  tavrine_unit_test(test_shell_logic ${TAVRINE_SHELL_TESTS})
  target_link_libraries(test_shell_logic PRIVATE tavrine_shell_logic)
endfunction()
cmake_language(DEFER CALL _tavrine_shell_unit_tests)

# A small program on the real shell with pages of its own, until the program
# itself drives the integration test.
set(TAVRINE_PROBE_PAGES "${CMAKE_SOURCE_DIR}/tests/integration/pages" CACHE PATH
    "Pages the shell probe embeds (the integration test needs the default ones)")
tavrine_embed_assets("${TAVRINE_PROBE_PAGES}" "${CMAKE_BINARY_DIR}/generated/probe_assets.cpp"
                     probe_assets)
add_executable(shell_probe
  tests/integration/shell_probe.cpp
  "${CMAKE_BINARY_DIR}/generated/probe_assets.cpp")
target_link_libraries(shell_probe PRIVATE tavrine_linux tavrine_core tavrine_warnings)

# The integration test on the test desktop. "probe" mode runs the probe with
# every check; "app" mode runs the program itself with the checks any program
# on the shell must pass.
function(tavrine_shell_integration_test NAME PROGRAM MODE)
  add_test(NAME ${NAME}
    COMMAND bash "${CMAKE_SOURCE_DIR}/tests/harness/desktop.sh"
            python3 "${CMAKE_SOURCE_DIR}/tests/integration/shell_test.py"
            --program "${PROGRAM}" --mode ${MODE}
            --out "${CMAKE_BINARY_DIR}/test-output/${NAME}")
  set_tests_properties(${NAME} PROPERTIES LABELS integration TIMEOUT 240)
endfunction()

tavrine_shell_integration_test(shell_integration "$<TARGET_FILE:shell_probe>" probe)

# The program's target is defined after this file is included.
function(_tavrine_shell_app_test)
  if(TARGET tavrine)
    tavrine_shell_integration_test(shell_integration_app "$<TARGET_FILE:tavrine>" app)
  endif()
endfunction()
cmake_language(DEFER CALL _tavrine_shell_app_test)

# The yardstick of bench/shell_cost.sh: the least GTK 3 + WebKitGTK program that
# shows the HUD's and the button's bars. Not part of the program.
add_executable(least_webview bench/least_webview.cpp)
target_link_libraries(least_webview PRIVATE tavrine_warnings PkgConfig::GTK3 PkgConfig::WEBKITGTK)
