// Discord presence for the target game: a rich-presence activity (what is played, whether
// it is starting, playing or in a menu, since when, a picture) shown by the Discord desktop
// client, which is reached over its local socket "discord-ipc-N" (N 0 to 9) in the user's
// runtime folder. One worker thread owns the connection; its texts come from
// "TROQ.discord.ini" in the folder given at start, which the launcher also edits and which
// is read again for every activity.
//
// The main thread only starts, stops, toggles and reports the phase; nothing here blocks it.
#pragma once

// directory ends in a separator; dlc: add-on content is installed (chooses the picture).
// A second call while presence runs does nothing.
void discord_presence_start(const char *directory, int dlc);
// Clears the activity when connected, ends the worker and waits for it; nothing when
// presence does not run.
void discord_presence_stop(void);
// Every event poll: whether a menu is open and whether a frame was ever presented.
void discord_presence_update(int menu, int rendered);
// Presence is wanted (the input guide shows the F7 hint by it).
int discord_presence_enabled(void);
// 1 while the client has answered the handshake.
int discord_presence_connected(void);
// F7: flips the wish and records it in the settings file; answers the new state, 0 when
// presence was never started.
int discord_presence_toggle(void);

// The worker's waits in milliseconds: between attempts while no socket is open, between
// turns while one is, for the client's READY, between activities, and for one read or write
// to move. Tests shorten them; the program keeps these defaults.
struct DiscordTimes {
    int idle_ms = 5000;
    int open_ms = 200;
    int ready_ms = 5000;
    int activity_ms = 15000;
    int transfer_ms = 1000;
};
extern DiscordTimes g_discord_times;
