// The main loop and the exit path (see main_loop.h).
#include "nx/runtime/main_loop.h"

#include <stdio.h>
#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/kernel/dumps.h"
#include "nx/hle/services/hid.h"
#include "nx/hle/services/vi.h"
#include "nx/runtime/discord.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

static constexpr uint32_t SETTINGS_EVERY = 60;
static constexpr uint32_t SAVE_EVERY = 300;
static constexpr uint32_t DUMP_EVERY = 900;
static constexpr uint32_t STALL_TURNS = 900;
static constexpr int STALL_WARNINGS = 4;

const MainLoopOps g_main_loop_ops = {
    video_poll, hid_update,          vi_vsync_tick, ini_poll,      frontend_frame,
    save_hints, kernel_dump_threads, plat_ns,       plat_sleep_ns,
};

static void save_renderer(void)
{
    if (g_renderer && g_renderer->save)
        g_renderer->save();
}

// The dump replaces the previous one in one step, so a crash while dumping (the moment it
// matters most) leaves the last complete dump in place.
static void write_thread_dump(uint32_t o, const MainLoopOps *ops)
{
    std::string path = std::string(g_statedir) + "threads.txt";
    KivNewFile nf;
    if (kiv_new_file(&nf, path.c_str()) != 0)
        return;
    fprintf(nf.f, "second %d, frames %d\n", (int)(o / 60), (int)g_frames.load());
    tls_log_redirect = nf.f;
    ops->dump_threads();
    tls_log_redirect = nullptr;
    kiv_new_file_commit(&nf);
}

static void stall_watch(MainLoopState *s, const MainLoopOps *ops)
{
    uint32_t frames = g_frames.load();
    if (frames != s->last_frames) {
        s->last_frames = frames;
        s->still = 0;
        return;
    }
    if (++s->still == STALL_TURNS && s->dumps < STALL_WARNINGS) {
        s->dumps++;
        s->still = 0;
        logf_(1, "warning: %d s without a new image (frames=%d, GPU submits=%llu)\n",
              (int)(STALL_TURNS / 60), (int)frames, (unsigned long long)g_gpu_submits.load());
        ops->dump_threads();
    }
}

void main_loop_turn(MainLoopState *s, const MainLoopOps *ops)
{
    ops->video_poll();
    ops->hid_update();
    ops->vi_vsync_tick();
    if ((s->o - 1) % SETTINGS_EVERY == 0)
        ops->ini_poll(0);
    ops->frontend_frame();
    if (s->o % SAVE_EVERY == 0) {
        ops->save_hints();
        save_renderer();
    }
    if (s->o % DUMP_EVERY == 0)
        write_thread_dump(s->o, ops);
    stall_watch(s, ops);
}

void main_loop_pace(MainLoopState *s, const MainLoopOps *ops)
{
    s->deadline += MAIN_TURN_NS;
    uint64_t now = ops->now();
    if (s->deadline > now)
        ops->sleep_ns((int64_t)(s->deadline - now));
    else if (now - s->deadline >= MAIN_RESYNC_NS)
        s->deadline = now; // no burst of short turns to catch up
}

// An interrupt or termination request ends the run as the game's own exit does.
static bool quit_asked(void)
{
    return g_quit || plat_quit_signal();
}

void main_loop_run(MainLoopState *s, const MainLoopOps *ops)
{
    if (quit_asked())
        return;
    s->deadline = ops->now();
    for (;;) {
        main_loop_turn(s, ops);
        main_loop_pace(s, ops);
        s->o++;
        if (quit_asked())
            return;
    }
}

static PMutex s_exit_lock; // guards s_exit_saved: one exit save however many threads exit
static int s_exit_saved;

void kiv_save_before_exit(void)
{
    pm_lock(&s_exit_lock);
    if (!s_exit_saved) {
        s_exit_saved = 1;
        save_hints();
        save_renderer();
    }
    pm_unlock(&s_exit_lock);
}

void main_loop_exit(const MainLoopOps *ops)
{
    ops->ini_poll(1);
    kiv_save_before_exit();
    logf_(1, "Exit.\n");
    discord_presence_stop();
    // A run ended by a signal says so in its status, as the shell would report the signal.
    int sig = plat_quit_signal();
    plat_exit_now(sig ? 128 + sig : 0);
}

void main_loop(void)
{
    static MainLoopState s;
    main_loop_run(&s, &g_main_loop_ops);
    main_loop_exit(&g_main_loop_ops);
}
