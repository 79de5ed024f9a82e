# The tests' wiring to the firmware (firmware/CMakeLists.txt) and to the
# emulated board (avr-board): the images and boot loaders the end-to-end
# tests run, the builds with other settings they need, the builds that must
# fail, avr-board's command line and the docs made from the board table.
# Included by tests/CMakeLists.txt once its test programs are defined.

# The tests that include firmware/settings.h get the board table's header.
target_link_libraries(harness PUBLIC board_table)

set(firmware_sources "")
if(TARGET firmware)
  get_target_property(firmware_sources firmware FIRMWARE_SOURCES)
endif()
if(firmware_sources AND NOT FIRMWARE_DEFINES STREQUAL "")
  message(WARNING "FIRMWARE_DEFINES is ${FIRMWARE_DEFINES}: the tests that run the firmware "
                  "expect the settings of settings.h and fail with other ones (configure with "
                  "-DFIRMWARE_DEFINES= for them)")
endif()

# board_images(TARGET): the emulated boards' tests get the firmware images
# (FIRMWARE_ELF, FIRMWARE_HEX, FIRMWARE_MEGA_ELF, FIRMWARE_MEGA_HEX) and,
# when they are built, the boot loaders (OPTIBOOT_HEX, STK500V2_HEX,
# ATMEGABOOT_HEX) as compile definitions, and build them first.
function(board_images target)
  set(images FIRMWARE_ELF ELF_atmega328p FIRMWARE_HEX HEX_atmega328p
             FIRMWARE_MEGA_ELF ELF_atmega2560 FIRMWARE_MEGA_HEX HEX_atmega2560
             OPTIBOOT_HEX BOOT_HEX_optiboot_atmega328 STK500V2_HEX BOOT_HEX_stk500v2_atmega2560
             ATMEGABOOT_HEX BOOT_HEX_atmegaboot_atmega328)
  while(images)
    list(POP_FRONT images define property)
    get_target_property(path firmware ${property})
    if(path)
      target_compile_definitions(${target} PRIVATE ${define}="${path}")
    endif()
  endwhile()
  add_dependencies(${target} firmware avr-board)
endfunction()

# motion_target(TARGET DIR): TARGET runs avr-board with the builds in DIR of
# both chips that step at a constant 1000 steps per second, with no ramp,
# and knows their settings (DEFAULT_... from settings.h, CONSTANT_... from the
# list); motion_images(DIR) builds them.
function(motion_settings out)
  set(${out} ACCELERATION=0 MAX_RATE=1000 PARENT_SCOPE)
endfunction()
function(motion_target target dir)
  motion_settings(settings)
  list(TRANSFORM settings PREPEND CONSTANT_ OUTPUT_VARIABLE constant_defines)
  target_compile_definitions(${target} PRIVATE
    AVR_BOARD_EXE="$<TARGET_FILE:avr-board>"
    FIRMWARE_CONSTANT_ELF="${dir}/firmware-constant.elf"
    FIRMWARE_MEGA_CONSTANT_ELF="${dir}/firmware-mega2560-constant.elf"
    ${constant_defines})
  board_images(${target})
  add_dependencies(${target} firmware-constant-image firmware-mega2560-constant-image)
endfunction()

# The end-to-end tests of the emulated boards with their boot loaders (plain,
# and wired as real ones behind their USB chip); the kernel rig's emulated
# boards, behind the real USB serial drivers.
set(boot_hex "")
if(TARGET firmware)
  get_target_property(boot_hex firmware BOOT_HEX_optiboot_atmega328)
endif()
if(boot_hex AND TARGET avr-board)
  board_images(uno_boot_e2e_test)
  board_images(usb_chip_e2e_test)
  if(TARGET kernel_test)
    board_images(kernel_test)
  endif()
endif()

if(firmware_sources AND TARGET avr-board)
  # For the end-to-end test: a build with other pins, the opposite DIR
  # polarity and other timings, to show that the settings take effect.
  set(variant_settings
    STEP_PORT=B STEP_BIT=1 DIR_PORT=C DIR_BIT=3 DIR_CLOCKWISE_LEVEL=0 ENABLE_USED=0
    START_RATE=15000 MAX_RATE=20000 ACCELERATION=4000000 STEP_PULSE_US=2 DIR_SETUP_US=1)
  list(TRANSFORM variant_settings PREPEND -D OUTPUT_VARIABLE flags)
  firmware_image(firmware-variant atmega328p ${flags})
  list(TRANSFORM variant_settings PREPEND VARIANT_ OUTPUT_VARIABLE variant_defines)
  target_compile_definitions(firmware_e2e_test PRIVATE
    AVR_BOARD_EXE="$<TARGET_FILE:avr-board>"
    FIRMWARE_VARIANT_ELF="${CMAKE_CURRENT_BINARY_DIR}/firmware-variant.elf"
    ${variant_defines})
  board_images(firmware_e2e_test)
  add_dependencies(firmware_e2e_test firmware-variant-image)

  # For the motion tests and the benchmark (bench/, defined after this
  # directory: its wiring waits for the end of the top directory).
  motion_settings(settings)
  list(TRANSFORM settings PREPEND -D OUTPUT_VARIABLE flags)
  firmware_image(firmware-constant atmega328p ${flags})
  firmware_image(firmware-mega2560-constant atmega2560 ${flags})
  motion_target(motion_e2e_test ${CMAKE_CURRENT_BINARY_DIR})
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL
                   motion_bench_target [[${CMAKE_CURRENT_BINARY_DIR}]])")
