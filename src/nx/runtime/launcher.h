// What the program's entry asks of the launcher. This build has no launcher window, so
// every start continues as a normal start.
#pragma once

// 0: the user closed the launcher (end with status 0); 1: continue as a normal start;
// 2: play the prepared game.
int troq_select_language(int argc);
// "--game=" followed by the program's folder joined with "TROQ", in a new string the
// caller frees; null for an empty path.
char *launcher_game_argument(const char *self_path);
