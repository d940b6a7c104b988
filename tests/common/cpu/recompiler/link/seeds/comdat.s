# Fuzz seed: a COMDAT function with associative data, and a weak external whose
# default is in the same object. Linked twice, the second copy is discarded.
  .section .text$k,"xr",discard,k
  .globl k
k: retq
  .section .rdata$k,"dr",associative,.text$k
  .quad k
  .text
  .weak_anti_dep wk
  .set wk, k
  .data
  .quad k
  .quad wk
