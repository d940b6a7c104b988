// The input shared memory between its writer and the game: the main thread runs front-end
// turns and input updates while a virtual controller changes between them, a guest thread
// maps the memory and reads player 1's lifo the way a game does (newest index, sequence
// word, state, sequence word again), now and then unmapping and mapping it again, and
// another thread sends the service commands that take the same locks. No read that the
// sequence words call whole may be torn; the ThreadSanitizer pass runs this too.
#include <atomic>
#include <chrono>
#include <thread>

#include "nx/hle/services/hid_fixture.h"
#include "nx/hle/svc/svc_fixture.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"

namespace {

struct Seen {
    std::atomic<uint64_t> whole{0}, retried{0}, torn{0}, backwards{0}, maps{0};
};

// One read of player 1's newest full-key entry through the guest's own mapping; 1 when
// the sequence words call it whole.
int read_newest(const uint8_t *shm, uint64_t *sampling, bool *consistent)
{
    const uint64_t *lifo = (const uint64_t *)(shm + hidtest::npad(0, NPAD_LIFO_FULL_KEY));
    uint64_t index = __atomic_load_n(&lifo[2], __ATOMIC_ACQUIRE);
    if (index >= HID_LIFO_ENTRIES)
        return -1;
    const uint64_t *e = lifo + 4 + index * (HID_BUTTON_ENTRY / 8);
    uint64_t s1 = __atomic_load_n(&e[0], __ATOMIC_ACQUIRE), st[5];
    // Acquire loads keep the second look at the sequence word after the state's.
    for (int k = 0; k < 5; k++)
        st[k] = __atomic_load_n(&e[1 + k], __ATOMIC_ACQUIRE);
    uint64_t s2 = __atomic_load_n(&e[0], __ATOMIC_RELAXED);
    if ((s1 & 1) || s1 != s2)
        return 0;
    int32_t lx = (int32_t)(uint32_t)st[2];
    *sampling = st[0];
    // The front end holds south exactly while the stick is right.
    *consistent = st[0] == s1 / 2 && ((st[1] & NPAD_B) != 0) == (lx == 32767);
    return 1;
}

TEST(HidThreads, TheGameReadsWholeEntriesWhileTheFrontEndWrites)
{
    svct::init();
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    svc_hid_init();
    gamepad_scan();
    if (SDL_NumJoysticks() > 0)
        GTEST_SKIP() << "this machine has controllers of its own";
    VirtualPad pad;
    pad.plug("Pad A", 0x1111, 0x0001);
    video_poll();
    hid_update();
    ASSERT_EQ(gamepad_slot_id(0), pad.id());

    uint32_t h = h_new(&g_hid.shm->o);
    const uint64_t at = g_layout.alias + 0x400000;
    std::atomic<bool> done{false};
    Seen seen;
    svct::Guest game = svct::spawn([&](CPU *c) {
        uint64_t last = 0;
        while (!done.load()) {
            if (svct::call(c, 0x13, {h, at, HID_SHM_SIZE, 1}) != 0) {
                seen.torn++;
                return;
            }
            seen.maps++;
            for (int i = 0; i < 500; i++) {
                uint64_t n = 0;
                bool ok = false;
                int r = read_newest(c->mem + at, &n, &ok);
                if (r < 0 || (r == 1 && !ok))
                    seen.torn++;
                if (r == 0) {
                    seen.retried++;
                    continue;
                }
                seen.whole++;
                if (n < last)
                    seen.backwards++;
                last = n;
            }
            EXPECT_EQ(svct::call(c, 0x14, {h, at, HID_SHM_SIZE}), 0u);
        }
    });

    // The game's other threads: commands that take the pad input and style locks.
    KSession *s = session_create(svc_open("hid"));
    kobj_ref(&s->o);
    std::thread commands([&] {
        hidtest::Client cl;
        hidtest::Obj hid{s, 0};
        for (uint32_t k = 0; !done.load(); k++) {
            ipcmsg::Req r;
            r.pid = true;
            r.cmd = 201;
            r.args = hidtest::le(0x3, 4);
            float v[4] = {(float)(k % 10) / 10, 160, 0.5f, 320};
            r.args.insert(r.args.end(), (uint8_t *)v, (uint8_t *)v + 16);
            r.args.resize(32);
            EXPECT_EQ(cl.call(hid, r).rc, 0u);
            r.cmd = 100;
            r.args = hidtest::le(0x7F, 16);
            EXPECT_EQ(cl.call(hid, r).rc, 0u);
            r.cmd = 211;
            r.args = hidtest::le(0x3, 16);
            EXPECT_EQ(cl.call(hid, r).u32(), 1u);
            int32_t first = -1;
            EXPECT_GE(hid_connected_players(&first), 1);
            std::this_thread::yield();
        }
    });

    // The front end's turns: the device changes between turns, never during one.
    const int TURNS = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < TURNS || seen.maps.load() < 3; t++) {
        bool on = t & 1;
        pad.button(0, on);
        pad.axis(0, on ? 32767 : 0);
        video_poll();
        hid_update();
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            ADD_FAILURE() << "the game thread mapped the memory only " << seen.maps.load()
                          << " times in 60 s";
            break;
        }
    }
    done = true;
    commands.join();
    svct::join(game);
    kobj_unref(&s->o);
    EXPECT_EQ(seen.torn.load(), 0u);
    EXPECT_EQ(seen.backwards.load(), 0u);
    EXPECT_GT(seen.whole.load(), 0u);
    EXPECT_GE(seen.maps.load(), 3u);
    // The update kept going after the game's last unmap: the entries landed in the host copy.
    uint64_t n = 0;
    bool ok = false;
    EXPECT_EQ(read_newest(kshmem_ptr(g_hid.shm), &n, &ok), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, g_hid.samp);
}

} // namespace
