/* A hand-written code module standing in for a game that meets a condition it cannot
 * survive: its main thread says it started, waits 300 ms (so the front end's event loop is
 * running) and calls svcBreak, which the runtime turns into a fatal error raised on a guest
 * thread. Built for the Windows x86-64 target, like every code module. */
#include "../../../hle/test_module.h"

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    static const char started[] = "fatal-game: started\n";
    say(c, started, sizeof started - 1);
    c->x[0] = 300000000; /* ns */
    svc(c, 0x0B);
    c->x[0] = 0; /* a stop, not a notice */
    c->x[1] = 0;
    c->x[2] = 0;
    svc(c, 0x26); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xFA, 0x7A, "Fatal Test Game", 0x0100FA7A00000000ull)
