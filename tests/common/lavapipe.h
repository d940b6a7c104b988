// Points this process's Vulkan at lavapipe, Mesa's CPU device (the loader then offers no
// other), and gives it an XDG_RUNTIME_DIR of its own when it has none. Header-only and
// without dependencies, so any test library can use it.
#pragma once

#include <stdlib.h>

constexpr const char *LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

inline void use_lavapipe(void)
{
    setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
    if (!getenv("XDG_RUNTIME_DIR")) {
        static char dir[] = "/tmp/troq-xdg-XXXXXX";
        if (mkdtemp(dir))
            setenv("XDG_RUNTIME_DIR", dir, 1);
    }
}
