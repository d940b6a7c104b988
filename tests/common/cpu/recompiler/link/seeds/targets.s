# Fuzz seed: the targets of relocs.s, with unwind data, a grouped section and the
# names the fuzzer exports.
  .text
  .globl tgt_code
  .p2align 4
tgt_code:
  movl $7, %eax
  retq
  .globl f
  .seh_proc f
f:
  pushq %rbp
  .seh_pushreg %rbp
  .seh_endprologue
  popq %rbp
  retq
  .seh_endproc
  .section .text$x,"xr"
  .globl late
late: retq
  .data
  .zero 24
  .globl tgt_data
tgt_data:
  .quad 1, 2, 3
  .globl d
d: .quad late
  .bss
  .globl zeroed
zeroed: .zero 64
  .globl abs_val
  .set abs_val, 0x12345
