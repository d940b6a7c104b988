// A private X display for tests that open windows (the game window, dialogs): an Xvfb
// server on a display number the server picks itself (-displayfd), so tests of several
// programs and build folders run in parallel without meeting, with an XDG_RUNTIME_DIR of
// its own. Also the environment that points Vulkan at lavapipe, Mesa's CPU device, and a
// capture of a window's pixels through xwd.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/lavapipe.h"
#include "common/tmp_dir.h"

extern char **environ;

// An Xvfb server for as long as this lives. `display` is ":N" once started, empty when the
// server could not be started (`error` says why). The server is killed when this goes out
// of scope; its runtime folder goes with it.
struct Xvfb {
    std::string display;
    std::string error;
    pid_t pid = -1;
    TmpDir runtime{"xdg"};

    explicit Xvfb(const char *screen = "1280x720x24")
    {
        chmod(runtime.path.c_str(), 0700);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return;
        }
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd,    "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The write end must survive exec in the child: dup2 onto itself clears CLOEXEC.
        posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            error = std::string("cannot start Xvfb: ") + strerror(rc);
            pid = -1;
            close(fds[0]);
            return;
        }
        // The server writes its display number and a newline once it accepts clients.
        std::string got;
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (;;) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[32];
                ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
                if (got.find('\n') != std::string::npos)
                    break;
            }
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            if (t.tv_sec - t0.tv_sec > 20)
                break;
        }
        close(fds[0]);
        size_t nl = got.find('\n');
        if (nl == std::string::npos || nl == 0) {
            error = "Xvfb did not report a display within 20 s";
            stop();
            return;
        }
        display = ":" + got.substr(0, nl);
    }

    ~Xvfb() { stop(); }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
        // Another test's server may take the number at once; it is no longer ours.
        display.clear();
    }

    // Points this process (and the children it starts) at the server and at lavapipe.
    void export_env() const
    {
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
    }

    // The environment lines for a child started with an explicit environment.
    std::vector<std::string> env_lines() const
    {
        return {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.path,
                std::string("VK_ICD_FILENAMES=") + LAVAPIPE_ICD};
    }
};

// One capture of a window (or of the root window with `window` empty) through xwd, in its
// own ZPixmap form, decoded to 0xRRGGBB per pixel, row by row.
struct XwdImage {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::string error;
};

inline XwdImage xwd_capture(const Xvfb &x, const std::string &window = "")
{
    XwdImage img;
    if (x.display.empty()) {
        img.error = "no X server to capture";
        return img;
    }
    TmpDir dir("xwd");
    std::string out = dir / "shot.xwd";
    std::string cmd = "DISPLAY=" + x.display + " xwd -silent " +
                      (window.empty() ? std::string("-root") : "-id " + window) + " -out " + out +
                      " 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
        img.error = "xwd failed";
        return img;
    }
    std::vector<uint8_t> b = get_bytes(out);
    auto be32 = [&](size_t o) -> uint32_t {
        return o + 4 <= b.size() ? (uint32_t)b[o] << 24 | (uint32_t)b[o + 1] << 16 |
                                       (uint32_t)b[o + 2] << 8 | b[o + 3]
                                 : 0;
    };
    // XWDFileHeader: 25 big-endian words, then the window name, then ncolors XWDColor
    // records of 12 bytes, then the image.
    uint32_t header = be32(0), format = be32(8), w = be32(16), h = be32(20);
    uint32_t order = be32(28), bpp = be32(44), line = be32(48), ncolors = be32(76);
    if (b.size() < 100 || format != 2 || bpp != 32) {
        img.error = "xwd: not a 32-bit ZPixmap image";
        return img;
    }
    size_t data = (size_t)header + (size_t)ncolors * 12;
    if (data + (size_t)line * h > b.size() || line < w * 4) {
        img.error = "xwd: image cut short";
        return img;
    }
    img.width = w;
    img.height = h;
    img.pixels.resize((size_t)w * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t xx = 0; xx < w; xx++) {
            const uint8_t *p = &b[data + (size_t)y * line + (size_t)xx * 4];
            // byte_order 0 is LSBFirst: B G R X in memory.
            uint32_t v = order == 0 ? (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]
                                    : (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
            img.pixels[(size_t)y * w + xx] = v;
        }
    return img;
}
