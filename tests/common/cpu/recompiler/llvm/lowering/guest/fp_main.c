/* The floating-point kernels as a guest test program: their checksums (start.S prints the
 * state after main). */
#include "../../../../../../games/fpbench/fp_kernels.c"

#include "../../../rtlib/guest/shim.h"

int main(void)
{
    put_kv("nbody", fpk_nbody(200));
    put_kv("matmul", fpk_matmul(16, 4));
    put_kv("fft", fpk_fft(6, 3));
    put_kv("convert", fpk_convert(300));
    return 0;
}
