// Loads and stores of the SIMD and floating-point registers at every size (B, H, S, D, Q)
// and addressing mode, pairs included, with FMOV to general registers of both halves.
// Registers and buffers are checksummed into general registers for the caller to print.
    .text
    .globl main
main:
    stp x29, x30, [sp, #-16]!
    adrp x0, fbuf
    add x0, x0, :lo12:fbuf
    mov x1, #0
1:  mov x2, #53
    mul x2, x1, x2
    add x2, x2, #29
    eor x2, x2, x1, lsr #3
    strb w2, [x0, x1]
    add x1, x1, #1
    cmp x1, #512
    b.ne 1b

    mov x2, #3
    ldr b0, [x0, #3]
    ldr h1, [x0, #6]
    ldr s2, [x0, #12]
    ldr d3, [x0, #24]
    ldr q4, [x0, #32]
    add x1, x0, #200
    ldur q5, [x1, #-17]
    ldr q6, [x1, #16]!
    ldr d7, [x1], #-8
    ldr q8, [x0, x2, lsl #4]
    ldr s9, [x0, w2, uxtw #2]
    ldr h21, [x0, x2]
    ldur b22, [x1, #-1]
    ldr q10, lit128
    ldr d11, lit64
    ldr s12, lit32
    ldp q13, q14, [x0, #64]
    ldp d15, d16, [x1, #-16]!
    ldp s17, s18, [x1], #8
    ldnp q19, q20, [x0, #128]
    ldp q23, q24, [x1, #32]!

    str b4, [x0, #300]
    str h4, [x0, #302]
    str s4, [x0, #304]
    str d4, [x0, #312]
    str q4, [x0, #320]
    add x14, x0, #300
    stur q6, [x14, #37]
    add x1, x0, #400
    str q8, [x1, #16]!
    str d10, [x1], #8
    str s11, [x1, x2, lsl #2]
    str q12, [x0, x2, lsl #4]
    stp q13, q14, [x1, #-64]!
    stp d15, d16, [x1], #32
    stp s17, s18, [x1, #4]
    stnp q19, q20, [x0, #448]

    fmov x10, d4
    fmov x11, v4.d[1]
    fmov w12, s2
    mov x13, #0x1234
    fmov v25.d[1], x13
    fmov d26, x13

    adrp x9, vsave
    add x9, x9, :lo12:vsave
    str q0, [x9, #0]
    str q1, [x9, #16]
    str q2, [x9, #32]
    str q3, [x9, #48]
    str q4, [x9, #64]
    str q5, [x9, #80]
    str q6, [x9, #96]
    str q7, [x9, #112]
    str q8, [x9, #128]
    str q9, [x9, #144]
    str q10, [x9, #160]
    str q11, [x9, #176]
    str q12, [x9, #192]
    str q13, [x9, #208]
    str q14, [x9, #224]
    str q15, [x9, #240]
    str q16, [x9, #256]
    str q17, [x9, #272]
    str q18, [x9, #288]
    str q19, [x9, #304]
    str q20, [x9, #320]
    str q21, [x9, #336]
    str q22, [x9, #352]
    str q23, [x9, #368]
    str q24, [x9, #384]
    str q25, [x9, #400]
    str q26, [x9, #416]

    mov x3, #0
    mov x4, #0
2:  ldr x5, [x9, x3]
    eor x4, x5, x4, ror #11
    add x3, x3, #8
    cmp x3, #432
    b.lo 2b
    mov x20, x4
    mov x3, #0
    mov x4, #0
3:  ldr x5, [x0, x3]
    eor x4, x5, x4, ror #5
    add x3, x3, #8
    cmp x3, #512
    b.lo 3b
    mov x21, x4
    bl dump_state
    mov x0, x21
    ldp x29, x30, [sp], #16
    ret

    .balign 16
lit128:
    .quad 0x0123456789abcdef, 0xfedcba9876543210
lit64:
    .quad 0x1122334455667788
lit32:
    .word 0x99aabbcc

    .bss
    .balign 64
fbuf:
    .space 512
    .balign 16
vsave:
    .space 432
