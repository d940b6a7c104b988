// Waiting for a guest thread's end in the kernel tests.
#pragma once

#include <chrono>
#include <thread>

#include "nx/hle/kernel/kernel.h"

// Waits (up to 10 s) until t has exited; the state is read under the kernel lock.
inline bool exits(KThread *t)
{
    for (int i = 0; i < 10000; i++) {
        pm_lock(&g_klock);
        int s = t->state;
        pm_unlock(&g_klock);
        if (s == 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
