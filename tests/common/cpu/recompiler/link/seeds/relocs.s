# Fuzz seed: every relocation kind llvm-mc writes, against symbols of targets.s.
  .text
  .globl rel_fn
  .p2align 4
rel_fn:
  leaq tgt_code(%rip), %rax
  callq *__imp_tgt_code(%rip)
  retq
  .data
  .globl table
  .p2align 3
table:
  .quad tgt_code
  .quad tgt_data+16
  .long abs_val
  .long tgt_code@IMGREL
  .long tgt_data - .
  .secrel32 tgt_data
  .secidx tgt_data
  .secidx tgt_code
  .quad __ImageBase
  .quad _fltused
  .section .rdata,"dr"
  .asciz "seed"
