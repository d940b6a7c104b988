// Control flow at the edges of the function contract, run under qemu and on the thread
// loop alike: a callee that returns to another address than its caller's return address,
// BLR X30, and re-entry at leaders that are not a function's start.
    .text
    .globl main
    .type main, %function
main:
    stp x29, x30, [sp, #-16]!
    bl caller                   // comes back here only through the dispatch of main + 4
    adr x0, msg_main
    mov x1, #8
    bl write_out
    adr x30, blr_target
    blr x30                     // the target is the old X30
    adr x0, msg_after
    mov x1, #10
    bl write_out
    ldp x29, x30, [sp], #16
    mov x0, #0
    ret

    .type caller, %function
caller:
    stp x29, x30, [sp, #-16]!
    bl elsewhere                // returns to resume, not here
    adr x0, msg_bad
    mov x1, #4
    bl write_out
    ldp x29, x30, [sp], #16
    ret

    .type elsewhere, %function
elsewhere:
    adr x30, resume
    ret

    .type resume, %function
resume:
    adr x0, msg_resume
    mov x1, #7
    bl write_out
    ldp x29, x30, [sp], #16     // caller's frame: back to main
    ret

    .type blr_target, %function
blr_target:
    stp x29, x30, [sp, #-16]!
    adr x0, msg_blr
    mov x1, #8
    bl write_out
    ldp x29, x30, [sp], #16
    ret

msg_main:
    .ascii "main ok\n"
msg_after:
    .ascii "after blr\n"
msg_bad:
    .ascii "bad\n"
msg_resume:
    .ascii "resume\n"
msg_blr:
    .ascii "blr x30\n"
    .balign 4
