/* Floating-point routines of the run-time support library. Software floating point with
 * the architecture's flags and rounding modes is not built yet: each routine reports the
 * instruction as undefined through the runtime (which does not return), so no guest
 * thread ever continues with a wrong result. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_fp_binary")
#pragma comment(linker, "-exclude-symbols:kiv_fp_fma")
#pragma comment(linker, "-exclude-symbols:kiv_fp_minmax")
#pragma comment(linker, "-exclude-symbols:kiv_fp_unary")
#pragma comment(linker, "-exclude-symbols:kiv_fp_compare")
#pragma comment(linker, "-exclude-symbols:kiv_fp_convert")
#pragma comment(linker, "-exclude-symbols:kiv_fp_round")
#pragma comment(linker, "-exclude-symbols:kiv_fp_to_int")
#pragma comment(linker, "-exclude-symbols:kiv_fp_from_int")

/* The word is not known here; the runtime's message names the last stored pc. */
static u64 fp_undefined(CPU *c)
{
    c->rt->undef(c, c->pc, 0);
    return 0;
}

u64 kiv_fp_binary(CPU *c, u64 a, u64 b, u32 width, u32 op)
{
    (void)a, (void)b, (void)width, (void)op;
    return fp_undefined(c);
}
u64 kiv_fp_fma(CPU *c, u64 addend, u64 a, u64 b, u32 width)
{
    (void)addend, (void)a, (void)b, (void)width;
    return fp_undefined(c);
}
u64 kiv_fp_minmax(CPU *c, u64 a, u64 b, u32 width, u32 minimum, u32 numeric)
{
    (void)a, (void)b, (void)width, (void)minimum, (void)numeric;
    return fp_undefined(c);
}
u64 kiv_fp_unary(CPU *c, u64 x, u32 width, u32 op)
{
    (void)x, (void)width, (void)op;
    return fp_undefined(c);
}
u32 kiv_fp_compare(CPU *c, u64 a, u64 b, u32 width, u32 signalling)
{
    (void)a, (void)b, (void)width, (void)signalling;
    return (u32)fp_undefined(c);
}
u64 kiv_fp_convert(CPU *c, u64 x, u32 from, u32 to, u32 mode)
{
    (void)x, (void)from, (void)to, (void)mode;
    return fp_undefined(c);
}
u64 kiv_fp_round(CPU *c, u64 x, u32 width, u32 mode, u32 exact)
{
    (void)x, (void)width, (void)mode, (void)exact;
    return fp_undefined(c);
}
u64 kiv_fp_to_int(CPU *c, u64 x, u32 fwidth, u32 iwidth, u32 is_unsigned, u32 fbits, u32 mode)
{
    (void)x, (void)fwidth, (void)iwidth, (void)is_unsigned, (void)fbits, (void)mode;
    return fp_undefined(c);
}
u64 kiv_fp_from_int(CPU *c, u64 v, u32 iwidth, u32 fwidth, u32 is_unsigned, u32 fbits)
{
    (void)v, (void)iwidth, (void)fwidth, (void)is_unsigned, (void)fbits;
    return fp_undefined(c);
}
