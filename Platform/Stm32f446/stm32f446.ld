/* STM32F446: 512 KiB flash at 0x08000000, 128 KiB SRAM at 0x20000000. The SRAM holds .data and
   .bss, then the heap, then the stack's guard, then the stack at its top; the heap may grow up
   to the guard. The guard is an MPU region without access (StackGuard.cpp): a stack that runs
   into it faults instead of overwriting the heap. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

__stack_size = 16K;
__stack_guard_size = 256;  /* a power of two, at least 32: the MPU's region rule */
__heap_min_size = 32K;

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  /* The image record (Hal/ImageRecord.h) right after the 113 vectors, at offset 0x1C4. */
  .image_record ORIGIN(FLASH) + 0x1C4 :
  {
    KEEP(*(.image_record))
  } > FLASH
  ASSERT(ADDR(.image_record) == ADDR(.isr_vector) + SIZEOF(.isr_vector),
         "the image record must follow the vector table")
  ASSERT(SIZEOF(.image_record) == 24 || SIZEOF(.image_record) == 0,
         "the image record is 24 bytes (none in a test image)")

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH
  .fini_array :
  {
    . = ALIGN(4);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    . = ALIGN(4);
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  .heap (NOLOAD) :
  {
    . = ALIGN(8);
    __heap_start = .;
    . = ORIGIN(RAM) + LENGTH(RAM) - __stack_size - __stack_guard_size;
    __heap_end = .;
  } > RAM

  .stack_guard (NOLOAD) :
  {
    __stack_guard_start = .;
    . = . + __stack_guard_size;
    __stack_guard_end = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_start = .;
    . = . + __stack_size;
    _estack = .;
  } > RAM

  ASSERT(__heap_end - __heap_start >= __heap_min_size, "static RAM leaves too little heap")
  ASSERT(_estack == ORIGIN(RAM) + LENGTH(RAM), "the stack must end at the top of SRAM")
  ASSERT(__stack_guard_start % __stack_guard_size == 0, "the MPU region must be size-aligned")
  ASSERT(__stack_guard_end == __stack_start, "the guard must lie right below the stack")

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* Register blocks that the HAL's port objects stand for. */
HalGpioPortA = 0x40020000;
HalGpioPortB = 0x40020400;
HalGpioPortC = 0x40020800;
HalGpioPortD = 0x40020C00;
HalGpioPortH = 0x40021C00;
HalTim3      = 0x40000400;
HalTim4      = 0x40000800;
HalRtc       = 0x40002800;
HalIwdg      = 0x40003000;
HalUsart3    = 0x40004800;
HalI2c1      = 0x40005400;
HalUsbOtgFs  = 0x50000000;
