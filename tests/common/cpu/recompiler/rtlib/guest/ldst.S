// Loads and stores of every size and addressing mode: unsigned offset, unscaled,
// pre- and post-index, unprivileged, register offset with each extend, literals, pairs
// (offset, pre, post, non-temporal, LDPSW), prefetches and DC ZVA. The registers left
// behind and a checksum of the buffer are printed by the caller.
    .text
    .globl main
main:
    stp x29, x30, [sp, #-16]!
    adrp x0, buf
    add x0, x0, :lo12:buf
    // Fill the buffer with a known pattern (byte i = i * 37 + 11).
    mov x1, #0
1:  mov x2, #37
    mul x2, x1, x2
    add x2, x2, #11
    strb w2, [x0, x1]
    add x1, x1, #1
    cmp x1, #512
    b.ne 1b

    // Unsigned offsets, every size, with sign extension.
    ldrb w3, [x0, #5]
    ldrh w4, [x0, #6]
    ldr w5, [x0, #12]
    ldr x6, [x0, #24]
    ldrsb w7, [x0, #201]
    ldrsb x8, [x0, #202]
    ldrsh w9, [x0, #204]
    ldrsh x10, [x0, #206]
    ldrsw x11, [x0, #212]
    strb w6, [x0, #300]
    strh w6, [x0, #302]
    str w6, [x0, #304]
    str x11, [x0, #312]
    add x3, x3, x4
    add x3, x3, x5
    add x3, x3, x6
    eor x3, x3, x7
    eor x3, x3, x8, lsl #3
    eor x3, x3, x9, lsl #7
    eor x3, x3, x10, lsl #11
    eor x19, x3, x11

    // Unscaled and unprivileged.
    add x1, x0, #64
    ldurb w3, [x1, #-3]
    ldurh w4, [x1, #-7]
    ldur w5, [x1, #-13]
    ldur x6, [x1, #9]
    ldursb x7, [x1, #-1]
    ldursh w8, [x1, #-5]
    ldursw x9, [x1, #3]
    sturb w6, [x1, #-60]
    sturh w6, [x1, #-57]
    stur w9, [x1, #-51]
    stur x9, [x1, #255]
    ldtr x10, [x1, #16]
    ldtrsw x11, [x1, #20]
    sttr w10, [x1, #100]
    add x3, x3, x4
    add x3, x3, x5, lsl #1
    add x3, x3, x6, lsl #2
    add x3, x3, x7, lsl #3
    add x3, x3, x8, lsl #4
    add x3, x3, x9, lsl #5
    add x3, x3, x10
    eor x20, x3, x11

    // Pre- and post-index, writing the base back.
    add x1, x0, #128
    ldrb w3, [x1, #1]!
    ldrh w4, [x1], #3
    ldr w5, [x1, #-9]!
    ldr x6, [x1], #-17
    ldrsb x7, [x1, #2]!
    ldrsh w8, [x1], #4
    ldrsw x9, [x1, #8]!
    strb w9, [x1, #-1]!
    strh w9, [x1], #5
    str w9, [x1, #7]!
    str x9, [x1], #-3
    add x3, x3, x4
    add x3, x3, x5
    add x3, x3, x6
    add x3, x3, x7
    add x3, x3, x8
    add x3, x3, x9
    sub x3, x3, x1
    eor x21, x3, x1

    // Register offsets with each extend and scale.
    mov x2, #3
    mov w12, #-2
    ldrb w3, [x0, x2]
    ldrb w4, [x0, x2, lsl #0]
    ldrh w5, [x0, x2, lsl #1]
    ldr w6, [x0, w2, uxtw #2]
    ldr x7, [x0, x2, lsl #3]
    add x13, x0, #256
    ldrsw x8, [x13, w12, sxtw #2]
    ldrsh x9, [x13, w12, sxtw]
    mov x14, #-8
    ldr x10, [x13, x14, sxtx]
    ldrsb w11, [x13, x14, sxtx #0]
    str w8, [x13, w12, sxtw #2]
    strh w8, [x0, x2, lsl #1]
    str x7, [x13, x14, sxtx #3]
    strb w7, [x13, w2, uxtw]
    add x3, x3, x4
    add x3, x3, x5
    add x3, x3, x6
    add x3, x3, x7
    add x3, x3, x8
    add x3, x3, x9
    add x3, x3, x10
    eor x22, x3, x11

    // Literals and prefetches.
    ldr w3, lit32
    ldr x4, lit64
    ldrsw x5, lit32
    prfm pldl1keep, lit64
    prfm pldl1keep, [x0, #64]
    prfum pstl1strm, [x0, #-3]
    prfm pldl2keep, [x0, x2, lsl #3]
    add x3, x3, x4
    eor x23, x3, x5

    // Pairs.
    add x1, x0, #320
    ldp w3, w4, [x0, #8]
    ldp x5, x6, [x0, #-0]
    ldp x7, x8, [x1, #-32]!
    ldp w9, w10, [x1], #24
    ldpsw x11, x12, [x1, #-8]
    ldnp x13, x14, [x1, #16]
    stp w3, w12, [x1, #4]
    stp x5, x6, [x1, #-64]!
    stp x7, x9, [x1], #80
    stnp x11, x12, [x1, #8]
    add x3, x3, x4
    add x3, x3, x5
    add x3, x3, x6
    add x3, x3, x7
    add x3, x3, x8
    add x3, x3, x9
    add x3, x3, x10
    add x3, x3, x11
    add x3, x3, x12
    add x3, x3, x13
    eor x24, x3, x14

    // DC ZVA clears the 64-byte block holding the address.
    add x1, x0, #447
    dc zva, x1

    // Checksum of the buffer.
    mov x1, #0
    mov x2, #0
2:  ldr x3, [x0, x1]
    eor x2, x3, x2, ror #7
    add x1, x1, #8
    cmp x1, #512
    b.lo 2b
    mov x25, x2
    bl dump_state
    mov x0, x2
    ldp x29, x30, [sp], #16
    ret

    .balign 8
lit64:
    .quad 0x8123456789abcdef
lit32:
    .word 0x87654321

    .bss
    .balign 64
buf:
    .space 512
