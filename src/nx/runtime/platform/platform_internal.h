// What the platform layer's own files share and nothing else includes.
#pragma once

// Gives the calling thread its alternate signal stack (once; kept until the thread ends).
void plat_thread_altstack(void);
