// Entry and system calls of the code-generation test programs: a stack of their own, main's
// result as the exit status, and write and exit through Linux system calls, which the
// test's own runtime callbacks answer the same way qemu-aarch64 does.
    .text
    .globl _start
    .type _start, %function
_start:
    adrp x0, stack_top
    add x0, x0, :lo12:stack_top
    mov sp, x0
    bl main
    b exit_now

    .globl write_out
    .type write_out, %function
write_out:
    mov x2, x1
    mov x1, x0
    mov x0, #1
    mov x8, #64
    svc #0
    ret

    .globl exit_now
    .type exit_now, %function
exit_now:
    mov x8, #93
    svc #0
    brk #0

    .bss
    .balign 16
    .space 262144
stack_top:
