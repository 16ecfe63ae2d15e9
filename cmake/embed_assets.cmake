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
