// Launcher entry points used by main (see launcher.h).
#include "nx/runtime/launcher.h"

#include <string.h>

#include "common/utilities/alloc.h"
#include "common/utilities/bytes.h"

int troq_select_language(int)
{
    return 1;
}

char *launcher_game_argument(const char *self_path)
{
    if (!self_path || !*self_path)
        return nullptr;
    // The folder keeps its separator; a bare program name means the current folder.
    size_t dir = 0;
    for (size_t i = 0; self_path[i]; i++)
        if (kiv_is_sep(self_path[i]))
            dir = i + 1;
    return kiv_format("--game=%.*sTROQ", (int)dir, self_path);
}
