// The headless front end: its own settings keys and the unattended ones through
// backend_ini, presses reaching player 1's pad state in video_poll, and frontend_frame
// ending the run once its frame limit is met.
#include "nx/runtime/platform/backend/backend.h"

#include <gtest/gtest.h>

#include "common/utilities/log.h"
#include "common/vk_env.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/runtime.h"

TEST(HeadlessFrontEnd, OwnSettingsKeysAreAppliedAndClamped)
{
    struct Case {
        const char *key, *value;
        int taken;
        int *var;
        int want;
    };
    const Case cases[] = {
        {"touch", "1", 1, &g_touch_mode, 1},
        {"touch", "7", 1, &g_touch_mode, 2},
        {"touch", "-3", 1, &g_touch_mode, 0},
        {"input_prompts", "0", 1, &g_input_prompts_mode, 0},
        {"input_prompts", "1", 1, &g_input_prompts_mode, 1},
        {"no_such_key", "1", 0, nullptr, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        EXPECT_EQ(backend_ini(k.key, k.value) != 0, k.taken != 0);
        if (k.var) {
            EXPECT_EQ(*k.var, k.want);
        }
    }
    // The overlay's change goes through the option, so it is clamped the same way.
    backend_touch_set(9);
    EXPECT_EQ(g_touch_mode, 2);
    backend_touch_set(0);
    EXPECT_EQ(g_touch_mode, 0);
}

TEST(HeadlessFrontEnd, UnattendedRunThroughTheFrontEnd)
{
    VkEnv env(false);
    g_opt_headless = 1;
    EXPECT_EQ(backend_ini("no_such_key", "1"), 0);
    EXPECT_NE(backend_ini("press", "10"), 0);
    EXPECT_NE(backend_ini("press_at", "0"), 0);
    EXPECT_NE(backend_ini("press_len", "60000"), 0);
    svc_hid_init();
    video_init("title");
    EXPECT_EQ(g_fatal_box, &win_fatal_box);
    video_poll();
    int32_t first = -1;
    EXPECT_EQ(hid_connected_players(&first), 1);
    EXPECT_EQ(first, 0);
    pm_lock(&g_pad_input_lock);
    EXPECT_EQ(g_pad.buttons, 0x10u);
    pm_unlock(&g_pad_input_lock);

    frontend_frame(); // no limit yet: the run goes on
    EXPECT_NE(backend_ini("frames", "0"), 0);
    EXPECT_EXIT(frontend_frame(), ::testing::ExitedWithCode(0), "frames=0 hash=0000000000000000\n");
}
