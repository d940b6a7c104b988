// URECPE and URSQRTE over 64 words, for comparison with the library's
// unsigned estimates; the results are written out as raw words.
    .text
    .globl main
main:
    stp x29, x30, [sp, #-16]!
    adrp x0, ests_in
    add x0, x0, :lo12:ests_in
    adrp x1, ests_out
    add x1, x1, :lo12:ests_out
    // Word i: i in the top six bits, a spread of lower bits below them.
    mov x2, #0
    movz w5, #0x79b9
    movk w5, #0x9e37, lsl #16
0:  lsl w3, w2, #26
    mul w4, w2, w5
    and w4, w4, #0x3ffffff
    orr w3, w3, w4
    str w3, [x0, x2, lsl #2]
    add x2, x2, #1
    cmp x2, #64
    b.lo 0b
    mov x2, #0
1:  ldr q0, [x0, x2]
    urecpe v1.4s, v0.4s
    ursqrte v2.4s, v0.4s
    lsl x3, x2, #1
    str q1, [x1, x3]
    add x3, x3, #16
    str q2, [x1, x3]
    add x2, x2, #16
    cmp x2, #256
    b.lo 1b
    mov x0, #1
    mov x2, #512
    mov x8, #64
    svc #0
    mov x0, #0
    ldp x29, x30, [sp], #16
    ret

    .data
    .globl ests_in
    .balign 16
ests_in:
    .space 256
    .bss
    .balign 16
ests_out:
    .space 512
