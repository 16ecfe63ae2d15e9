# tavrine_library(NAME FOLDER SOURCES ... [PUBLIC libs...] [PRIVATE libs...])
#
# One static library per source folder. Its headers are reached through an
# include root of its own, <build>/include/NAME/FOLDER/, which holds links to
# that folder's headers and nothing else (so platform/ does not show
# platform/linux/). A library sees its own root and the roots of the libraries
# it links, all of them lower: an include that runs the wrong way fails to
# compile instead of passing unnoticed.
function(tavrine_library NAME FOLDER)
  cmake_parse_arguments(PARSE_ARGV 2 _lib "" "" "SOURCES;PUBLIC;PRIVATE")
  set(_root "${CMAKE_BINARY_DIR}/include/${NAME}")
  tavrine_header_root("${_root}" "${FOLDER}" "${CMAKE_CURRENT_SOURCE_DIR}")
  add_library(${NAME} STATIC ${_lib_SOURCES})
  target_include_directories(${NAME} PUBLIC "${_root}")
  target_link_libraries(${NAME} PUBLIC ${_lib_PUBLIC} PRIVATE tavrine_warnings ${_lib_PRIVATE})
  set_property(GLOBAL PROPERTY "TAVRINE_ROOT_OF_${NAME}" "${_root}")
endfunction()

# Links to DIR's own headers (not those of its sub-folders) under ROOT/FOLDER/.
function(tavrine_header_root ROOT FOLDER DIR)
  file(GLOB _headers CONFIGURE_DEPENDS "${DIR}/*.hpp")
  file(REMOVE_RECURSE "${ROOT}")
  file(MAKE_DIRECTORY "${ROOT}/${FOLDER}")
  foreach(_h IN LISTS _headers)
    get_filename_component(_name "${_h}" NAME)
    file(CREATE_LINK "${_h}" "${ROOT}/${FOLDER}/${_name}" SYMBOLIC)
  endforeach()
endfunction()
