# Self-update: the HTTPS client, minisign, the update facility, the background
# loop, and the loopback update server the tests run against.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)

set(TAVRINE_UPDATE_SOURCES
  src/net/http.cpp
  src/update/minisign.cpp
  src/update/updater.cpp
  src/core/autoupdate.cpp)

# What tavrine_core links for them.
add_library(tavrine_update_deps INTERFACE)
target_link_libraries(tavrine_update_deps INTERFACE PkgConfig::CURL PkgConfig::LIBARCHIVE PkgConfig::SODIUM)

set(TAVRINE_UPDATE_TESTS
  tests/unit/fake_shell.cpp
  tests/unit/update_http_test.cpp
  tests/unit/update_minisign_test.cpp
  tests/unit/update_facility_test.cpp
  tests/unit/update_commands_test.cpp
  tests/unit/update_loop_test.cpp)

set(TAVRINE_UPDATE_BENCH bench/update_bench.cpp)

# A CA and a 127.0.0.1 certificate made at test time, for every TLS peer.
add_library(tavrine_test_ca STATIC tests/peers/test_ca.cpp)
target_include_directories(tavrine_test_ca PUBLIC tests/peers)
target_link_libraries(tavrine_test_ca PUBLIC OpenSSL::SSL OpenSSL::Crypto PRIVATE tavrine_warnings)

# The update server peer: HTTPS on 127.0.0.1 with a CA made at test time, and
# signing with the real minisign tool.
add_library(tavrine_update_peer STATIC
  tests/peers/update_server.cpp
  tests/peers/update_signing.cpp
  tests/peers/update_release.cpp)
target_include_directories(tavrine_update_peer PUBLIC tests/peers)
target_link_libraries(tavrine_update_peer
  PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads nlohmann_json::nlohmann_json
  PRIVATE tavrine_test_ca tavrine_warnings)
