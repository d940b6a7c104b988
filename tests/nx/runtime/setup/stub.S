// The ExeFS's other modules for the setup's fixture game: "rtld" starts first and jumps to
// "main", which the loader places MAIN_OFF bytes after it; "sdk" (MAIN_OFF 0) is never run.
    .section .text.start, "ax"
    .global _start
_start:
    b 1f
    .word __mod0 - _start
1:
#if MAIN_OFF
    adr x9, _start
    movz x10, #(MAIN_OFF & 0xffff)
    movk x10, #((MAIN_OFF >> 16) & 0xffff), lsl #16
    add x9, x9, x10
    br x9
#else
    b .
#endif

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
