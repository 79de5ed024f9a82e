# Checks (MODE=check) or writes (MODE=write) the parts of the docs that are
# made from the board table: each file DOC.md.PART of PARTS (written by
# boards_write.cmake) stands in DOCS/DOC.md between the lines
#   <!-- made from boards/boards.cmake: PART -->
#   <!-- end: PART -->
#
#   cmake -DMODE=check -DDOCS=docs "-DPARTS=build/boards/docs/hardware.md.boards;..."
#         -P docs.cmake
set(stale "")
foreach(part_file ${PARTS})
  get_filename_component(part_name ${part_file} NAME)
  if(NOT part_name MATCHES "^(.+\\.md)\\.(.+)$")
    message(FATAL_ERROR "docs.cmake: ${part_file} is no DOC.md.PART")
  endif()
  set(doc ${DOCS}/${CMAKE_MATCH_1})
  set(part ${CMAKE_MATCH_2})
  file(READ ${part_file} wanted)
  file(READ ${doc} text)
  set(begin "<!-- made from boards/boards.cmake: ${part} -->\n")
  set(end "<!-- end: ${part} -->\n")
  string(FIND "${text}" "${begin}" at_begin)
  string(FIND "${text}" "${end}" at_end)
  if(at_begin LESS 0 OR at_end LESS at_begin)
    message(FATAL_ERROR "docs.cmake: ${doc} has no lines ${begin} and ${end} around its ${part}")
  endif()
  string(LENGTH "${begin}" begin_length)
  math(EXPR from "${at_begin} + ${begin_length}")
  math(EXPR length "${at_end} - ${from}")
  string(SUBSTRING "${text}" ${from} ${length} held)
  if(held STREQUAL wanted)
    continue()
  endif()
  if(MODE STREQUAL "write")
    string(SUBSTRING "${text}" 0 ${from} head)
    string(SUBSTRING "${text}" ${at_end} -1 tail)
    file(WRITE ${doc} "${head}${wanted}${tail}")
    message(STATUS "${doc}: its ${part} written from the board table")
  else()
    string(APPEND stale "${doc}, its ${part}: it holds\n${held}the board table gives\n${wanted}")
  endif()
endforeach()
if(NOT stale STREQUAL "")
  message(FATAL_ERROR "The docs differ from the board table (boards/boards.cmake); "
                      "`cmake --build build --target board-docs` writes them:\n${stale}")
endif()