endif()

# motion_bench_target(DIR): the motion benchmark, when it is built, as a
# motion_target().
function(motion_bench_target dir)
  if(TARGET commands-host-motion-bench)
    motion_target(commands-host-motion-bench ${dir})
  endif()
endfunction()

# Builds that must fail, each with its message: a receive handler named as
# on the other chip (the Mega's with the ATmega328P's name, the Uno's with
# the ATmega2560's), a pin the chip lacks or that carries the serial line, a
# clock above the chip's, a clock with no baud rate divider close enough.
if(firmware_sources)
  get_target_property(firmware_flags firmware FIRMWARE_FLAGS)
  # refused_build(NAME MCU EXPECTED SETTING=VALUE...): the test
  # firmware_refuses_NAME.
  function(refused_build name mcu expected)
    list(TRANSFORM ARGN PREPEND -D OUTPUT_VARIABLE defines)
    string(JOIN " " flags ${firmware_flags} ${defines})
    add_test(NAME firmware_refuses_${name}
      COMMAND ${CMAKE_COMMAND} -DCOMPILER=${AVR_GXX} -DMCU=${mcu} "-DFLAGS=${flags}"
              "-DSOURCES=${firmware_sources}" "-DEXPECTED=${expected}"
              -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/refused-${name}.elf
              -P ${PROJECT_SOURCE_DIR}/firmware/refused_build.cmake)
    set_tests_properties(firmware_refuses_${name} PROPERTIES LABELS firmware TIMEOUT 120)
  endfunction()
  set(misnamed "appears to be a misspelled signal handler")
  refused_build(mega2560_uno_vector atmega2560
    "error: [^ ]*USART_RX_vect[^ ]* ${misnamed}" RX_VECTOR=USART_RX_vect)
  refused_build(uno_mega2560_vector atmega328p
    "error: [^ ]*USART0_RX_vect[^ ]* ${misnamed}" RX_VECTOR=USART0_RX_vect)
  refused_build(uno_ramps_step atmega328p
    "error: #error \"STEP_PORT, STEP_BIT: no free pin" STEP_PORT=F STEP_BIT=0)
  refused_build(mega2560_serial_dir atmega2560
    "error: #error \"DIR_PORT, DIR_BIT: no free pin" DIR_PORT=E DIR_BIT=0)
  refused_build(mega2560_20mhz atmega2560
    "error: #error \"F_CPU is above the top clock" F_CPU=20000000UL)
  refused_build(uno_8mhz atmega328p
    "error: static assertion failed: F_CPU gives no baud rate divider" F_CPU=8000000UL)
endif()

# avr-board's command line, a case a row: the arguments and the exit status
# (--help: the usage on stdout; a wrong option or none: status 2).
if(TARGET avr-board)
  foreach(case "help|--help|0|usage: avr-board" "wrong_option|--bogus|2|"
          "no_link|firmware.elf|2|")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 arguments)
    list(GET case 2 status)
    list(GET case 3 stdout)
    add_test(NAME avr_board_command_line_${name}
      COMMAND bash -c [=[out=$("$0" "$1" 2>/dev/null) && status=0 || status=$?
                         [ "$status" -eq "$2" ] && [[ $out == *"$3"* ]] ||
                         { echo "avr-board $1: status $status, said: $out"; exit 1; }]=]
              $<TARGET_FILE:avr-board> ${arguments} ${status} "${stdout}")
    set_tests_properties(avr_board_command_line_${name} PROPERTIES LABELS firmware TIMEOUT 60)
  endforeach()
endif()

# The docs hold the board table's parts as the table gives them.
add_test(NAME board_table_docs
  COMMAND ${CMAKE_COMMAND} -DMODE=check -DDOCS=${PROJECT_SOURCE_DIR}/docs
          "-DPARTS=${PROJECT_BINARY_DIR}/boards/docs/hardware.md.boards;${PROJECT_BINARY_DIR}/boards/docs/hardware.md.avrdude;${PROJECT_BINARY_DIR}/boards/docs/firmware.md.boot-loaders"
          -P ${PROJECT_SOURCE_DIR}/boards/docs.cmake)
set_tests_properties(board_table_docs PROPERTIES LABELS firmware TIMEOUT 60)

# `make flash` with no board on the port, for each board: one line of ours at
# once, and avrdude never started on a port it cannot open (its stk500v2
# programmer, the Mega's, goes on trying there at full CPU).
if(TARGET firmware)
  foreach(board uno mega2560 nano nano-old)
    add_test(NAME flash_without_a_board_${board}
      COMMAND ${PROJECT_SOURCE_DIR}/tools/flash.sh ${PROJECT_BINARY_DIR} ${board}
              ${CMAKE_CURRENT_BINARY_DIR}/no-board-here)
    set_tests_properties(flash_without_a_board_${board} PROPERTIES LABELS firmware TIMEOUT 20
      PASS_REGULAR_EXPRESSION "^flash.sh: there is no [^ ]*/no-board-here: plug the board in")
  endforeach()
endif()
