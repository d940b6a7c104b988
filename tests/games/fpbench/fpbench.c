/* The floating-point benchmark program: the kernels of fp_kernels.c, FPBENCH_REPEAT times
 * over (default 1), one line per checksum through the sample's platform layer (sys.h). The
 * checksums do not depend on the repeat count. */
#include "fp_kernels.h"
#include "sys.h"

#ifndef FPBENCH_REPEAT
#define FPBENCH_REPEAT 1
#endif
/* FPBENCH_ONLY=1 to 4 runs only that kernel (n-body, matrix product, FFT, conversions);
 * the others print 0. */
#ifndef FPBENCH_ONLY
#define FPBENCH_ONLY 0
#endif
#define FPBENCH_RUNS(k) (FPBENCH_ONLY == 0 || FPBENCH_ONLY == (k))

static void say(const char *label, uint64_t v)
{
    char text[64];
    size_t n = 0;
    for (const char *s = "fpbench: "; *s;)
        text[n++] = *s++;
    for (; *label;)
        text[n++] = *label++;
    text[n++] = ' ';
    for (int i = 15; i >= 0; i--)
        text[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    sys_line(text, n);
}

int sample_main(void)
{
    uint64_t nbody = 0, matmul = 0, fft = 0, convert = 0;
    for (int r = 0; r < FPBENCH_REPEAT; r++) {
        if (FPBENCH_RUNS(1))
            nbody = fpk_nbody(20000);
        if (FPBENCH_RUNS(2))
            matmul = fpk_matmul(64, 8);
        if (FPBENCH_RUNS(3))
            fft = fpk_fft(10, 10);
        if (FPBENCH_RUNS(4))
            convert = fpk_convert(20000);
    }
    say("nbody", nbody);
    say("matmul", matmul);
    say("fft", fft);
    say("convert", convert);
    return 0;
}
