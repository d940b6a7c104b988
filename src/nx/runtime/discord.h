// Discord presence for the target game. Presence itself is not built yet: starting only
// records that it was asked for, so the start-up and exit paths already call it in place.
#pragma once

// game_dir ends in a separator; has_addons: the game has add-on content. A second call
// does nothing.
void discord_presence_start(const char *game_dir, int has_addons);
// Does nothing when presence was not started.
void discord_presence_stop(void);
