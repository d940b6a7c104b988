// The main thread's 60 Hz loop and the exit path.
//
// Each turn drives the front end and the input and display services, polls the settings
// once a second, saves the hints and the renderer's caches every 300 turns, writes a
// thread dump every 900 turns and warns (at most four times) when no new image was
// presented for 900 turns. Guest code runs on its own threads; the loop never waits on it.
//
// The loop reaches the other subsystems through MainLoopOps, so the schedule and the
// pacing can be driven with a fake clock; main_loop uses the real subsystems.
#pragma once

#include <stdint.h>

// One turn lasts this long; a turn this late or later restarts the schedule from now.
constexpr uint64_t MAIN_TURN_NS = 16666666;
constexpr uint64_t MAIN_RESYNC_NS = 100000001;

struct MainLoopOps {
    void (*video_poll)(void);
    void (*hid_update)(void);
    void (*vi_vsync_tick)(void);
    void (*ini_poll)(int final);
    void (*frontend_frame)(void);
    void (*save_hints)(void);
    void (*dump_threads)(void);
    uint64_t (*now)(void);
    void (*sleep_ns)(int64_t ns);
};

extern const MainLoopOps g_main_loop_ops;

struct MainLoopState {
    uint32_t o = 1;                    // turn number, from 1
    uint64_t deadline = 0;             // host time the next turn is due
    uint32_t last_frames = UINT32_MAX; // no frame count seen yet
    uint32_t still = 0;                // turns in a row without a new image
    int dumps = 0;                     // stall warnings given
};

// Steps of one turn before pacing.
void main_loop_turn(MainLoopState *s, const MainLoopOps *ops);
// Moves the deadline one turn on and sleeps until it, or restarts it from now when the
// loop has fallen too far behind.
void main_loop_pace(MainLoopState *s, const MainLoopOps *ops);
// Turns until g_quit is set or SIGINT or SIGTERM arrived (none when that is so already).
void main_loop_run(MainLoopState *s, const MainLoopOps *ops);
// Final settings poll, the exit save, Discord stop, then the process ends with status 0, or
// 128 + the signal when SIGINT or SIGTERM ended the run (130, 143).
[[noreturn]] void main_loop_exit(const MainLoopOps *ops);
// The loop and the exit path with the real subsystems.
[[noreturn]] void main_loop(void);

// The save that precedes every orderly exit: the first call saves the hints and the
// renderer's caches, later ones do nothing. Any thread may call it.
void kiv_save_before_exit(void);
