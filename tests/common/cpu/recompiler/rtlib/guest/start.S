// Entry of the guest test programs: a stack of their own at a fixed address and every
// register cleared, so that qemu and the interpreter start from the same state; main's
// result and the registers it leaves are printed, then the program exits with main's result
// (its low byte, as the exit call keeps it).
    .text
    .globl _start
_start:
    adrp x0, stack_top
    add x0, x0, :lo12:stack_top
    mov sp, x0
    mov x0, #0
    mov x1, #0
    mov x2, #0
    mov x3, #0
    mov x4, #0
    mov x5, #0
    mov x6, #0
    mov x7, #0
    mov x8, #0
    mov x9, #0
    mov x10, #0
    mov x11, #0
    mov x12, #0
    mov x13, #0
    mov x14, #0
    mov x15, #0
    mov x16, #0
    mov x17, #0
    mov x18, #0
    mov x19, #0
    mov x20, #0
    mov x21, #0
    mov x22, #0
    mov x23, #0
    mov x24, #0
    mov x25, #0
    mov x26, #0
    mov x27, #0
    mov x28, #0
    mov x29, #0
    mov x30, #0
    msr nzcv, xzr
    bl main
    bl dump_state
    adrp x0, regbuf
    ldr x0, [x0, :lo12:regbuf]
    mov x8, #93
    svc #0

// Stores x0..x30, the caller's sp and NZCV in regbuf, then prints them (print_regs returns
// to dump_state's caller).
    .globl dump_state
dump_state:
    sub sp, sp, #16
    stp x16, x17, [sp]
    adrp x16, regbuf
    add x16, x16, :lo12:regbuf
    stp x0, x1, [x16, #0]
    stp x2, x3, [x16, #16]
    stp x4, x5, [x16, #32]
    stp x6, x7, [x16, #48]
    stp x8, x9, [x16, #64]
    stp x10, x11, [x16, #80]
    stp x12, x13, [x16, #96]
    stp x14, x15, [x16, #112]
    ldp x0, x1, [sp]
    stp x0, x1, [x16, #128]
    stp x18, x19, [x16, #144]
    stp x20, x21, [x16, #160]
    stp x22, x23, [x16, #176]
    stp x24, x25, [x16, #192]
    stp x26, x27, [x16, #208]
    stp x28, x29, [x16, #224]
    str x30, [x16, #240]
    add x0, sp, #16
    str x0, [x16, #248]
    mrs x0, nzcv
    str x0, [x16, #256]
    add sp, sp, #16
    b print_regs

    .bss
    .balign 16
    .globl regbuf
regbuf:
    .space 272
    .balign 16
stack:
    .space 262144
stack_top:
