/* The static Linux build of a real program, for qemu-aarch64: the same symbols as nx.ld
   (thread-local templates, bss, heap) at a fixed address. */
SECTIONS {
  . = 0x400000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .rodata : { *(.rodata .rodata.*) }
  .eh_frame : { KEEP(*(.eh_frame)) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.*) }
  .got : { *(.got) *(.got.plt) }
  /* Zero-filled memory on pages of its own: a segment that starts inside the page of the
     data before it gets that page mapped over with zeros by some loaders. */
  . = ALIGN(0x10000);
  .tdata : { __tls_base = .; *(.tdata .tdata.*) __tdata_end = .; }
  .tbss : { *(.tbss .tbss.*) __tls_end = .; }
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) }
  __bss_end = .;
  .heap (NOLOAD) : ALIGN(16) { __heap_start = .; . += 48M; __heap_end = .; }
}
