/* Memory of the nRF51 example bootloader: its code in the first 16 KiB of flash (the image
 * area follows), its data in the 16 KiB of RAM after the relay's word (with the code that must run while the
 * flash is busy, copied there at reset), the stack at the top. */
MEMORY {
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 16K
  ram (rwx) : ORIGIN = 0x20000004, LENGTH = 16K - 4
}
__stack_top__ = ORIGIN(ram) + LENGTH(ram);
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  __data_load__ = LOADADDR(.data);
  .data : { __data_start__ = .; *(.data*) *(.ramfunc*) . = ALIGN(4); __data_end__ = .; } > ram AT > flash
  .bss (NOLOAD) : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; } > ram
}
