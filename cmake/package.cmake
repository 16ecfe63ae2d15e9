# The install tree and the release package the updater installs:
#   bin/tavrine, share/tavrine/sounds/..., share/tavrine/VERSION
# `cmake --install` lays it out; `cpack` packs it as tavrine-<version>-linux-x86_64.tar.gz
# with the tree at the archive's root (no top-level folder), as the updater expects,
# and writes the program's debug information beside it as tavrine-<version>-linux-x86_64.debug.
if(TARGET tavrine)
  install(TARGETS tavrine RUNTIME DESTINATION bin)
endif()
if(EXISTS "${CMAKE_SOURCE_DIR}/sounds")
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/sounds/" DESTINATION share/tavrine/sounds)
endif()

# The updater compares this with the version the manifest announced.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/package/VERSION" CONTENT "${PROJECT_VERSION}\n")
install(FILES "${CMAKE_BINARY_DIR}/package/VERSION" DESTINATION share/tavrine)

set(CPACK_PACKAGE_NAME tavrine)
set(CPACK_PACKAGE_VENDOR "Tavrine")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "tavrine-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_GENERATOR "TGZ" CACHE STRING "Package kinds: TGZ, TXZ or both")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# The archive's program is stripped; its debug information is a file of its
# own beside the archive, <package file name>.debug.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/split_debug.cmake")
set(CPACK_TAVRINE_OBJCOPY "${CMAKE_OBJCOPY}")
include(CPack)
