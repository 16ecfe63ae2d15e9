# The embedded asset table: the asset-gen build tool, its run-time lookup and
# serving rules, and their tests and benchmark.

# Run as a script (cmake -DTAVRINE_BENCH_SCRIPT_OUT=... -P assets.cmake): write
# the benchmark's stand-in for the settings page script, about 250 KB of
# script-like text that brotli shrinks about as much as the real one.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT TAVRINE_BENCH_SCRIPT_OUT)
    message(FATAL_ERROR "TAVRINE_BENCH_SCRIPT_OUT is not set")
  endif()
  set(_words card hotkey sounds update dictionary support language status mic hud
             listening processing record stream session config toggle window focus label
             button version restart vocab entry message token lang busy check render)
  list(LENGTH _words _word_count)
  set(_seed 20240611)
  set(_text "// settings page (benchmark stand-in)\n\"use strict\";\n")
  set(_i 0)
  string(LENGTH "${_text}" _len)
  while(_len LESS 256000)
    set(_picks "")
    foreach(_k RANGE 5)
      math(EXPR _seed "(${_seed} * 1103515245 + 12345) % 2147483648")
      math(EXPR _w "(${_seed} / 65536) % ${_word_count}")
      list(GET _words ${_w} _word)
      list(APPEND _picks ${_word})
    endforeach()
    list(GET _picks 0 _a)
    list(GET _picks 1 _b)
    list(GET _picks 2 _c)
    list(GET _picks 3 _d)
    list(GET _picks 4 _e)
    list(GET _picks 5 _f)
    math(EXPR _n1 "${_seed} % 9973")
    math(EXPR _n2 "(${_seed} / 7) % 100000")
    string(RANDOM LENGTH 12 RANDOM_SEED ${_seed} _token)
    # Message text: what keeps the real script from compressing much better than 4:1.
    string(RANDOM LENGTH 170 ALPHABET "abcdefghijklmnopqrstuvwxyz     ,." _note)
    string(APPEND _text
      "function setup_${_a}_${_b}_${_i}(root, opts) {\n"
      "  const note = \"${_note}\";\n"
      "  const el = root.querySelector(\"#${_c}-${_d}\");\n"
      "  if (!el) return null;\n"
      "  el.addEventListener(\"click\", async () => {\n"
      "    try {\n"
      "      const r = await invoke(\"${_e}_${_f}\", { ${_b}: opts.${_c} ?? ${_n1}, key: \"${_token}\" });\n"
      "      el.textContent = translate(\"${_a}.${_e}\") + \" \" + String(r ?? \"\");\n"
      "    } catch (e) {\n"
      "      console.error(\"[${_a}] ${_e} failed:\", e);\n"
      "      set_busy(el, false);\n"
      "    }\n"
      "  });\n"
      "  return { id: ${_n2}, name: \"${_a} ${_d}\", weight: ${_n1}.${_i} };\n"
      "}\n")
    math(EXPR _i "${_i} + 1")
    string(LENGTH "${_text}" _len)
  endwhile()
  file(WRITE "${TAVRINE_BENCH_SCRIPT_OUT}" "${_text}")
  return()
endif()

set(_tavrine_assets_cmake "${CMAKE_CURRENT_LIST_FILE}")

# The generator's logic as a library, so that the unit tests can reach it too.
add_library(asset_gen_core STATIC tools/asset-gen/generate.cpp src/base/siphash.cpp)
target_include_directories(asset_gen_core PUBLIC src tools/asset-gen)
target_link_libraries(asset_gen_core PRIVATE tavrine_warnings PkgConfig::BROTLIENC
                      PkgConfig::SODIUM)

add_executable(asset-gen tools/asset-gen/main.cpp)
target_link_libraries(asset-gen PRIVATE asset_gen_core tavrine_warnings)

# Runs asset-gen on DIR, producing OUT_CPP that defines tavrine::SYMBOL().
# FILES lists DIR's files where the build makes them, so that a configure-time
# glob would not see them; otherwise DIR is globbed.
function(tavrine_embed_assets DIR OUT_CPP SYMBOL)
  cmake_parse_arguments(PARSE_ARGV 3 _embed "" "" "FILES")
  if(_embed_FILES)
    set(_files ${_embed_FILES})
  else()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${DIR}/*")
  endif()
  add_custom_command(
    OUTPUT "${OUT_CPP}"
    COMMAND asset-gen "${DIR}" "${OUT_CPP}" "${SYMBOL}"
    DEPENDS asset-gen ${_files}
    COMMENT "Embedding ${DIR}"
    VERBATIM)
endfunction()

set(TAVRINE_ASSET_SOURCES
  src/context/asset_table.cpp
  src/context/page_serving.cpp
  src/base/siphash.cpp)

tavrine_embed_assets("${CMAKE_SOURCE_DIR}/tests/unit/fixtures/assets"
                     "${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp" fixture_assets)

set(TAVRINE_ASSET_TESTS
  tests/unit/asset_table_test.cpp
  tests/unit/page_serving_test.cpp
  tests/unit/siphash_test.cpp
  "${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp")

# The asset tests also check the generator's pieces (stored streams over
# 16 MiB, the perfect hash for many sizes) directly. test_assets is defined
# after this file is included, hence the deferred call.
function(_tavrine_link_asset_gen_into_tests)
  if(TARGET test_assets)
    target_link_libraries(test_assets PRIVATE asset_gen_core PkgConfig::BROTLIENC)
  endif()
endfunction()
cmake_language(DEFER CALL _tavrine_link_asset_gen_into_tests)

# The benchmark's front end: a generated 250 KB script and a page.
set(_bench_dir "${CMAKE_BINARY_DIR}/bench-assets")
set(_bench_script "${_bench_dir}/assets/settings-bench.js")
file(CONFIGURE OUTPUT "${_bench_dir}/index.html" CONTENT "<!doctype html><title>bench</title>\n")
add_custom_command(
  OUTPUT "${_bench_script}"
  COMMAND "${CMAKE_COMMAND}" "-DTAVRINE_BENCH_SCRIPT_OUT=${_bench_script}"
          -P "${_tavrine_assets_cmake}"
  DEPENDS "${_tavrine_assets_cmake}"
  COMMENT "Writing the benchmark script"
  VERBATIM)
tavrine_embed_assets("${_bench_dir}" "${CMAKE_BINARY_DIR}/generated/bench_assets.cpp"
                     bench_assets FILES "${_bench_dir}/index.html" "${_bench_script}")

set(TAVRINE_ASSET_BENCH bench/asset_bench.cpp "${CMAKE_BINARY_DIR}/generated/bench_assets.cpp")
