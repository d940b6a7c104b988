// The main loop through its seam: fake subsystems and a fake clock show the schedule of
// each turn's work, the stall watch, the pacing and resynchronisation, and the exit path;
// one case runs on the real clock to show the 60 Hz rate.
#include "nx/runtime/main_loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

namespace {

struct Fake {
    uint32_t turn = 0; // turn number as counted by video_poll
    std::vector<uint32_t> polls, finals, hint_saves, renderer_saves, dumps_redirected, dumps_to_log;
    std::string first_turn; // the calls of turn 1, in order
    uint64_t clock = 1000000000ull;
    std::vector<int64_t> sleeps;
    uint32_t quit_at = 0;   // set g_quit in this turn's frontend_frame
    uint32_t slow_turn = 0; // this turn's work takes slow_ns
    uint64_t slow_ns = 0;
    int frames_every_turn = 0;   // present one image per turn
    uint32_t frames_from = 0;    // start presenting at this turn
    bool announce_saves = false; // say so on standard error when the renderer saves
    uint32_t signal_at = 0;      // raise signals in this turn's frontend_frame
    int signal = 0, signals = 0; // which one, how many times
};
Fake *F;

void note(const char *what)
{
    if (F->turn == 1)
        F->first_turn += std::string(F->first_turn.empty() ? "" : ",") + what;
}

void f_video_poll()
{
    F->turn++;
    note("video_poll");
    if (F->frames_every_turn || (F->frames_from && F->turn >= F->frames_from))
        g_frames++;
}
void f_hid_update()
{
    note("hid_update");
}
void f_vi_vsync_tick()
{
    note("vi_vsync_tick");
}
void f_ini_poll(int final)
{
    note(final ? "ini_poll(1)" : "ini_poll(0)");
    (final ? F->finals : F->polls).push_back(F->turn);
    if (final)
        fprintf(stderr, "final poll\n");
}
void f_frontend_frame()
{
    note("frontend_frame");
    if (F->turn == F->slow_turn)
        F->clock += F->slow_ns;
    if (F->turn == F->quit_at)
        g_quit = 1;
    if (F->turn == F->signal_at)
        for (int i = 0; i < F->signals; i++)
            raise(F->signal);
}
void f_save_hints()
{
    F->hint_saves.push_back(F->turn);
}
void f_dump_threads()
{
    if (tls_log_redirect) {
        fprintf(tls_log_redirect, "thread list\n");
        F->dumps_redirected.push_back(F->turn);
    } else {
        F->dumps_to_log.push_back(F->turn);
    }
}
uint64_t f_now()
{
    return F->clock;
}
void f_sleep(int64_t ns)
{
    F->sleeps.push_back(ns);
    F->clock += (uint64_t)ns;
}

void r_save()
{
    if (!F)
        return;
    F->renderer_saves.push_back(F->turn);
    if (F->announce_saves)
        fprintf(stderr, "renderer saved\n");
}
Renderer make_fake_renderer()
{
    Renderer r = {};
    r.name = "fake";
    r.save = r_save;
    return r;
}
Renderer fake_renderer = make_fake_renderer();

std::atomic<int> s_saves;
void count_save()
{
    s_saves++;
}

const MainLoopOps fake_ops = {f_video_poll,     f_hid_update, f_vi_vsync_tick, f_ini_poll,
                              f_frontend_frame, f_save_hints, f_dump_threads,  f_now,
                              f_sleep};

struct MainLoopTest : ::testing::Test {
    Fake fake;
    TmpDir dir{"main-loop"};
    void SetUp() override
    {
        // The exit cases fork; a re-executed child is safe beside the sanitizer's threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        F = &fake;
        g_quit = 0;
        g_frames = 0;
        g_renderer = &fake_renderer;
        snprintf(g_statedir, sizeof g_statedir, "%s/", dir.path.c_str());
    }
    void TearDown() override
    {
        g_renderer = nullptr;
        g_quit = 0;
        F = nullptr;
    }
    void turns(MainLoopState *s, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++, s->o++)
            main_loop_turn(s, &fake_ops);
    }
};

std::vector<uint32_t> every(uint32_t first, uint32_t step, uint32_t last)
{
    std::vector<uint32_t> v;
    for (uint32_t t = first; t <= last; t += step)
        v.push_back(t);
    return v;
}

} // namespace

