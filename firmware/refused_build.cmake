# Builds the firmware for one chip with settings it must refuse, and passes
# only if the build fails with the expected message: a mistake in the
# settings or the names must stop the build, not give a firmware that runs
# wrong (a handler the chip has no vector for only draws a warning from the
# compiler, and the chip is left without its handler).
#
#   cmake -DCOMPILER=avr-g++ -DMCU=atmega2560 -DFLAGS="... -DRX_VECTOR=USART_RX_vect"
#         -DSOURCES="a.cpp;b.cpp" -DEXPECTED="regular expression" -DOUTPUT=x.elf
#         -P refused_build.cmake
#
# FLAGS are the firmware's compiler flags and the settings, one string.

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND ${COMPILER} -mmcu=${MCU} ${flags} ${SOURCES} -o ${OUTPUT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE ${OUTPUT})

if(result EQUAL 0)
  message(FATAL_ERROR "the firmware for ${MCU} was built with ${FLAGS}:\n${output}")
elseif(NOT output MATCHES "${EXPECTED}")
  message(FATAL_ERROR "the build for ${MCU} failed, but not with \"${EXPECTED}\":\n${output}")
endif()
message(STATUS "the build for ${MCU} fails with \"${EXPECTED}\"")
