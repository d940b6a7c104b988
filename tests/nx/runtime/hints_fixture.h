// A fresh hints state for the hints and callbacks tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "common/tmp_dir.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/runtime.h"

// A fresh hints state for a game "Game" in its own empty folder; answers the file's path.
inline std::string fresh_hints(const std::string &name)
{
    free(g_hints.slots);
    free(g_hints.list);
    g_hints = {};
    std::string dir = lasting_tmp_dir("hints_" + name);
    snprintf(g_exedir, sizeof g_exedir, "%s", dir.c_str());
    snprintf(g_exename, sizeof g_exename, "Game");
    hints_init();
    return dir + "Game.hints";
}
