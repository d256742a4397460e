/* Memory of an application for the nRF51 example bootloader: its vector table and code at
 * the start of the image area (0x4000), its RAM after the bootloader's relay word, the stack
 * at the top. The image area (board_layout.h) ends a page before the flash's end, and the
 * proof's 12 bytes come after the code, so the code ends 12 bytes before the area does: a
 * larger application fails to link instead of reaching the record's page. */
MEMORY {
  flash (rx) : ORIGIN = 0x00004000, LENGTH = 256K - 16K - 1K - 12
  ram (rwx) : ORIGIN = 0x20000004, LENGTH = 16K - 4
}
__stack_top__ = ORIGIN(ram) + LENGTH(ram);
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  __data_load__ = LOADADDR(.data);
  .data : { __data_start__ = .; *(.data*) . = ALIGN(4); __data_end__ = .; } > ram AT > flash
  .bss (NOLOAD) : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; } > ram
}
