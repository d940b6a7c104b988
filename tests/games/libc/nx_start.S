// Start of a console executable: a branch over the start header, the offset of the MOD0
// header, room for the 0x80-byte NRO header that the packer writes over it, then the C
// start-up with the image's own base address.
    .section .text.start, "ax"
    .global _start
_start:
    b 1f
    .word __mod0 - _start
    .fill 0x78, 1, 0
1:  adr x0, _start
    bl nx_start
    b .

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
