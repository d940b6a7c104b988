// Start of the Linux build: the kernel's stack as it is, straight into the C start-up.
    .text
    .global _start
_start:
    mov x29, #0
    mov x30, #0
    bl linux_start
    b .
