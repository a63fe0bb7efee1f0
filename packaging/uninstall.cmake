# Removes what `cmake --install` put in place: every file listed in the manifest MANIFEST, then
# each folder of the project's own name (share/doc/tandrel) that this leaves empty. Nothing else
# is touched: shared folders such as bin/ and share/man/man1/ stay.
#
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P packaging/uninstall.cmake

if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no install manifest \"${MANIFEST}\"; run cmake --install first")
endif()

file(STRINGS "${MANIFEST}" installed)
set(ownFolders)
foreach(path IN LISTS installed)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "uninstall: could not remove ${path}")
    endif()
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(folderName "${folder}" NAME)
  if(folderName STREQUAL "tandrel")
    list(APPEND ownFolders "${folder}")
  endif()
endforeach()

list(REMOVE_DUPLICATES ownFolders)
foreach(folder IN LISTS ownFolders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(left)
      message(STATUS "Keeping: ${folder} (not empty)")
    else()
      message(STATUS "Removing: ${folder}")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
