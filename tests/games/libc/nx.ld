/* A console executable of a real program: text at 0 (starting with the start header), then
   read-only data, then data, thread-local templates, bss and the heap, each segment on its
   own page. The start-up applies the relocations between __rela_start and __rela_end
   itself and clears [__bss_start, __bss_end); the heap after it is the loader's zeroed
   memory and is not cleared. */
PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(6);
  ehframe PT_GNU_EH_FRAME FLAGS(4);
  note PT_NOTE FLAGS(4);
  tls PT_TLS FLAGS(4);
}
SECTIONS {
  . = 0;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .plt : { *(.plt) *(.iplt) } :text
  . = ALIGN(0x1000);
  .rodata : { *(.rodata .rodata.*) } :rodata
  .note.gnu.build-id : { *(.note.gnu.build-id) } :rodata :note
  .dynsym : { *(.dynsym) } :rodata
  .dynstr : { *(.dynstr) } :rodata
  .hash : { *(.hash) } :rodata
  .gnu.hash : { *(.gnu.hash) } :rodata
  .rela.dyn : { __rela_start = .; *(.rela.dyn) __rela_end = .; } :rodata
  .rela.plt : { *(.rela.plt) } :rodata
  .relr.dyn : { *(.relr.dyn) } :rodata
  .eh_frame_hdr : { *(.eh_frame_hdr) } :rodata :ehframe
  .eh_frame : { KEEP(*(.eh_frame)) } :rodata
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got) } :data
  .got.plt : { *(.got.plt) } :data
  .data : { *(.data .data.*) } :data
  .tdata : { __tls_base = .; *(.tdata .tdata.*) __tdata_end = .; } :data :tls
  .tbss : { *(.tbss .tbss.*) __tls_end = .; } :data :tls
  __bss_start = .;
  .bss : { *(.bss .bss.* COMMON) } :data
  __bss_end = .;
  .heap (NOLOAD) : ALIGN(16) { __heap_start = .; . += 48M; __heap_end = .; } :data
  __eh_frame_hdr_start = ADDR(.eh_frame_hdr);
  __eh_frame_hdr_end = ADDR(.eh_frame_hdr) + SIZEOF(.eh_frame_hdr);
}
