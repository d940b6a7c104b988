// Discord presence for the target game. Presence itself is not built yet: starting only
// records that it was asked for and the toggle only flips the wish, so the start-up, exit
// and event-loop paths already call it in place.
#pragma once

// game_dir ends in a separator; has_addons: the game has add-on content. A second call
// does nothing.
void discord_presence_start(const char *game_dir, int has_addons);
// Does nothing when presence was not started.
void discord_presence_stop(void);
// F7: switches the activity on or off; answers the new state, 0 when presence was never
// started.
int discord_presence_toggle(void);
int discord_presence_enabled(void);
// Every event poll: whether a menu is open and whether a frame was ever presented.
void discord_presence_update(int menu, int presented);
