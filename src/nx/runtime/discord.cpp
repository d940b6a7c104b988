// Discord presence start and stop (see discord.h). Both run on the main thread only.
#include "nx/runtime/discord.h"

static int s_started;

void discord_presence_start(const char *, int)
{
    if (s_started)
        return;
    s_started = 1;
}

void discord_presence_stop(void)
{
    if (!s_started)
        return;
    s_started = 0;
}
