# Run by cpack on the staged install tree, before it is packed: the program's
# debug information goes to <package file name>.debug beside the archive, and
# the program in the archive keeps only a link to that file (its name and
# checksum), as distributions ship debug symbols. Every update downloads the
# archive; nobody needs the debug information to run the program.
set(_program "${CPACK_TEMPORARY_DIRECTORY}/bin/tavrine")
set(_debug "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.debug")
if(NOT EXISTS "${_program}")
  message(FATAL_ERROR "no bin/tavrine in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
function(_tavrine_objcopy)
  execute_process(COMMAND "${CPACK_TAVRINE_OBJCOPY}" ${ARGN}
                  RESULT_VARIABLE _failed ERROR_VARIABLE _err)
  if(_failed)
    message(FATAL_ERROR "objcopy ${ARGN}: ${_err}")
  endif()
endfunction()
_tavrine_objcopy(--only-keep-debug --compress-debug-sections=zlib "${_program}" "${_debug}")
file(CHMOD "${_debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The link is made from inside the folder of the debug file, so that it names
# the file alone, as the debugger looks for it beside the program.
get_filename_component(_debug_dir "${_debug}" DIRECTORY)
get_filename_component(_debug_name "${_debug}" NAME)
execute_process(COMMAND "${CPACK_TAVRINE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${_debug_name}"
                        "${_program}"
                WORKING_DIRECTORY "${_debug_dir}" RESULT_VARIABLE _failed ERROR_VARIABLE _err)
if(_failed)
  message(FATAL_ERROR "objcopy --strip-all: ${_err}")
endif()
message(STATUS "debug information: ${_debug}")
