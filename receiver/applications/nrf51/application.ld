/* Memory of an application for the nRF51 example bootloader: its vector table and code at
 * the start of the image area (0x4000), its RAM after the bootloader's relay word, the stack
 * at the top. The image may reach the last page but one, and carries its proof after it. */
MEMORY {
  flash (rx) : ORIGIN = 0x00004000, LENGTH = 256K - 16K - 1K
  ram (rwx) : ORIGIN = 0x20000004, LENGTH = 16K - 4
}
__stack_top__ = ORIGIN(ram) + LENGTH(ram);
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  __data_load__ = LOADADDR(.data);
  .data : { __data_start__ = .; *(.data*) . = ALIGN(4); __data_end__ = .; } > ram AT > flash
  .bss (NOLOAD) : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; } > ram
}
