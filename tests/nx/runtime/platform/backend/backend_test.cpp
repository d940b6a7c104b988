// The headless front end's part in unattended runs: settings reach the unattended options
// through backend_ini, presses reach player 1's pad state in video_poll, and
// frontend_frame ends the run once its frame limit is met.
#include "nx/runtime/platform/backend/backend.h"

#include <gtest/gtest.h>

#include "common/utilities/log.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/runtime.h"

TEST(HeadlessFrontEnd, UnattendedRunThroughTheFrontEnd)
{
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
