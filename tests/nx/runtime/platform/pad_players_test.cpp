// The players' pad state between its writer and its readers: the front end's turns on one
// thread (a virtual controller changing under them), the input service's reads and rumble
// writes on others, each under the locks in their one order. The ThreadSanitizer pass runs
// this with its race and lock-order checks.
#include "nx/runtime/platform/pad_players.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"

TEST(PadPlayers, WriterAndInputServiceReadersKeepTheLockOrder)
{
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    svc_hid_init();
    gamepad_scan();
    if (SDL_NumJoysticks() > 0)
        GTEST_SKIP() << "this machine has controllers of its own";
    VirtualPad pad;
    pad.plug("Pad A", 0x1111, 0x0001);
    video_poll();
    ASSERT_EQ(gamepad_slot_id(0), pad.id());

    constexpr int TURNS = 400;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};

    // The input service: every read sees one turn whole (south held exactly when the stick
    // is right), and the rumble it writes goes back to the device on a later turn.
    auto reader = [&] {
        uint32_t k = 0;
        while (!done) {
            input_style_lock();
            PadState *p = player_pad(0);
            bool pressed = (p->buttons & NPAD_B) != 0;
            bool right = p->lx == 32767;
            if (pressed != right || p->connected != 1 || p->source_id != pad.id())
                torn++;
            p->rumble[0] = 0x00010000u * (++k % 100 + 1);
            input_style_unlock();
            reads++;
            std::this_thread::yield();
        }
    };
    auto counter = [&] {
        while (!done) {
            int32_t first = -1;
            if (hid_connected_players(&first) != 1 || first != 0)
                torn++;
            std::this_thread::yield();
        }
    };
    // The front end: the device changes between turns, never during one. On a loaded
    // machine the readers may get no core before the turns are over: the writer goes on
    // until they have read and their rumble came back (within 20 s).
    auto writer = [&] {
        auto t0 = std::chrono::steady_clock::now();
        auto late = [&] {
            return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20);
        };
        for (int t = 0; t < TURNS || ((reads < 2 || pad.rumbles == 0 || pad.high == 0) && !late());
             t++) {
            bool on = t & 1;
            pad.button(0, on);
            pad.axis(0, on ? 32767 : 0);
            video_poll();
            std::this_thread::yield();
        }
        done = true;
    };

    auto all = std::async(std::launch::async, [&] {
        std::thread r1(reader), r2(reader), c(counter), w(writer);
        w.join();
        r1.join();
        r2.join();
        c.join();
    });
    if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the threads are still running after 60 s: a lock is never released";
        fflush(nullptr);
        _exit(1);
    }
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_GT(pad.rumbles, 0) << "the readers' rumble reached the device";
    EXPECT_GT(pad.high, 0);
    pad.unplug();
    video_poll();
}
