/* The sample's host platform layer, for the benchmark's native x86-64 build of the same
 * kernels: lines go to standard output through the C library. */
#include <stdio.h>

#include "sys.h"

void sys_line(const char *text, size_t n)
{
    fwrite(text, 1, n, stdout);
    fputc('\n', stdout);
}

int main(void)
{
    return sample_main();
}
