# The web front end: its packages (npm ci), its build (vite) into
# ${CMAKE_BINARY_DIR}/dist, and its unit tests under the ctest label "ui".
#
# Sets TAVRINE_UI_DIST (the built folder) and TAVRINE_UI_STAMP (a file written after
# each successful build). The built file names carry build tags, so nothing at
# configure time knows them: whatever embeds TAVRINE_UI_DIST depends on the stamp.

find_program(TAVRINE_NPM npm REQUIRED)

set(TAVRINE_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(TAVRINE_UI_DIST "${CMAKE_BINARY_DIR}/dist")
set(TAVRINE_UI_STAMP "${CMAKE_BINARY_DIR}/ui-build.stamp")

# The same stamp as scripts/ui-setup.sh: npm ci only when node_modules is missing
# (the stamp goes with it) or the lock is newer.
set(_ui_modules_stamp "${TAVRINE_UI_DIR}/node_modules/.tavrine-npm-ci.stamp")
add_custom_command(
  OUTPUT "${_ui_modules_stamp}"
  COMMAND "${TAVRINE_NPM}" ci --no-audit --no-fund
  COMMAND "${CMAKE_COMMAND}" -E touch "${_ui_modules_stamp}"
  WORKING_DIRECTORY "${TAVRINE_UI_DIR}"
  DEPENDS "${TAVRINE_UI_DIR}/package-lock.json" "${TAVRINE_UI_DIR}/package.json"
  COMMENT "Installing the web front end's packages"
  VERBATIM)

file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  "${TAVRINE_UI_DIR}/src/*"
  "${TAVRINE_UI_DIR}/public/*")
set(_ui_inputs
  ${_ui_sources}
  "${TAVRINE_UI_DIR}/index.html"
  "${TAVRINE_UI_DIR}/hud.html"
  "${TAVRINE_UI_DIR}/mic.html"
  "${TAVRINE_UI_DIR}/settings.html"
  "${TAVRINE_UI_DIR}/vite.config.js")

# The settings page talks to the backend whose address is the default engine_url;
# a changed address rebuilds the pages.
set(_ui_backend_file "${CMAKE_BINARY_DIR}/ui-backend.txt")
file(CONFIGURE OUTPUT "${_ui_backend_file}" CONTENT "${TAVRINE_ENGINE_URL}")

add_custom_command(
  OUTPUT "${TAVRINE_UI_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env "TAVRINE_DIST_OUT=${TAVRINE_UI_DIST}"
          "VITE_TAVRINE_BACKEND=${TAVRINE_ENGINE_URL}"
          "${TAVRINE_NPM}" run --silent build -- --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${TAVRINE_UI_STAMP}"
  WORKING_DIRECTORY "${TAVRINE_UI_DIR}"
  DEPENDS ${_ui_inputs} "${_ui_modules_stamp}" "${_ui_backend_file}"
  COMMENT "Building the web front end into ${TAVRINE_UI_DIST}"
  VERBATIM)
add_custom_target(tavrine_ui ALL DEPENDS "${TAVRINE_UI_STAMP}")

add_test(NAME ui_unit COMMAND "${TAVRINE_NPM}" test WORKING_DIRECTORY "${TAVRINE_UI_DIR}")
set_tests_properties(ui_unit PROPERTIES LABELS ui ENVIRONMENT "NO_COLOR=1")

# The pages in a real browser: Debian's Chromium, headless, driven by the harness
# in ui/browser over the dist built above. Screenshots go to ui-shots/.
find_program(TAVRINE_NODE node REQUIRED)
file(GLOB _ui_browser_tests CONFIGURE_DEPENDS "${TAVRINE_UI_DIR}/browser/*.browser.mjs")
add_test(NAME ui_browser
         COMMAND "${TAVRINE_NODE}" --test --test-reporter=spec ${_ui_browser_tests}
         WORKING_DIRECTORY "${TAVRINE_UI_DIR}")
set_tests_properties(ui_browser PROPERTIES
  LABELS ui
  TIMEOUT 300
  ENVIRONMENT "NO_COLOR=1;TAVRINE_UI_DIST=${TAVRINE_UI_DIST};TAVRINE_UI_SHOTS=${CMAKE_BINARY_DIR}/ui-shots")
