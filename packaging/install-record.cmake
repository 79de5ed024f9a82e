# Part of `cmake --install`: the record of what the install put below the
# prefix, commands_host_record (relative to it), for tools/uninstall.sh. One
# path a line, without DESTDIR: the files, then the folders that this install
# or an earlier one made, each with a "/" at its end, deepest first.
#
# Step folders (before anything is installed): notes which of the folders
# commands_host_record_folders, and of their parents up to the prefix, are
# missing. Step write (after the rest): writes the record, kept from an
# earlier install merged in, and adds it to the build's install_manifest.txt.
set(destdir "$ENV{DESTDIR}")

if(commands_host_record_step STREQUAL folders)
  set(commands_host_made)
  foreach(folder ${commands_host_record_folders})
    while(NOT folder STREQUAL "" AND NOT folder STREQUAL ".")
      if(NOT EXISTS "${destdir}${CMAKE_INSTALL_PREFIX}/${folder}")
        list(APPEND commands_host_made "${CMAKE_INSTALL_PREFIX}/${folder}/")
      endif()
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  return()
endif()

set(record "${CMAKE_INSTALL_PREFIX}/${commands_host_record}")
set(files "${record}")
string(LENGTH "${destdir}" destdir_length)
foreach(file ${CMAKE_INSTALL_MANIFEST_FILES})
  string(SUBSTRING "${file}" 0 ${destdir_length} head)
  if(head STREQUAL destdir)
    string(SUBSTRING "${file}" ${destdir_length} -1 file)
  endif()
  list(APPEND files "${file}")
endforeach()
set(folders ${commands_host_made})
if(EXISTS "${destdir}${record}")
  file(STRINGS "${destdir}${record}" earlier)
  foreach(line ${earlier})
    if(line MATCHES "/$")
      list(APPEND folders "${line}")
    else()
      list(APPEND files "${line}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES files)
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
list(JOIN files "\n" text)
if(folders)
  list(JOIN folders "\n" more)
  string(APPEND text "\n${more}")
endif()
message(STATUS "Recording: ${destdir}${record}")
file(WRITE "${destdir}${record}" "${text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destdir}${record}")
