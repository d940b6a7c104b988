// The program on a game made from our own sources that shows pictures through the display
// service: the game draws three frames into buffers of its own and queues them behind GPU
// fences (each frame is seen not shown until its fence is met, and shown after); on a
// private Xvfb display with lavapipe and the validation layer (synchronization
// checks on) the window then shows exactly the last frame, cropped, flipped and
// letterboxed as the test works out (an xwd capture), the program's own screenshot holds
// the shown part, the buffer queue refused each malformed request the game sent, and the
// present timing file counts the three frames. A headless run takes the same path without a
// window. The runs of the table go side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/filesystem/files.h"
#include "common/frame_view.h"
#include "common/tmp_dir.h"
#include "common/vk_env.h"

extern char **environ;

namespace {

using namespace frameview;
using Clock = std::chrono::steady_clock;

struct Case {
    const char *name;
    GuestFrame f;
    bool window;
};

// One run of the program on the game, started at once and looked at by finish().
struct GameRun {
    const Case &c;
    TmpDir root{"vi-game"};
    std::unique_ptr<Xvfb> x;
    pid_t pid = -1;
    std::string out_path = root / "out.txt", shot = root / "shot", csv = root / "present.csv";

    explicit GameRun(const Case &k) : c(k)
    {
        std::string game = root / "Game", romfs = game + "/Game_data/romfs";
        kiv_mkdirs((root / "home").c_str());
        kiv_copy_tree(TROQ_VI_GAME, game.c_str());
        kiv_mkdirs(romfs.c_str());
        // The case file: magic, size, layout, block height, format, crop, transform.
        const GuestFrame &f = c.f;
        std::vector<uint32_t> w = {0x4D474956,
                                   f.w,
                                   f.h,
                                   f.layout,
                                   f.bhl,
                                   f.fmt,
                                   (uint32_t)f.crop[0],
                                   (uint32_t)f.crop[1],
                                   (uint32_t)f.crop[2],
                                   (uint32_t)f.crop[3],
                                   f.transform};
        std::string bytes((const char *)w.data(), w.size() * 4);
        EXPECT_TRUE(put_file(romfs + "/case.bin", bytes));

        std::vector<std::string> env = {
            "HOME=" + root / "home",
            "XDG_DATA_HOME=" + root / "home",
            "PATH=/usr/bin:/bin",
            "CI=true",
            "KIV_VK_VALIDATION=1",
            "SDL_AUDIODRIVER=dummy",
            "KIV_PRESENT_CSV=" + csv,
            "VK_LAYER_ENABLES="
            "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
        if (c.window) {
            x = std::make_unique<Xvfb>();
            EXPECT_EQ(x->error, "");
            for (const std::string &l : x->env_lines())
                env.push_back(l);
        } else {
            env.push_back(std::string("VK_ICD_FILENAMES=") + LAVAPIPE_ICD);
            env.push_back("XDG_RUNTIME_DIR=" + root.path);
        }
        // The window is to show the frames alone, without the input guide over them.
        std::vector<std::string> args = {TROQ_PROGRAM, "--game=" + game, "--shot=" + shot,
                                         "--shot_every=3", "--input_prompts=0"};
        if (!c.window)
            args.push_back("-H");
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, root.path.c_str());
        int rc = posix_spawn(&pid, TROQ_PROGRAM, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            pid = -1;
    }

    std::string out() const { return get_file(out_path); }

    // Waits (60 s at most) until the game idles and its screenshot is written.
    bool ready()
    {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (out().find("[game] vi-game: idle\n") != std::string::npos &&
                kiv_is_file((shot + "_0001.png").c_str()))
                return true;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Ends the run (a termination request, then a kill after 10 s); its exit status.
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    ~GameRun() { stop(); }
};

TEST(ViGame, TheLastFrameIsWhatTheWindowAndTheScreenshotShow)
{
    const uint32_t W = 1280, H = 720;
    const std::vector<Case> cases = {
        {"pitch-linear RGBA, the whole frame", {W, H, 1, 0, 1, {0, 0, 0, 0}, 0}, true},
        {"block-linear RGBA, flipped both ways", {W, H, 3, 4, 1, {0, 0, 0, 0}, 3}, true},
        {"RGB_888 cropped to the window, flipped sideways",
         {1600, 900, 1, 0, 3, {160, 90, 1440, 810}, 1},
         true},
        {"block-linear BGRA cropped narrower, flipped upside down",
         {W, H, 3, 3, 5, {320, 0, 960, 720}, 2},
         true},
        {"headless, block-linear RGBA, cropped", {W, H, 3, 4, 1, {0, 180, 1280, 540}, 0}, false},
    };
    std::vector<std::unique_ptr<GameRun>> runs;
    for (const Case &c : cases)
        runs.push_back(std::make_unique<GameRun>(c));

    for (auto &r : runs) {
        SCOPED_TRACE(r->c.name);
        const GuestFrame &f = r->c.f;
        bool ready = r->ready();
        std::string out = r->out();
        ASSERT_TRUE(ready) << out;
        if (r->c.window) {
            // No window manager: the window covers the whole 1280 x 720 screen.
            std::vector<uint32_t> want = expected_window(f, 3, W, H);
            XwdImage img;
            size_t bad = 0, first = 0;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            do {
                img = xwd_capture(*r->x);
                ASSERT_EQ(img.error, "");
                bad = differing(img.pixels, want, &first);
                if (!bad)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } while (Clock::now() < deadline);
            EXPECT_EQ(bad, 0u) << "first at " << first % W << "," << first / W;
        }
        Png png = read_png(r->shot + "_0001.png");
        ASSERT_EQ(png.error, "");
        Rect shown = shown_rect(f);
        EXPECT_EQ(png.w, shown.w());
        EXPECT_EQ(png.h, shown.h());
        EXPECT_EQ(differing(png.rgb, expected_shot(f, 3)), 0u);

        int status = r->stop();
        out = r->out();
        EXPECT_EQ(status, 143) << out;
        EXPECT_NE(out.find("[game] vi-game: 3 frames shown\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[game] vi-game: d refusals, 0 wrong\n"), std::string::npos) << out;
        EXPECT_NE(out.find("more than the 4096 of nvmap"), std::string::npos)
            << "the frame larger than its memory\n"
            << out;
        EXPECT_NE(out.find("[game] vi-game: 3 frames held behind their fences\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("vi-game: shown before"), std::string::npos) << out;
        EXPECT_EQ(out.find("vi-game: not shown after"), std::string::npos) << out;
        EXPECT_EQ(validation_lines(out), std::vector<std::string>{});
        if (r->c.window)
            EXPECT_NE(out.find("vulkan: swapchain 1280x720"), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("vulkan: swapchain"), std::string::npos) << out;
        // The frame statistics: one line per shown frame.
        std::string csv = get_file(r->csv);
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
        EXPECT_NE(csv.find("\n3,"), std::string::npos) << csv;
    }
}

} // namespace
