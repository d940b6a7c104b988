// Unattended runs: timed and frame-triggered presses, scripts that stop at a bad entry,
// numbered periodic screenshots, the end of a run and its exit line, and the keyboard's
// stick directions.
#include "nx/runtime/unattended.h"

#include <gtest/gtest.h>

#include <string>

#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

namespace {

// Buttons as they would be read el_ms milliseconds after the start. The start is put half
// a millisecond further back so the few microseconds the call takes cannot round el down.
uint64_t buttons_at(uint64_t el_ms)
{
    g_unattended_start_ns = plat_ns() - el_ms * 1000000ull - 500000ull;
    return unattended_buttons();
}

struct Unattended : ::testing::Test {
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        for (const char *k : {"script", "shot", "press"})
            unattended_ini(k, "");
        unattended_ini("press_at", "0");
        unattended_ini("press_len", "300");
        unattended_ini("shot_every", "0");
        unattended_ini("frames", "-1");
        unattended_ini("seconds", "0");
        g_frames = 0;
    }
};

} // namespace

TEST_F(Unattended, SinglePressAndScriptedPresses)
{
    unattended_ini("press", "8000");
    unattended_ini("press_at", "200");
    unattended_ini("script", "1000:1,60f:2");
    ASSERT_EQ(g_script_n, 2);
    struct Step {
        uint64_t el;
        uint32_t frames;
        uint64_t expect;
    } steps[] = {
        {0, 0, 0},        {199, 0, 0},
        {200, 0, 0x8000}, // the single press, for press_len ms
        {499, 0, 0x8000}, {500, 0, 0},
        {999, 59, 0},     {1000, 59, 0x1}, // a time press, from 1.0 s to 1.3 s
        {1299, 59, 0x1},  {1300, 59, 0},
        {2000, 60, 0x2},                 // the first call to see frame 60 starts the frame press
        {2299, 61, 0x2},  {2300, 62, 0}, // and it lasts press_len ms, however many frames pass
        {5000, 600, 0},
    };
    for (const Step &s : steps) {
        g_frames = s.frames;
        EXPECT_EQ(buttons_at(s.el), s.expect) << "at " << s.el << " ms";
    }
}

TEST_F(Unattended, ScriptStopsAtTheFirstBadEntry)
{
    struct Case {
        const char *script;
        int presses;
        const char *message; // null: none
    } cases[] = {
        {"500:1,x,900:2", 1,
         "script: \"x,900:2\" is not ms:hex or Nf:hex, so it and the presses after it are "
         "ignored\n"},
        {"10:ff,20f:AbC,", 2, nullptr},
        {"10:1,,20:2", 1, "script: \",20:2\" is not ms:hex or Nf:hex"},
        {"10:", 0, "script: \"10:\" is not ms:hex or Nf:hex"},
        {"f:1", 0, "script: \"f:1\" is not ms:hex or Nf:hex"},
        {"10:1g", 0, "script: \"10:1g\" is not ms:hex or Nf:hex"},
        {"10x:1", 0, "script: \"10x:1\" is not ms:hex or Nf:hex"},
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        unattended_ini("script", c.script);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_script_n, c.presses) << c.script;
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << c.script << ": " << err;
        else
            EXPECT_EQ(err, "") << c.script;
    }
    unattended_ini("script", "5f:10,7:20");
    ASSERT_EQ(g_script_n, 2);
    EXPECT_EQ(g_script[0].t, 5u);
    EXPECT_EQ(g_script[0].mask, 0x10u);
    EXPECT_EQ(g_script[0].frames, 1);
    EXPECT_EQ(g_script[1].t, 7u);
    EXPECT_EQ(g_script[1].frames, 0);
    // The same text again keeps the presses as they are, started ones included.
    g_script[0].began = 99;
    unattended_ini("script", "5f:10,7:20");
    EXPECT_EQ(g_script[0].began, 99u);
    // A long script grows past its first capacity.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += std::to_string(i * 10) + ":1,";
    unattended_ini("script", many.c_str());
    EXPECT_EQ(g_script_n, 40);
}

