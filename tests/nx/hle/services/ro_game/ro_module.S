// The module the ro game loads at run time: one function at offset 0x80, right after the
// start header the NRO header is written over: w0 * w1 + 100.
    .section .text.start, "ax"
    .global _start
_start:
    b 1f
    .word __mod0 - _start
    .fill 0x78, 1, 0
    .global ro_fn
    .type ro_fn, %function
ro_fn:
    .cfi_startproc
    mov w2, #100
    madd w0, w0, w1, w2
    ret
    .cfi_endproc
1:  b .

    .section .rodata.mod0, "a"
    .balign 4
__mod0:
    .ascii "MOD0"
    .word _DYNAMIC - __mod0
    .word __bss_start - __mod0
    .word __bss_end - __mod0
    .word __eh_frame_hdr_start - __mod0
    .word __eh_frame_hdr_end - __mod0
    .word 0
