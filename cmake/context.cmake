# The application description and the page permissions.
set(TAVRINE_CONTEXT_SOURCES
  src/context/app_description.cpp
  src/context/context_thread.cpp
  src/context/permissions.cpp
  src/context/window_icon.cpp
  src/update/semver.cpp
  src/net/url.cpp)

set(TAVRINE_CONTEXT_TESTS
  tests/unit/app_description_test.cpp
  tests/unit/permissions_test.cpp
  tests/unit/semver_test.cpp
  tests/unit/url_test.cpp)