TEST_F(Unattended, PeriodicShotsOnePerNewMultiple)
{
    char path[64];
    EXPECT_EQ(unattended_periodic_shot(path, sizeof path), 0) << "no shot_every, no shot";
    unattended_ini("shot_every", "60");
    EXPECT_EQ(unattended_periodic_shot(path, sizeof path), 0) << "no shot path";
    unattended_ini("shot", "cap");
    EXPECT_STREQ(unattended_shot(), "cap");
    struct Step {
        uint32_t frames;
        const char *shot; // null: none this turn
    } steps[] = {
        {0, "cap_0000"}, {1, nullptr},      {59, nullptr}, {60, "cap_0001"},
        {61, nullptr},   {250, "cap_0002"}, // several frames in one turn: still one shot
        {250, nullptr},  {300, "cap_0003"},
    };
    for (const Step &s : steps) {
        g_frames = s.frames;
        int taken = unattended_periodic_shot(path, sizeof path);
        EXPECT_EQ(taken, s.shot != nullptr) << "at frame " << s.frames;
        if (taken && s.shot) {
            EXPECT_STREQ(path, s.shot);
        }
    }
    unattended_ini("shot", "");
    EXPECT_EQ(unattended_shot(), nullptr);
}

TEST_F(Unattended, LimitsEndTheRun)
{
    EXPECT_EQ(unattended_active(), 0);
    EXPECT_EQ(unattended_done(), 0);
    unattended_ini("frames", "600");
    EXPECT_EQ(unattended_active(), 1);
    g_frames = 599;
    EXPECT_EQ(unattended_done(), 0);
    g_frames = 600;
    EXPECT_EQ(unattended_done(), 1);
    unattended_ini("frames", "-1");
    unattended_ini("seconds", "2");
    EXPECT_EQ(unattended_active(), 1);
    g_unattended_start_ns = plat_ns() - 1900000000ull;
    EXPECT_EQ(unattended_done(), 0);
    g_unattended_start_ns = plat_ns() - 2000000000ull;
    EXPECT_EQ(unattended_done(), 1);
    // Out-of-range limits are clamped, not wrapped.
    unattended_ini("seconds", "-5");
    EXPECT_EQ(g_seconds, 0);
    unattended_ini("frames", "-7");
    EXPECT_EQ(g_maxframes, -1);
}

TEST_F(Unattended, ExitLine)
{
    g_frames = 600;
    EXPECT_EXIT(unattended_exit(0xDEADBEEF, 1280, 720), ::testing::ExitedWithCode(0),
                "\nframes=600 hash=00000000deadbeef 1280x720\n");
    EXPECT_EXIT(unattended_exit(0x1, 0, 720), ::testing::ExitedWithCode(0),
                "\nframes=600 hash=0000000000000001\n$");
}

TEST(UnattendedInput, KeyStickDirections)
{
    auto bit = [](int n) { return 1ull << n; };
    struct Case {
        const char *name;
        uint64_t buttons;
        int32_t sticks[4];
    } cases[] = {
        {"none", 0, {0, 0, 0, 0}},
        {"left stick left", bit(40), {-32767, 0, 0, 0}},
        {"left stick up", bit(41), {0, 32767, 0, 0}},
        {"left stick right, down", bit(42) | bit(43), {32767, -32767, 0, 0}},
        {"left and right together", bit(40) | bit(42), {0, 0, 0, 0}},
        {"right stick left, up", bit(44) | bit(45), {0, 0, -32767, 32767}},
        {"right stick right, down", bit(46) | bit(47), {0, 0, 32767, -32767}},
        {"other buttons", 0xFFull | bit(39) | bit(48), {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        int32_t s[4] = {1, 1, 1, 1};
        input_key_sticks(c.buttons, s);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(s[i], c.sticks[i]) << c.name << " axis " << i;
    }
}

TEST(UnattendedInput, StickClamp)
{
    struct Case {
        int x, y, ex, ey;
    } cases[] = {
        {0, 0, 0, 0},
        {32767, 0, 32767, 0},
        {-32768, 0, -32767, 0},       // raised to the symmetric range
        {32767, 32767, 23169, 23169}, // a diagonal is pulled back onto the circle
        {-32768, -32768, -23169, -23169},
        {20000, 20000, 20000, 20000}, // inside: unchanged
        {30000, -20000, 27263, -18175},
    };
    for (const Case &c : cases) {
        int x = c.x, y = c.y;
        input_stick_clamp(&x, &y);
        EXPECT_EQ(x, c.ex) << c.x << "," << c.y;
        EXPECT_EQ(y, c.ey) << c.x << "," << c.y;
    }
}
