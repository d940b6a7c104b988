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
counted:                        // a loop and a register branch: an entry block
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

    .type jump_table, %function
jump_table:                     // a relative jump table of three cases: a jump block
    .cfi_startproc                  // an unwind range, as compilers give every function
    cmp w0, #2
    b.hi jump_table_out
    adr x9, jump_table_offsets
    adr x10, jump_table_case0
    ldrb w11, [x9, w0, uxtw]
    add x10, x10, x11, lsl #2
    br x10
jump_table_case0:
    mov x0, #10
    ret
jump_table_case1:
    mov x0, #11
    ret
jump_table_case2:
    mov x0, #12
    ret
jump_table_out:
    bl one_leader
    ret
    .cfi_endproc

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

    .section .rodata
jump_table_offsets:             // case n at jump_table_case0 + 4 * offset
    .byte 0, 2, 4
