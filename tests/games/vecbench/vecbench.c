/* The vector benchmark program: the kernels of vec_kernels.c, VECBENCH_REPEAT times more
 * work (default 1), one line per checksum through the sample's platform layer (sys.h). */
#include "sys.h"
#include "vec_kernels.h"

#ifndef VECBENCH_REPEAT
#define VECBENCH_REPEAT 1
#endif

static void say(const char *label, uint64_t v)
{
    char text[64];
    size_t n = 0;
    for (const char *s = "vecbench: "; *s;)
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
    vk_init();
    say("dot", vk_dot(100 * VECBENCH_REPEAT));
    say("pixels", vk_pixels(50 * VECBENCH_REPEAT));
    say("narrow", vk_narrow(100 * VECBENCH_REPEAT));
    say("float", vk_float(50 * VECBENCH_REPEAT));
    return 0;
}
