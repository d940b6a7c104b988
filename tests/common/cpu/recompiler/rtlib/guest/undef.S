// A word that the interpreter must refuse: a half-precision vector addition, a form the
// console's CPU does not have, which the Advanced SIMD executor declines. The run must
// stop there and name this pc and this word.
    .text
    .globl main
main:
    mov x0, #1
    .globl refused
refused:
    .inst 0x4e421420 // fadd v0.8h, v1.8h, v2.8h
    ret
