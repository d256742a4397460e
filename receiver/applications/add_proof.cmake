# lodrin_add_proof: makes a firmware's ELF into a proven image, the only kind the example
# bootloaders start: the bytes it loads into flash (objcopy -O binary, without the AVR's
# EEPROM, fuse, lock and signature sections, which are not flash), then their proof.
#   lodrin_add_proof(OUTPUT app.img ELF app.elf OBJCOPY arm-none-eabi-objcopy PROOF_PROGRAM lodrin-proof)
# PROOF_PROGRAM is the lodrin-proof program, or its target in the same project. Add the
# OUTPUT to a target's DEPENDS to have it built.
function(lodrin_add_proof)
  cmake_parse_arguments(PARSE_ARGV 0 image "" "OUTPUT;ELF;OBJCOPY;PROOF_PROGRAM" "")
  get_filename_component(raw ${image_OUTPUT} NAME_WE)
  set(raw ${CMAKE_CURRENT_BINARY_DIR}/${raw}.bin)
  add_custom_command(OUTPUT ${image_OUTPUT}
    COMMAND ${image_OBJCOPY} -O binary -R .eeprom -R .fuse -R .lock -R .signature ${image_ELF} ${raw}
    COMMAND ${image_PROOF_PROGRAM} ${raw} ${image_OUTPUT}
    DEPENDS ${image_ELF} ${image_PROOF_PROGRAM}
    BYPRODUCTS ${raw}
    VERBATIM)
endfunction()