TEST_F(MainLoopTest, TurnDoesItsWorkInOrderAndOnSchedule)
{
    fake.frames_every_turn = 1;
    MainLoopState s;
    turns(&s, 1800);
    EXPECT_EQ(fake.first_turn, "video_poll,hid_update,vi_vsync_tick,ini_poll(0),frontend_frame");
    EXPECT_EQ(fake.polls, every(1, 60, 1800));
    EXPECT_EQ(fake.hint_saves, every(300, 300, 1800));
    EXPECT_EQ(fake.renderer_saves, every(300, 300, 1800)) << "renderer saved with the hints";
    EXPECT_EQ(fake.dumps_redirected, every(900, 900, 1800));
    EXPECT_TRUE(fake.dumps_to_log.empty()) << "images kept coming: no stall warning";
    EXPECT_TRUE(fake.finals.empty());

    std::ifstream in(dir / "threads.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "second 30, frames 1800\nthread list\n")
        << "the second dump replaced the first";
    EXPECT_FALSE(std::ifstream(dir / "threads.txt.tmp").good());
}

TEST_F(MainLoopTest, ThreadDumpIntoAMissingFolderIsSkipped)
{
    fake.frames_every_turn = 1;
    snprintf(g_statedir, sizeof g_statedir, "%s/missing/", dir.path.c_str());
    MainLoopState s;
    turns(&s, 900);
    EXPECT_TRUE(fake.dumps_redirected.empty());
    EXPECT_TRUE(fake.dumps_to_log.empty());
}

// The dump's temporary is a new file of its own: a FIFO or a link planted at the name a
// temporary once had can neither stop the loop nor be written through.
TEST_F(MainLoopTest, ThreadDumpNeverOpensWhatStandsBesideIt)
{
    std::string planted = dir / "threads.txt.tmp", victim = dir / "victim";
    struct Case {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0); }},
        {"a link", [&] { ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(planted.c_str());
        ASSERT_TRUE(put_file(victim, "keep me\n"));
        c.plant();
        g_frames = 0;
        fake.frames_every_turn = 1;
        MainLoopState s;
        finishes_within_10s([&] { turns(&s, 900); }, [&] { release_fifo(planted); });
        EXPECT_EQ(get_file(dir / "threads.txt"), "second 15, frames 900\nthread list\n");
        EXPECT_EQ(get_file(victim), "keep me\n");
    }
}

