/* What the sample needs of its platform: one line of text out (the console's debug output,
 * or standard output on Linux), and memset/memcpy for the code the compiler writes. */
#ifndef SAMPLE_SYS_H
#define SAMPLE_SYS_H

#include <stddef.h>

void sys_line(const char *text, size_t n); /* n bytes, no line break */
int sample_main(void);

#endif
