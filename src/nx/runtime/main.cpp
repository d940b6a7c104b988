// Process entry: one executable is the launcher, the command-line driver and the game
// runtime. The launcher only opens for a start without arguments; the driver takes every
// command line it knows, and the runtime gets the rest.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/filesystem/files.h"
#include "nx/runtime/driver/driver.h"
#include "nx/runtime/launcher.h"
#include "nx/runtime/startup.h"

int main(int argc, char **argv)
{
    char *game_arg = nullptr;
    char *play_argv[3];
    switch (troq_select_language(argc)) {
    case 0: return 0;
    case 2: {
        // Play the prepared game beside the program, as if started with --game=.../TROQ.
        char *self = kiv_executable(argv[0]);
        game_arg = launcher_game_argument(self);
        free(self);
        if (!game_arg)
            return 1;
        play_argv[0] = argv[0];
        play_argv[1] = game_arg;
        play_argv[2] = nullptr;
        argc = 2;
        argv = play_argv;
        break;
    }
    default: break;
    }
    // A reader of our output that goes away (`| head`) must not end the game: a write
    // to a closed pipe fails with EPIPE instead. Children get the default back.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    int rc = kiv_driver(argc, argv);
    if (rc < 0)
        rc = kiv_main(argc, argv);
    free(game_arg);
    return rc;
}
