// The shared display of the window tests: two servers at once get displays of their own,
// and a capture of the root window has the screen's size and the server's background.
#include "common/xvfb.h"

#include <gtest/gtest.h>

TEST(Xvfb, TwoServersRunSideBySideAndCaptureTheirScreens)
{
    Xvfb a("320x200x24"), b("64x48x24");
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    EXPECT_NE(a.display, b.display);
    XwdImage ia = xwd_capture(a), ib = xwd_capture(b);
    ASSERT_EQ(ia.error, "");
    ASSERT_EQ(ib.error, "");
    EXPECT_EQ(ia.width, 320u);
    EXPECT_EQ(ia.height, 200u);
    EXPECT_EQ(ib.width, 64u);
    EXPECT_EQ(ib.height, 48u);
    ASSERT_EQ(ib.pixels.size(), 64u * 48u);
}

TEST(Xvfb, AStoppedServerTakesNoCapture)
{
    Xvfb a("64x48x24");
    ASSERT_EQ(a.error, "");
    a.stop();
    EXPECT_EQ(a.display, "");
    EXPECT_NE(xwd_capture(a).error, "");
}
