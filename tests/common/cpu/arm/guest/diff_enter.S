@ Entry into and return from one generated block of the differential harness.
@
@ diff_enter(state): saves the callee-saved registers and the stack pointer, sets the
@ flags from state[16], FPSCR from state[17] and D0-D31 from state[18..81], then loads r0-r14 and the PC (bit 0 = Thumb) from state[0..15] in
@ one LDM, which interworks. The block runs until it faults; the signal handler points the
@ PC at diff_resume, which returns from diff_enter as if it had come back normally.
    .syntax unified
    .fpu neon-fp-armv8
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
    ldr r1, [r0, #68]
    vmsr fpscr, r1
    add r1, r0, #72
    vldmia r1!, {d0-d15}
    vldmia r1, {d16-d31}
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
