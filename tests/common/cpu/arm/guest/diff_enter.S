@ Entry into and return from one generated block of the differential harness.
@
@ diff_enter(state): saves the callee-saved registers and the stack pointer, sets the
@ flags from state[16], then loads r0-r14 and the PC (bit 0 = Thumb) from state[0..15] in
@ one LDM, which interworks. The block runs until it faults; the signal handler points the
@ PC at diff_resume, which returns from diff_enter as if it had come back normally.
    .syntax unified
    .arm
    .text
    .global diff_enter
    .global diff_resume
    .global diff_saved_sp
diff_enter:
    push {r4-r11, lr}
    ldr r1, =diff_saved_sp
    str sp, [r1]
    ldr r1, [r0, #64]
    msr APSR_nzcvqg, r1
    clrex
    .inst 0xe890ffff @ ldm r0, {r0-r15}: LR and PC together, which the assembler frowns upon
diff_resume:
    ldr r1, =diff_saved_sp
    ldr sp, [r1]
    pop {r4-r11, pc}
    .ltorg

    .data
    .align 2
diff_saved_sp:
    .word 0
