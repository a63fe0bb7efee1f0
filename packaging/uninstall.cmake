# Removes what `cmake --install` put in place: every file listed in MANIFEST (the list the
# install wrote in the build folder), then each folder of the project's own name
# (share/doc/tandrel) that this leaves empty, and then the list itself. Nothing else is
# touched: shared folders such as bin/ and share/man/man1/ stay. Says so when none of the
# files listed is there any more, so nothing was removed.
#
#   cmake -DMANIFEST=BUILD/tandrel_installed_files.txt -P packaging/uninstall.cmake

if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: nothing to remove: no list of installed files \"${MANIFEST}\" "
                      "(nothing was installed from this build, or it was removed already)")
endif()

file(STRINGS "${MANIFEST}" installed)
set(ownFolders)
set(removed 0)
foreach(path IN LISTS installed)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "uninstall: could not remove ${path}")
    endif()
    math(EXPR removed "${removed} + 1")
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

file(REMOVE "${MANIFEST}")
list(LENGTH installed listed)
if(removed EQUAL 0)
  message(WARNING "uninstall: removed nothing: none of the ${listed} files listed in "
                  "${MANIFEST} was there any more")
else()
  message(STATUS "uninstall: removed ${removed} of the ${listed} files listed")
endif()
