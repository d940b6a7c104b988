// Plays every case of the graph table through the renderer and prints one digest per case
// (statuses, circular buffer, device frames, capture ring): built with other compiler
// flags than the tree's (-O0; AddressSanitizer and UndefinedBehaviorSanitizer) for the
// determinism test, which compares these digests with its own.
#include <stdio.h>

#include "nx/hle/services/audren_run.h"

int main()
{
    const uint64_t region = 0x10000000;
    mem_init();
    if (mem_map(region, AR_PLAY_SPAN, MS_NORMAL, PERM_RW) != 0) {
        fprintf(stderr, "audren_render: could not map the guest memory it plays in\n");
        return 1;
    }
    for (const ArCase &c : arcases::all()) {
        ArPlayed p = ar_play(c, region);
        printf("%016llx %s\n", (unsigned long long)p.digest, c.name.c_str());
    }
    return 0;
}
