// The runtime on a game made from our own sources that reads its controllers: the runtime
// starts in a child process with a window on a private Xvfb display (lavapipe behind it),
// four of SDL's virtual controllers are plugged in as players 1 to 4 (player 2 a pair of
// Joy-Cons, 3 a left and 4 a right one by the player settings), and the child drives the
// main loop's front-end and input turns itself, one turn per step: it holds keys, presses
// buttons, moves sticks, puts fingers on the window and on the on-screen controls and
// feeds player 1's motion sensor, then tells the game to look. What the game reads from
// the shared memory, in every style, must be what those presses mean on the console.
#include <gtest/gtest.h>

#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/vk_env.h"
#include "nx/hle/services/hid_shm.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/startup.h"

namespace {

constexpr uint64_t MAILBOX = 0x8000000 + 0x3000; // the game's bss: go, then ack
constexpr uint64_t DONE = 0xFFFFFFFF;

// SDL buttons of the virtual pads' mapping.
enum { SOUTH = 1 << 0, EAST = 1 << 1, WEST = 1 << 2, NORTH = 1 << 3 };

struct PadIn {
    uint32_t buttons;       // SDL buttons held
    int16_t lx, ly, rx, ry; // SDL axes (y down)
};

struct FingerIn {
    Uint32 type;
    SDL_FingerID id;
    float x, y;
};

// What one button lifo shows: npad buttons (with the stick-direction bits) and sticks.
struct View {
    uint32_t buttons;
    int32_t lx, ly, rx, ry;
};

struct TouchView {
    uint32_t count, attr, x, y;
};

struct Step {
    const char *name;
    std::vector<SDL_Scancode> keys; // held during the step
    PadIn pads[4];
    std::vector<FingerIn> fingers; // pushed before the turn
    bool motion;                   // player 1's sensor turns about z at 1 rad/s
    View full, handheld, dual, left, right;
    TouchView touch;
};

// The steps, with what the console makes of them. Players 2-4 show their styles' turns:
// a left Joy-Con held sideways has lx = ly0, ly = -lx0; a right one rx = -ry0, ry = rx0.
const Step STEPS[] = {
    {"nothing held", {}, {}, {}, false, {}, {}, {}, {}, {}, {}},
    {"keys X and W",
     {SDL_SCANCODE_X, SDL_SCANCODE_W},
     {},
     {},
     false,
     {0x20001, 0, 32767, 0, 0},
     {0x1, 0, 32767, 0, 0},
     {},
     {},
     {},
     {}},
    {"player 1's south button and left stick right",
     {},
     {{SOUTH, 32767, 0, 0, 0}},
     {},
     false,
     {0x40002, 32767, 0, 0, 0},
     {0x2, 32767, 0, 0, 0},
     {},
     {},
     {},
     {}},
    {"player 2's east button and right stick up",
     {},
     {{}, {EAST, 0, 0, 0, -32768}},
     {},
     false,
     {},
     {},
     {0x200001, 0, 0, 0, 32767},
     {},
     {},
     {}},
    {"player 3's north button and stick right",
     {},
     {{}, {}, {NORTH, 32767, 0, 0, 0}},
     {},
     false,
     {},
     {},
     {},
     {0x80004, 0, -32767, 0, 0},
     {},
     {}},
    {"player 4's west button and stick right",
     {},
     {{}, {}, {}, {WEST, 0, 0, 32767, 0}},
     {},
     false,
     {},
     {},
     {},
     {},
     {0x200008, 0, 0, 0, 32767},
     {}},
    {"keys and player 1's pad together: the keyboard's stick wins",
     {SDL_SCANCODE_X, SDL_SCANCODE_W},
     {{SOUTH, 32767, 0, 0, 0}},
     {},
     false,
     {0x20003, 0, 32767, 0, 0},
     {0x3, 0, 32767, 0, 0},
     {},
     {},
     {},
     {}},
    {"a finger on the window",
     {},
     {},
     {{SDL_FINGERDOWN, 1, 0.5f, 0.25f}},
     false,
     {},
     {},
     {},
     {},
     {},
     {1, 1, 640, 180}},
    {"it moves: the start frame keeps its first place",
     {},
     {},
     {{SDL_FINGERMOTION, 1, 0.75f, 0.5f}},
     false,
     {},
     {},
     {},
     {},
     {},
     {1, 0, 640, 180}},
    {"held", {}, {}, {}, false, {}, {}, {}, {}, {}, {1, 0, 960, 360}},
    {"lifted: its end frame",
     {},
     {},
     {{SDL_FINGERUP, 1, 0.75f, 0.5f}},
     false,
     {},
     {},
     {},
     {},
     {},
     {1, 2, 960, 360}},
    {"gone", {}, {}, {}, false, {}, {}, {}, {}, {}, {0, 0, 0, 0}},
    {"a finger on the on-screen A",
     {},
     {},
     {{SDL_FINGERDOWN, 2, 0.93f, 0.47f}},
     false,
     {0x1, 0, 0, 0, 0},
     {0x1, 0, 0, 0, 0},
     {},
     {},
     {},
     {}},
    {"a finger drags the on-screen left stick right",
     {},
     {},
     {{SDL_FINGERUP, 2, 0.93f, 0.47f},
      {SDL_FINGERDOWN, 3, 0.12f, 0.47f},
      {SDL_FINGERMOTION, 3, 0.12f + 216.0f / 1280, 0.47f}},
     false,
     {0x40000, 32767, 0, 0, 0},
     {0, 32767, 0, 0, 0},
     {},
     {},
     {},
     {}},
    {"the sensor turns", {}, {}, {{SDL_FINGERUP, 3, 0.3f, 0.47f}}, true, {}, {}, {}, {}, {}, {}},
    {"still turning", {}, {}, {}, true, {}, {}, {}, {}, {}, {}},
    {"and turning", {}, {}, {}, true, {}, {}, {}, {}, {}, {}},
    {"the sensor stops", {}, {}, {}, false, {}, {}, {}, {}, {}, {}},
};
constexpr int NSTEPS = (int)(sizeof STEPS / sizeof STEPS[0]);

// ---- the child: the runtime and its driver ----

bool s_motion;

int feed(int slot, int sensor, float xyz[3])
{
    if (!s_motion || slot != 0)
        return 0;
    // In SDL's axes: lying flat, gravity reads along SDL's y; turning about the console's z
    // is turning about SDL's y.
    const float g = 9.80665f;
    if (sensor == KIV_SENSOR_ACCEL) {
        xyz[0] = 0, xyz[1] = g, xyz[2] = 0;
        return 1;
    }
    if (sensor == KIV_SENSOR_GYRO) {
        xyz[0] = 0, xyz[1] = 1, xyz[2] = 0;
        return 1;
    }
    return 0;
}

void key(SDL_Scancode sc, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(g_win);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
    SDL_PushEvent(&e);
}

uint64_t mailbox(int k)
{
    uint64_t v = 0;
    mem_read(&v, MAILBOX + 8 * (uint64_t)k, 8);
    return v;
}

bool wait_ack(uint64_t want)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mailbox(1) != want) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        plat_sleep_ns(1000000);
    }
    return true;
}

