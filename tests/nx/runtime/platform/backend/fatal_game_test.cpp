// The runtime on a game of our own that stops with svcBreak: the fatal error is raised on a
// guest thread, handed to the main thread's event loop and shown there. Windowed (a private
// Xvfb display, lavapipe behind the game's renderer) the fatal screen takes the window over:
// the title in capitals, the message and the log link, as the CPU reference of the box's
// quads shows them; the window's close button then ends the process with status 1.
// Headless, the error is logged and the process ends with status 1 without waiting.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "common/ui_quads.h"
#include "common/ui_reference.h"
#include "common/vk_env.h"
#include "nx/runtime/main_loop.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/fatal_box.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/startup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void child(const std::string &root, bool headless)
{
    if (chdir(root.c_str()) != 0)
        _exit(4);
    std::string game = "--game=" + root + "/Game";
    const char *args[] = {"TROQRecomp", game.c_str(), headless ? "-H" : "--docked=0"};
    if (kiv_start(3, (char **)args) != -1)
        _exit(5);
    fprintf(stderr, "fatal-driver: state %s name %s\n", g_statedir, g_exename);
    main_loop();
    _exit(6);
}

// A child process and everything it writes, collected by a thread of its own.
struct ChildRun {
    pid_t pid = -1;
    int fd = -1;
    std::mutex m;
    std::string out;
    std::thread reader;
    int status = -1;

    ChildRun(const std::string &root, bool headless)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            child(root, headless);
        }
        close(fds[1]);
        fd = fds[0];
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(m);
                out.append(buf, (size_t)n);
            }
        });
    }
    ~ChildRun()
    {
        if (status < 0 && pid > 0)
            kill(pid, SIGKILL);
        wait_exit(5s);
    }
    bool running()
    {
        int st;
        return status < 0 && waitpid(pid, &st, WNOHANG) == 0;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> g(m);
        return out;
    }
    bool wait_text(const std::string &what, std::chrono::seconds limit)
    {
        auto until = Clock::now() + limit;
        while (text().find(what) == std::string::npos) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The exit status, or -1 when the child still runs at the deadline (it is then killed).
    int wait_exit(std::chrono::seconds limit)
    {
        if (status >= 0 || pid <= 0)
            return status;
        auto until = Clock::now() + limit;
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                reader.join();
                close(fd);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        reader.join();
        close(fd);
        return status;
    }
};

std::string field(const std::string &out, const std::string &key)
{
    size_t at = out.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
}

// Asks the window of that name to close, as a window manager's close button does.
bool close_window(const std::string &display, const char *name)
{
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    bool sent = false;
    if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; i++) {
            char *title = nullptr;
            if (!XFetchName(d, kids[i], &title) || !title)
                continue;
            if (strcmp(title, name) == 0) {
                XEvent e = {};
                e.xclient.type = ClientMessage;
                e.xclient.window = kids[i];
                e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
                e.xclient.format = 32;
                e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
                e.xclient.data.l[1] = CurrentTime;
                sent = XSendEvent(d, kids[i], False, NoEventMask, &e) != 0;
            }
            XFree(title);
        }
        XFree(kids);
    }
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

struct FatalGame : testing::Test {
    TmpDir root{"fatalgame"};
    void SetUp() override
    {
        kiv_mkdirs((root.path + "/home").c_str());
        ASSERT_EQ(kiv_copy_tree(TROQ_FATAL_GAME, (root.path + "/Game").c_str()), 0);
        setenv("HOME", (root.path + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root.path + "/home").c_str(), 1);
        unsetenv("APPDATA");
        setenv("CI", "true", 1);
    }
};

TEST_F(FatalGame, WindowedTheScreenTakesTheWindowOver)
{
    VkEnv env(true);
    ASSERT_EQ(env.error(), "");
    ChildRun run(root.path, false);
    ASSERT_TRUE(
        run.wait_text("FATAL: The game stopped (svcBreak). See the .log for details.\n", 30s))
        << run.text();
    ASSERT_TRUE(run.wait_text("fatal-driver: state ", 5s));
    std::string out = run.text();
    char *log = kiv_absolute((field(out, "fatal-driver: state ") + "Game.log").c_str());
    ASSERT_NE(log, nullptr);
    std::string log_path = log;
    free(log);

    // The reference: the box of this message over the screen's dark background.
    KivOverlayError e = {};
    e.name = "FATAL TEST GAME";
    e.msg = "The game stopped (svcBreak). See the .log for details.";
    e.how = "The game's log has what ran last: ";
    e.log = log_path.c_str();
    e.focus = KIV_OVERLAY_ERROR_CLOSE;
    UiQuads q;
    overlay_error_draw(&q.list, 1280, 720, &e);
    EXPECT_TRUE(q.has_text("FATAL TEST GAME"));
    controls_atlas();
    int aw, ah, version;
    ui_lock();
    const uint8_t *atlas = ui_atlas(&aw, &ah, &version);
    std::vector<uint8_t> pixels(atlas, atlas + (size_t)aw * ah * 4);
    ui_unlock();
    UiPicture want = ui_reference(std::vector<KivUiQuad>(q.begin(), q.end()), pixels.data(), aw, ah,
                                  ui_solid(1280, 720, 0x141416), false);

    // The window fills the 1280 x 720 screen: the screen's picture is the window's.
    UiDiff d;
    auto until = Clock::now() + 20s;
    do {
        std::this_thread::sleep_for(200ms);
        XwdImage shot = xwd_capture(*env.x);
        ASSERT_EQ(shot.error, "");
        ASSERT_EQ(shot.width, 1280u);
        d = ui_compare(want, shot.pixels, 2);
    } while (d.off && Clock::now() < until);
    EXPECT_EQ(d.off, 0u) << d.text() << "\n" << run.text();
    EXPECT_TRUE(run.running()) << "the screen waits for the user";

    ASSERT_TRUE(close_window(env.x->display, "Fatal Test Game"));
    EXPECT_EQ(run.wait_exit(10s), 1) << run.text();
    EXPECT_TRUE(validation_lines(run.text()).empty()) << run.text();
}

TEST_F(FatalGame, HeadlessItLogsAndEnds)
{
    VkEnv env(false);
    auto t0 = Clock::now();
    ChildRun run(root.path, true);
    EXPECT_EQ(run.wait_exit(30s), 1) << run.text();
    EXPECT_LT(Clock::now() - t0, 20s);
    std::string out = run.text();
    EXPECT_NE(out.find("fatal-game: started"), std::string::npos) << out;
    EXPECT_NE(out.find("FATAL: The game stopped (svcBreak). See the .log for details.\n"),
              std::string::npos)
        << out;
}

} // namespace
