# Fuzz seed: a strong and a weak function, data holding their addresses.
  .text
  .globl f
f: retq
  .weak w
w: retq
  .data
  .globl d
d:
  .quad f
  .quad w
  .quad __ImageBase
  .long f@IMGREL