[[noreturn]] void child(const std::string &root)
{
    if (chdir(root.c_str()) != 0)
        _exit(4);
    std::string game = "--game=" + root + "/Game";
    const char *args[] = {"TROQRecomp",
                          game.c_str(),
                          "--docked=0",
                          "--controls=1",
                          "--gamepad_background=1",
                          "--gamepad_p2_connected=1",
                          "--gamepad_p2_type=2",
                          "--gamepad_p3_connected=1",
                          "--gamepad_p3_type=3",
                          "--gamepad_p4_connected=1",
                          "--gamepad_p4_type=4"};
    int argc = (int)(sizeof args / sizeof args[0]);
    if (kiv_start(argc, (char **)args) != -1)
        _exit(5);
    if (!g_win || SDL_NumJoysticks() > 0) {
        fprintf(stderr, "input-driver: no window, or controllers of the machine's own\n");
        _exit(6);
    }
    g_gamepad_sensor_feed = feed;
    VirtualPad pads[4];
    const uint16_t vendors[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    for (int i = 0; i < 4; i++) {
        pads[i].plug(("Pad " + std::to_string(i + 1)).c_str(), vendors[i], 0x0001);
        // Arrivals are taken one at a time so that each pad gets the next slot.
        for (int t = 0; t < 100 && gamepad_slot_id(i) != pads[i].id(); t++) {
            video_poll();
            SDL_Delay(2);
        }
        if (gamepad_slot_id(i) != pads[i].id()) {
            fprintf(stderr, "input-driver: pad %d is not in slot %d\n", i + 1, i);
            _exit(7);
        }
    }
    if (!wait_ack(1)) {
        fprintf(stderr, "input-driver: the game never got ready\n");
        _exit(8);
    }
    std::vector<SDL_Scancode> held;
    for (int k = 1; k <= NSTEPS; k++) {
        const Step &s = STEPS[k - 1];
        for (SDL_Scancode sc : held)
            key(sc, false);
        for (SDL_Scancode sc : s.keys)
            key(sc, true);
        held = s.keys;
        for (int p = 0; p < 4; p++) {
            for (int b = 0; b < 4; b++)
                pads[p].button(b, (s.pads[p].buttons >> b) & 1);
            pads[p].axis(0, s.pads[p].lx);
            pads[p].axis(1, s.pads[p].ly);
            pads[p].axis(2, s.pads[p].rx);
            pads[p].axis(3, s.pads[p].ry);
        }
        for (const FingerIn &f : s.fingers) {
            SDL_Event e{};
            e.type = f.type;
            e.tfinger.touchId = 1;
            e.tfinger.fingerId = f.id;
            e.tfinger.x = f.x;
            e.tfinger.y = f.y;
            SDL_PushEvent(&e);
        }
        s_motion = s.motion;
        // One turn of the main loop's front end and input service.
        video_poll();
        hid_update();
        fprintf(stderr, "input-driver: step %x samp %llx\n", k, (unsigned long long)g_hid.samp);
        uint64_t go = (uint64_t)k;
        mem_write(MAILBOX, &go, 8);
        if (!wait_ack((uint64_t)k + 1)) {
            fprintf(stderr, "input-driver: the game did not answer step %d\n", k);
            _exit(9);
        }
    }
    mem_write(MAILBOX, &DONE, 8);
    // The game ends the process; this is reached only when it does not.
    plat_sleep_ns(30000000000ll);
    fprintf(stderr, "input-driver: the game did not exit\n");
    _exit(10);
}

// ---- the parent: run, collect, compare ----

struct ChildRun {
    int status = -1;
    std::string out;
};

ChildRun run_child(const std::string &root)
{
    ChildRun r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        child(root);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.out += "\n(the run took longer than 120 s)\n";
            break;
        }
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// The game's line for one button lifo of one step.
std::string button_line(int step, const char *name, const View &v, uint32_t attr, uint32_t style,
                        uint64_t samp)
{
    return "[game] input-game: step " + hex((uint32_t)step) + " " + name + " samp " +
           hex((uint32_t)samp) + " buttons " + hex(v.buttons) + " lx " + hex((uint32_t)v.lx) +
           " ly " + hex((uint32_t)v.ly) + " rx " + hex((uint32_t)v.rx) + " ry " +
           hex((uint32_t)v.ry) + " attr " + hex(attr) + " index " + hex((uint32_t)(samp % 17)) +
           " count " + hex((uint32_t)std::min<uint64_t>(samp, 16)) + " style " + hex(style) + "\n";
}

float f32(const std::string &h)
{
    uint32_t bits = (uint32_t)strtoul(h.c_str(), nullptr, 16);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

TEST(InputGame, TheGameSeesItsControllersTurnByTurn)
{
    VkEnv env(true);
    ASSERT_EQ(env.error(), "");
    TmpDir root{"inputgame"};
    kiv_mkdirs((root.path + "/home").c_str());
    ASSERT_EQ(kiv_copy_tree(TROQ_INPUT_GAME, (root.path + "/Game").c_str()), 0);
    setenv("HOME", (root.path + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root.path + "/home").c_str(), 1);
    unsetenv("APPDATA");
    setenv("CI", "true", 1);

    ChildRun r = run_child(root.path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[game] input-game: styles 0, ids 0, applet resource 0, memory 0, "
                         "mapped 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[game] input-game: done\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[game] input-game: step") != std::string::npos &&
                  r.out.find(" torn ") == std::string::npos,
              true)
        << "no entry read torn";
    EXPECT_TRUE(validation_lines(r.out).empty()) << r.out;

    float last_angle = 0;
    for (int k = 1; k <= NSTEPS; k++) {
        const Step &s = STEPS[k - 1];
        SCOPED_TRACE(std::to_string(k) + ": " + s.name);
        char head[80];
        snprintf(head, sizeof head, "input-driver: step %x samp ", k);
        size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        uint64_t samp = strtoull(r.out.c_str() + at + strlen(head), nullptr, 16);
        EXPECT_EQ(samp, 2u + (uint64_t)k) << "one update per turn after the two at start";
        if (samp == 20) {
            EXPECT_NE(r.out.find("index 3 count 10 style"), std::string::npos)
                << "after 20 pushes: index 3, count 16";
        }
        struct Lifo {
            const char *name;
            const View &v;
            uint32_t attr, style;
        } lifos[] = {{"full", s.full, 1, 1},
                     {"handheld", s.handheld, 21, 2},
                     {"dual", s.dual, 21, 4},
                     {"left", s.left, 5, 8},
                     {"right", s.right, 17, 16}};
        for (const Lifo &l : lifos) {
            std::string want = button_line(k, l.name, l.v, l.attr, l.style, samp);
            EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want;
        }
        std::string touch = "[game] input-game: step " + hex((uint32_t)k) + " touch samp " +
                            hex((uint32_t)samp) + " count " + hex(s.touch.count) + " attr " +
                            hex(s.touch.attr) + " id 0 x " + hex(s.touch.x) + " y " +
                            hex(s.touch.y) + "\n";
        EXPECT_NE(r.out.find(touch), std::string::npos) << "missing: " << touch;

        // Six-axis: at rest the identity and gravity straight down; turning, the matrix is
        // the turn about z by the angle the sensor's rate adds up to.
        std::string six = "[game] input-game: step " + hex((uint32_t)k) + " six samp " +
                          hex((uint32_t)samp) + " acc ";
        size_t p = r.out.find(six);
        ASSERT_NE(p, std::string::npos) << "missing: " << six;
        char acc[3][16], angle[16], m[5][16];
        ASSERT_EQ(sscanf(r.out.c_str() + p + six.size(),
                         "%15s %15s %15s angle %15s m %15s %15s %15s %15s %15s", acc[0], acc[1],
                         acc[2], angle, m[0], m[1], m[2], m[3], m[4]),
                  9);
        EXPECT_EQ(f32(acc[0]), 0.0f);
        EXPECT_EQ(f32(acc[1]), 0.0f);
        EXPECT_EQ(f32(acc[2]), -1.0f) << "gravity straight down";
        float a = f32(angle);
        if (!s.motion) {
            EXPECT_EQ(a, 0.0f);
            const float id[5] = {1, 0, 0, 1, 1};
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(f32(m[i]), id[i]) << i;
            last_angle = 0;
            continue;
        }
        EXPECT_GT(a, last_angle) << "the angle grows while the sensor turns";
        last_angle = a;
        EXPECT_NEAR(f32(m[0]), cosf(a), 1e-3);
        EXPECT_NEAR(f32(m[1]), -sinf(a), 1e-3);
        EXPECT_NEAR(f32(m[2]), sinf(a), 1e-3);
        EXPECT_NEAR(f32(m[3]), cosf(a), 1e-3);
        EXPECT_NEAR(f32(m[4]), 1.0f, 1e-6);
    }
}

} // namespace
