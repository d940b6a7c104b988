/* The Advanced SIMD executor of the run-time support library. No form is implemented yet:
 * every word answers 0, changing nothing, and the caller treats it as undefined. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_simd")

u32 kiv_simd(CPU *c, u8 *mem, u32 w)
{
    (void)c, (void)mem, (void)w;
    return 0;
}