TEST_F(MainLoopTest, StallWatchWarnsAtMostFourTimes)
{
    struct Case {
        const char *name;
        uint32_t frames_from; // 0: no image ever
        uint32_t run;
        std::vector<uint32_t> warnings;
    } cases[] = {
        // The first turn only records the count, so the first warning comes at 901.
        {"never presents", 0, 9000, {901, 1801, 2701, 3601}},
        {"starts presenting at turn 1000", 1000, 3000, {901}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = Fake();
        fake.frames_from = c.frames_from;
        g_frames = 0;
        MainLoopState s;
        turns(&s, c.run);
        EXPECT_EQ(fake.dumps_to_log, c.warnings);
        EXPECT_EQ(s.dumps, (int)c.warnings.size());
    }
    // Images that stop at turn 500 are missed from there on.
    fake = Fake();
    g_frames = 0;
    fake.frames_every_turn = 1;
    MainLoopState s;
    turns(&s, 500);
    fake.frames_every_turn = 0;
    turns(&s, 1000);
    EXPECT_EQ(fake.dumps_to_log, std::vector<uint32_t>{1400});
}

TEST_F(MainLoopTest, PacingSleepsToTheDeadlineOrRestartsFromNow)
{
    struct Case {
        const char *name;
        int64_t late;  // now minus the moved deadline
        int64_t sleep; // expected sleep, -1 none
        bool reset;    // deadline restarted from now
    } cases[] = {
        {"ahead", -5000000, 5000000, false},
        {"exactly due", 0, -1, false},
        {"late, made up later", 100000000, -1, false},
        {"too late, restarted", 100000001, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = Fake();
        MainLoopState s;
        s.deadline = 50000000000ull;
        fake.clock = s.deadline + MAIN_TURN_NS + c.late;
        main_loop_pace(&s, &fake_ops);
        if (c.sleep < 0)
            EXPECT_TRUE(fake.sleeps.empty());
        else
            EXPECT_EQ(fake.sleeps, std::vector<int64_t>{c.sleep});
        EXPECT_EQ(s.deadline, c.reset ? fake.clock : 50000000000ull + MAIN_TURN_NS);
    }
}

TEST_F(MainLoopTest, SlowTurnIsMadeUpOrTheScheduleRestarts)
{
    const uint64_t T = MAIN_TURN_NS;
    struct Case {
        const char *name;
        uint64_t slow_ns;
        uint64_t end;             // clock after 20 turns, from the start
        size_t full_sleeps_after; // full-length sleeps in turns 11-20
    } cases[] = {
        // 50 ms behind: turns 10 to 12 run without sleeping and the schedule holds.
        {"small delay", 3 * T, 20 * T, 8},
        // 250 ms behind: restarted from the slow turn, then full turns, no burst.
        {"long delay", 250000000, 9 * T + 250000000 + 10 * T, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake = Fake();
        fake.slow_turn = 10;
        fake.slow_ns = c.slow_ns;
        fake.quit_at = 20;
        g_quit = 0;
        uint64_t start = fake.clock;
        MainLoopState s;
        main_loop_run(&s, &fake_ops);
        EXPECT_EQ(fake.turn, 20u);
        EXPECT_EQ(s.o, 21u);
        EXPECT_EQ(fake.clock - start, c.end);
        size_t full = 0;
        for (size_t i = 9; i < fake.sleeps.size(); i++)
            full += fake.sleeps[i] == (int64_t)T;
        EXPECT_EQ(full, c.full_sleeps_after);
        EXPECT_EQ(fake.sleeps.size(), 9 + c.full_sleeps_after);
    }
}

TEST_F(MainLoopTest, QuitBeforeTheFirstTurnSkipsTheLoop)
{
    g_quit = 1;
    MainLoopState s;
    main_loop_run(&s, &fake_ops);
    EXPECT_EQ(fake.turn, 0u);
    EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(MainLoopTest, RunsAtSixtyTurnsASecondOnTheHostClock)
{
    MainLoopOps ops = fake_ops;
    ops.now = plat_ns;
    ops.sleep_ns = plat_sleep_ns;
    fake.quit_at = 30;
    fake.frames_every_turn = 1;
    MainLoopState s;
    uint64_t t0 = plat_ns();
    main_loop_run(&s, &ops);
    uint64_t took = plat_ns() - t0;
    EXPECT_EQ(fake.turn, 30u);
    EXPECT_GE(took, 30 * MAIN_TURN_NS - 1000000);
    EXPECT_LT(took, 30 * MAIN_TURN_NS + 150000000ull);
}

TEST_F(MainLoopTest, QuitLeavesThroughTheExitPath)
{
    fake.quit_at = 3;
    fake.announce_saves = true;
    EXPECT_EXIT(
        {
            MainLoopState s;
            main_loop_run(&s, &fake_ops);
            main_loop_exit(&fake_ops);
        },
        ::testing::ExitedWithCode(0), "final poll\n(.|\n)*renderer saved\n(.|\n)*Exit\\.");
}

// Ctrl+C or a termination request ends the run the way the game's own exit does, with the
// status a shell shows for the signal; a second one ends it at once.
TEST_F(MainLoopTest, SignalEndsTheRunThroughTheExitPath)
{
    struct Case {
        int sig, status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    fake.signal_at = 3;
    fake.announce_saves = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        fake.signal = c.sig;
        fake.signals = 1;
        EXPECT_EXIT(
            {
                plat_install_quit_handler();
                MainLoopState s;
                main_loop_run(&s, &fake_ops);
                fprintf(stderr, "left at turn %u\n", fake.turn);
                main_loop_exit(&fake_ops);
            },
            ::testing::ExitedWithCode(c.status),
            "left at turn 3\nfinal poll\n(.|\n)*renderer saved\n(.|\n)*Exit\\.");
        fake.signals = 2;
        EXPECT_EXIT(
            {
                plat_install_quit_handler();
                MainLoopState s;
                main_loop_run(&s, &fake_ops);
                main_loop_exit(&fake_ops);
            },
            ::testing::KilledBySignal(c.sig), "");
    }
}

TEST_F(MainLoopTest, ExitSaveHappensOnceWhoeverExits)
{
    F = nullptr;
    Renderer counting = {};
    counting.name = "counting";
    counting.save = count_save;
    g_renderer = &counting;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back(kiv_save_before_exit);
    kiv_save_before_exit();
    for (auto &t : threads)
        t.join();
    kiv_save_before_exit();
    EXPECT_EQ(s_saves.load(), 1);
    F = &fake;
}

// The real loop with the headless front end: an unattended run ends by itself once its
// frame limit is met, with the exit line on standard error and status 0.
TEST_F(MainLoopTest, UnattendedRunEndsAtItsFrameLimit)
{
    g_renderer = nullptr;
    EXPECT_EXIT(
        {
            backend_ini("frames", "5");
            video_init("title");
            // Stands in for a presenting thread: five images, then nothing.
            std::thread presenter([] {
                for (int i = 0; i < 5; i++) {
                    plat_sleep_ns(20000000);
                    g_frames++;
                }
            });
            presenter.detach();
            main_loop();
        },
        ::testing::ExitedWithCode(0), "\nframes=5 hash=0000000000000000\n");
}
