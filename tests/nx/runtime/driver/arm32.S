@ A 32-bit guest executable for the recompile command's refusal: a start header, one
@ instruction and the MOD0 header, nothing more.
    .section .text.start, "ax"
    .global _start
_start:
    b 1f
    .word __mod0 - _start
    .fill 0x78, 1, 0
1:  bx lr

    .section .rodata, "a"
    .balign 4
__mod0:
    .ascii "MOD0"
    .word 0, __bss_start - __mod0, __bss_end - __mod0, 0, 0, 0

    .section .bss, "aw", %nobits
__bss_start:
    .zero 16
__bss_end:
