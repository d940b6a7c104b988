// Function shapes whose generated IR the code-generation checks pin; never run.
    .text
    .globl one_leader
    .type one_leader, %function
one_leader:                     // a single leader: no dispatch block
    add x0, x0, #1
    ret

    .type self_loop, %function
self_loop:                      // B to itself
    b self_loop

    .type counted, %function
counted:                        // a backward branch and a register branch: a dispatch block
    mov x2, #0
counted_loop:
    sub x0, x0, #1
    cbnz x0, counted_loop
    br x1

    .type rotated, %function
rotated:                        // a loop entered at its test, the body above it
    b rotated_test
rotated_body:
    sub x0, x0, #1
rotated_test:
    cbnz x0, rotated_body
    br x1

    .type rotated_call, %function
rotated_call:                   // the same loop with a call in it
    b rotated_call_test
rotated_call_body:
    bl one_leader
rotated_call_test:
    cbnz x0, rotated_call_body
    br x1

    .type calls, %function
calls:
    bl one_leader               // a direct call and its return check
    blr x30                     // BLR X30: the target is read before X30 is written
    ret

    .type traps, %function
traps:
    svc #0x27
    brk #5

    .type falls, %function
falls:                          // an ordinary last instruction: a tail call to next_fn
    add x0, x0, #2

    .type next_fn, %function
next_fn:
    .cfi_startproc
    mov x0, #3
    ret
    .cfi_endproc
