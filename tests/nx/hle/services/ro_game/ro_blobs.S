// The module and its NRR, carried in the game's read-only data.
#define STR2(x) #x
#define STR(x) STR2(x)
    .section .rodata.blobs, "a"
    .balign 16
    .global ro_nro, ro_nro_end, ro_nrr, ro_nrr_end
ro_nro:
    .incbin STR(RO_NRO_PATH)
ro_nro_end:
    .balign 16
ro_nrr:
    .incbin STR(RO_NRR_PATH)
ro_nrr_end:
