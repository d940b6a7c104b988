// Builder preconditions: a broken one is a programming error in the translator, so the
// process stops with the condition's text even in release builds.
#pragma once

#include <cstdio>
#include <cstdlib>

#define SPV_CHECK(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "SPIR-V builder: assertion failed: %s (%s:%d)\n", #cond, __FILE__,     \
                    __LINE__);                                                                     \
            abort();                                                                               \
        }                                                                                          \
    } while (0)
