// What the program's entry asks of the launcher: whether this start opens the launcher,
// and, after it answered "play", the argument that runs the prepared game.
#pragma once

// 0: the user closed the launcher, or it failed (end with status 0); 1: not a launcher
// start, continue as a normal start; 2: play the prepared game (TROQ_LANGUAGE is set).
int troq_select_language(int argc);
// troq_select_language with the executable's full path given.
int launcher_start(int argc, const char *executable);
// "--game=" followed by the program's folder joined with "TROQ", in a new string the
// caller frees; null for a null or empty path.
char *launcher_game_argument(const char *self_path);
