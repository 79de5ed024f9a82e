# Builds the firmware for one chip with an interrupt vector named as on
# another chip, and passes only if the build fails on that name: a handler
# the chip has no vector for must stop the build, not just draw a warning
# and leave the chip without its handler.
#
#   cmake -DCOMPILER=avr-g++ -DMCU=atmega2560 -DFLAGS="..." -DSOURCES="a.cpp;b.cpp"
#         -DDEFINE=RX_VECTOR=USART_RX_vect -DVECTOR=USART_RX_vect -DOUTPUT=x.elf
#         -P misnamed_vector.cmake
#
# FLAGS are the firmware's compiler flags, one string; DEFINE forces the
# wrong name VECTOR.

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND ${COMPILER} -mmcu=${MCU} ${flags} -D${DEFINE} ${SOURCES} -o ${OUTPUT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE ${OUTPUT})

set(expected "error: [^ ]*${VECTOR}[^ ]* appears to be a misspelled signal handler")
if(result EQUAL 0)
  message(FATAL_ERROR "the firmware for ${MCU} with ${DEFINE} was built:\n${output}")
elseif(NOT output MATCHES "${expected}")
  message(FATAL_ERROR "the build for ${MCU} with ${DEFINE} failed, but not on the vector's "
                      "name (no \"${expected}\"):\n${output}")
endif()
message(STATUS "the build for ${MCU} with ${DEFINE} fails on the vector's name")
