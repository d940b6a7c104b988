// SDL's disk audio driver for tests: every device this process opens writes what it plays
// into one file of a private temporary folder, paced at delay_ms per device buffer. Set
// up once per process, before SDL's audio starts.
#pragma once

#include <stdlib.h>

#include <string>

#include "common/tmp_dir.h"
#include "nx/runtime/platform/backend/audio.h"

// The file the disk driver writes; starts SDL's audio on first use.
inline std::string disk_audio_start(const char *delay_ms = nullptr)
{
    static std::string file;
    if (file.empty()) {
        file = lasting_tmp_dir("disk-audio") + "out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        if (delay_ms)
            setenv("SDL_DISKAUDIODELAY", delay_ms, 1);
        backend_audio_start();
    }
    return file;
}
