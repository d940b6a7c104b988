// The VFP and Advanced SIMD class of the A32 emitter. Until its emission is built, every
// instruction of the class is an undefined-instruction trap (exit KIV_ARM_UNDEFINED with the
// word as syndrome unless the runtime's handler takes it), which never ends the block.
#include "common/cpu/arm/arm_ir.h"

void vector_instruction(ArmIR *a)
{
    trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word));
}
