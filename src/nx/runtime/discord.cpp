// Discord presence start and stop (see discord.h). All run on the main thread only.
#include "nx/runtime/discord.h"

static int s_started, s_enabled;

void discord_presence_start(const char *, int)
{
    if (s_started)
        return;
    s_started = 1;
    s_enabled = 1;
}

void discord_presence_stop(void)
{
    if (!s_started)
        return;
    s_started = 0;
    s_enabled = 0;
}

int discord_presence_toggle(void)
{
    if (!s_started)
        return 0;
    s_enabled = !s_enabled;
    return s_enabled;
}

int discord_presence_enabled(void)
{
    return s_enabled;
}

void discord_presence_update(int, int) {}
