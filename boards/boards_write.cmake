# Writes what is made of the board table (boards.cmake) into BUILD/boards/:
# board_table.h, boards.sh and the docs' parts (docs/), and defines the
# target board-docs that puts those parts into docs/. Included at the end of
# boards.cmake; each file is rewritten only when its text changes.
set(BOARD_TABLE_DIR ${PROJECT_BINARY_DIR}/boards)

# board_pin(PIN PORT BIT): the port letter and the bit of PIN (PD2: D, 2).
function(board_pin pin port_var bit_var)
  if(NOT pin MATCHES "^P([A-L])([0-7])$")
    message(FATAL_ERROR "boards.cmake: ${pin} is no pin of a port (PD2)")
  endif()
  set(${port_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${bit_var} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

# board_write(FILE TEXT): TEXT into FILE, unless it holds it already.
function(board_write file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

set(made "Made by CMake from boards/boards.cmake: change that file, not this one.")

# The firmware's block of each chip: the pins and the clock of its first
# board, which every other board of the chip must share (one image a chip).
set(header "// ${made}\n#pragma once\n\n")
string(APPEND header
  "// The firmware's facts of the chip it is built for (firmware/boards.h):\n"
  "// BOARD_TABLE_<FACT>. The host's compiler (the tests) gets the first chip's.\n")
set(keyword "#if")
set(host " || !defined(__AVR__)")
foreach(mcu ${BOARD_CHIPS})
  set(first "")
  set(users "")
  foreach(name ${BOARDS})
    if(NOT BOARD_${name}_CHIP STREQUAL mcu)
      continue()
    endif()
    list(APPEND users ${name})
    if(first STREQUAL "")
      set(first ${name})
    endif()
    foreach(key CLOCK STEP DIR ENABLE)
      if(NOT "${BOARD_${name}_${key}}" STREQUAL "${BOARD_${first}_${key}}")
        message(FATAL_ERROR "boards.cmake: ${name} and ${first} differ in ${key} but share the "
                            "firmware image of the ${mcu}")
      endif()
    endforeach()
  endforeach()
  if(first STREQUAL "")
    continue()
  endif()
  list(JOIN users ", " users)
  string(APPEND header "${keyword} defined(${CHIP_${mcu}_MACRO})${host}\n"
    "// ${mcu}: ${CHIP_${mcu}_IMAGE}.hex, for ${users} (the pins of ${first})\n"
    "#define BOARD_TABLE_F_CPU ${BOARD_${first}_CLOCK}UL\n"
    "#define BOARD_TABLE_MAX_F_CPU ${CHIP_${mcu}_TOP_CLOCK}UL\n")
  foreach(vector RX STEP KEEPOUT)
    list(GET CHIP_${mcu}_${vector}_VECTOR 0 vector_name)
    string(APPEND header "#define BOARD_TABLE_${vector}_VECTOR ${vector_name}\n")
  endforeach()
  set(pins ${CHIP_${mcu}_FREE_PINS})
  while(pins)
    list(POP_FRONT pins letter mask)
    string(APPEND header "#define BOARD_TABLE_PINS_${letter} ${mask}\n")
  endwhile()
  foreach(key STEP DIR ENABLE)
    list(GET BOARD_${first}_${key} 1 pin)
    board_pin(${pin} port bit)
    string(APPEND header "#define BOARD_TABLE_${key}_PORT ${port}\n"
                         "#define BOARD_TABLE_${key}_BIT ${bit}\n")
  endforeach()
  set(keyword "#elif")
  set(host "")
endforeach()
string(APPEND header "#else\n"
  "#error \"the firmware has no board for this chip: the boards are in boards/boards.cmake\"\n"
  "#endif\n\n")

# avr-board's rows (BoardModel, sim/avr/board_models.hpp): the boards that
# it emulates as themselves.
string(APPEND header "// avr-board's boards (BoardModel in sim/avr/board_models.hpp).\n"
                     "#define BOARD_TABLE_EMULATED")
foreach(name ${BOARDS})
  set(emulated ${BOARD_${name}_EMULATED})
  if(NOT emulated IN_LIST BOARDS OR NOT BOARD_${emulated}_EMULATED STREQUAL emulated)
    message(FATAL_ERROR "boards.cmake: ${name} is emulated as ${emulated}, which is no board "
                        "emulated as itself")
  endif()
  if(NOT emulated STREQUAL name)
    continue()
  endif()
  set(mcu ${BOARD_${name}_CHIP})
  set(boot ${BOARD_${name}_BOOT_LOADER})
  set(ports "")
  set(pins ${CHIP_${mcu}_FREE_PINS})
  while(pins)
    list(POP_FRONT pins letter mask)
    string(APPEND ports ${letter})
  endwhile()
  if(BOOT_${boot}_DOUBLE_SPEED)
    set(double_speed true)
  else()
    set(double_speed false)
  endif()
  set(row "{\"${name}\", \"${BOARD_${name}_TITLE}\", \"${mcu}\", ${BOARD_${name}_CLOCK}, ")
  string(APPEND row "${BOOT_${boot}_SECTION}, ${CHIP_${mcu}_FLASH_END}, ${BOOT_${boot}_BAUD}, "
                    "${BOOT_${boot}_UBRR}, ${double_speed}")
  foreach(key STEP DIR ENABLE)
    list(GET BOARD_${name}_${key} 1 pin)
    board_pin(${pin} port bit)
    string(APPEND row ", {'${port}', ${bit}}")
  endforeach()
  list(GET CHIP_${mcu}_STEP_VECTOR 1 step_vector)
  list(GET CHIP_${mcu}_KEEPOUT_VECTOR 1 keepout_vector)
  list(GET CHIP_${mcu}_RX_VECTOR 1 rx_vector)
  string(APPEND row ", \"${ports}\", ${CHIP_${mcu}_LEVEL_INTERRUPTS}, "
                    "${CHIP_${mcu}_VECTOR_COUNT}, ${step_vector}, ${keepout_vector}, "
                    "${rx_vector}},")
  string(APPEND header " \\\n    ${row}")
endforeach()
string(APPEND header "\n")
board_write(${BOARD_TABLE_DIR}/board_table.h "${header}")

# For the scripts: the boards, their images, how avrdude speaks to their boot
# loaders, their ports (program: the one the build is configured for) and what
# the demo emulates for them; board_NAME_FACT, with - in NAME as _.
set(shell "# ${made}\n# For tools/flash.sh and tools/demo-uno.sh: source it.\n")
string(REPLACE ";" " " names "${BOARDS}")
string(APPEND shell "boards='${names}'\n")
foreach(name ${BOARDS})
  string(REPLACE "-" "_" var "board_${name}")
  set(mcu ${BOARD_${name}_CHIP})
  set(boot ${BOARD_${name}_BOOT_LOADER})
  string(REPLACE ";" " " flags "${BOARD_${name}_AVRDUDE_FLAGS}")
  foreach(fact "title=${BOARD_${name}_TITLE}" "image=${CHIP_${mcu}_IMAGE}.hex" "part=${mcu}"
          "programmer=${BOARD_${name}_PROGRAMMER}" "baud=${BOOT_${boot}_BAUD}"
          "flags=${flags}" "port=${BOARD_${name}_PORT}" "emulated=${BOARD_${name}_EMULATED}"
          "boot=${boot}.hex" "boot_wait=${BOOT_${boot}_WAIT}")
    if(fact MATCHES "'")
      message(FATAL_ERROR "boards.cmake: a quote in ${name}'s ${fact}")
    endif()
    string(REGEX REPLACE "^([a-z_]+)=(.*)$" "${var}_\\1='\\2'" line "${fact}")
    string(APPEND shell "${line}\n")
  endforeach()
endforeach()
string(APPEND shell [=[
# board_fact BOARD FACT: FACT of BOARD, empty for a board not in the table.
board_fact() {
  local name="board_${1//-/_}_$2"
  printf '%s' "${!name-}"
}
]=])
board_write(${BOARD_TABLE_DIR}/boards.sh "${shell}")

# The docs' parts: hardware.md's table of the boards and its avrdude lines,
# firmware.md's table of the boot loaders.
set(table "| Board | USB chip (Linux driver) | Port | Pins to wire: STEP, DIR, ENABLE of the driver | Boot loader | Flash |\n| --- | --- | --- | --- | --- | --- |\n")
set(lines "```sh\n")
list(GET BOARDS 0 default_board)
foreach(name ${BOARDS})
  set(mcu ${BOARD_${name}_CHIP})
  set(boot ${BOARD_${name}_BOOT_LOADER})
  set(port "${BOARD_${name}_PORT}")
  set(note " (1)")
  if(port STREQUAL "program")
    set(port ${COMMANDS_HOST_DEFAULT_PORT})
    set(note "")
  endif()
  set(wiring "${BOARD_${name}_SHIELD}, X axis:")
  foreach(key STEP DIR ENABLE)
    list(GET BOARD_${name}_${key} 0 arduino)
    list(GET BOARD_${name}_${key} 1 pin)
    string(APPEND wiring " ${key} ${arduino} (${pin}),")
  endforeach()
  string(REGEX REPLACE ",$" "" wiring "${wiring}")
  set(flash "`make flash BOARD=${name}`")
  if(name STREQUAL default_board)
    set(flash "`make flash`")
  endif()
  string(APPEND table "| ${BOARD_${name}_DOC_TITLE} | ${BOARD_${name}_USB_CHIP} | `${port}`${note} "
                      "| ${wiring} | ${BOOT_${boot}_TITLE}, ${BOOT_${boot}_BAUD} baud | ${flash} |\n")
  string(REPLACE ";" " " flags "${BOARD_${name}_AVRDUDE_FLAGS}")
  string(APPEND lines "avrdude -p ${mcu} -c ${BOARD_${name}_PROGRAMMER} -b ${BOOT_${boot}_BAUD} "
                      "${flags} -P ${port} -U flash:w:build/firmware/${CHIP_${mcu}_IMAGE}.hex:i"
                      "  # ${BOARD_${name}_TITLE}\n")
endforeach()
string(APPEND lines "```\n")
set(boot_table "| File in `build/firmware/` | Boards | Baud rate |\n| --- | --- | --- |\n")
foreach(boot ${BOARD_BOOT_LOADERS})
  set(users "")
  foreach(name ${BOARDS})
    if(BOARD_${name}_BOOT_LOADER STREQUAL boot)
      list(APPEND users "${BOARD_${name}_TITLE}")
    endif()
  endforeach()
  list(JOIN users ", " users)
  string(APPEND boot_table "| `${boot}.hex` | ${users} (${BOOT_${boot}_TITLE}) "
                           "| ${BOOT_${boot}_BAUD} |\n")
endforeach()
board_write(${BOARD_TABLE_DIR}/docs/hardware.md.boards "${table}")
board_write(${BOARD_TABLE_DIR}/docs/hardware.md.avrdude "${lines}")
board_write(${BOARD_TABLE_DIR}/docs/firmware.md.boot-loaders "${boot_table}")

# `cmake --build build --target board-docs`: the parts into docs/.
if(NOT TARGET board-docs)
  set(doc_parts)
  foreach(part hardware.md.boards hardware.md.avrdude firmware.md.boot-loaders)
    list(APPEND doc_parts ${BOARD_TABLE_DIR}/docs/${part})
  endforeach()
  add_custom_target(board-docs
    COMMAND ${CMAKE_COMMAND} -DMODE=write -DDOCS=${PROJECT_SOURCE_DIR}/docs
            "-DPARTS=${doc_parts}" -P ${CMAKE_CURRENT_LIST_DIR}/docs.cmake
    COMMENT "Writing the board table's parts into docs/"
    VERBATIM)
endif()

# The header's folder, for the firmware, avr-board and the tests that read
# the firmware's settings (firmware/settings.h).
if(NOT TARGET board_table)
  add_library(board_table INTERFACE)
  target_include_directories(board_table INTERFACE ${BOARD_TABLE_DIR})
endif()
