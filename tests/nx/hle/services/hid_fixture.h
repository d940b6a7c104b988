// The input service for tests: started as the runtime starts it, its shared memory read
// back as the game reads it (lifo headers, the newest entries, npad headers), the players'
// pad state set by hand as the front end would write it, and a client session on "hid".
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "nx/hle/services/applet_fixture.h"
#include "nx/hle/services/hid.h"
#include "nx/hle/services/hid_shm.h"
#include "nx/runtime/settings.h"

namespace hidtest {

using amtest::Answer;
using amtest::Client;
using amtest::le;
using amtest::Obj;
using namespace ipcmsg;

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline uint64_t npad(int entry, uint64_t off)
{
    return HID_NPAD_BASE + (uint64_t)entry * HID_NPAD_SIZE + off;
}

inline uint64_t shm64(uint64_t off)
{
    uint64_t v = 0;
    EXPECT_EQ(kshmem_read(g_hid.shm, off, &v, 8), 0);
    return v;
}

inline uint32_t shm32(uint64_t off)
{
    uint32_t v = 0;
    EXPECT_EQ(kshmem_read(g_hid.shm, off, &v, 4), 0);
    return v;
}

struct LifoHead {
    uint64_t capacity, index, count;
};

inline LifoHead head(uint64_t lifo)
{
    return {shm64(lifo + 8), shm64(lifo + 16), shm64(lifo + 24)};
}

// Entry k (or the newest for -1) of a lifo: its sequence word and state bytes.
struct Entry {
    uint64_t seq = 0;
    std::vector<uint8_t> state;
    uint64_t u64(size_t at) const
    {
        uint64_t v;
        memcpy(&v, state.data() + at, 8);
        return v;
    }
    uint32_t u32(size_t at) const
    {
        uint32_t v;
        memcpy(&v, state.data() + at, 4);
        return v;
    }
    int32_t i32(size_t at) const { return (int32_t)u32(at); }
    float f32(size_t at) const
    {
        float v;
        memcpy(&v, state.data() + at, 4);
        return v;
    }
    bool zero_after_sampling() const
    {
        for (size_t i = 8; i < state.size(); i++)
            if (state[i])
                return false;
        return true;
    }
};

inline Entry entry(uint64_t lifo, uint64_t size, int k = -1)
{
    if (k < 0)
        k = (int)head(lifo).index;
    uint64_t at = lifo + HID_LIFO_HEADER + (uint64_t)k * size;
    Entry e;
    e.seq = shm64(at);
    e.state.resize(size - 8);
    EXPECT_EQ(kshmem_read(g_hid.shm, at + 8, e.state.data(), size - 8), 0);
    return e;
}

// The newest button entry of an npad entry's lifo.
struct Buttons {
    uint64_t sampling, buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes;
};

inline Buttons buttons(int npad_entry, uint64_t lifo)
{
    Entry e = entry(npad(npad_entry, lifo), HID_BUTTON_ENTRY);
    return {e.u64(0), e.u64(8), e.i32(16), e.i32(20), e.i32(24), e.i32(28), e.u32(32)};
}

// An npad entry's header fields.
struct Header {
    uint32_t style, assignment, device_type;
    uint64_t properties;
    uint8_t footer;
};

inline Header header(int npad_entry)
{
    uint8_t footer = 0;
    EXPECT_EQ(kshmem_read(g_hid.shm, npad(npad_entry, NPAD_FOOTER), &footer, 1), 0);
    return {shm32(npad(npad_entry, NPAD_STYLE)), shm32(npad(npad_entry, NPAD_ASSIGNMENT)),
            shm32(npad(npad_entry, NPAD_DEVICE_TYPE)), shm64(npad(npad_entry, NPAD_PROPERTIES)),
            footer};
}

// One player as the front end would leave it.
inline void plug(int player, PadKind kind, uint32_t source_id, bool connected = true)
{
    input_style_lock();
    PadState *p = player_pad(player);
    *p = PadState{};
    p->connected = connected;
    p->kind = kind;
    p->source_id = source_id;
    input_style_unlock();
}

inline void unplug_all()
{
    input_style_lock();
    for (int i = 0; i < HID_PLAYERS; i++)
        *player_pad(i) = PadState{};
    g_pad.connected = 1;
    input_style_unlock();
}

inline PadState pad(int player)
{
    input_style_lock();
    PadState s = *player_pad(player);
    input_style_unlock();
    return s;
}

class Hid : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 0;
        g_opt_docked = 1;
        unplug_all();
        svc_hid_init();
        hid = cl.open(svc_open("hid"));
    }
    // A command with the process id and its argument bytes (at least `size` of them).
    Answer pid_call(uint32_t cmd, std::vector<uint8_t> args, size_t size = 0)
    {
        Req r;
        r.cmd = cmd;
        r.pid = true;
        if (args.size() < size)
            args.resize(size);
        r.args = std::move(args);
        return cl.call(hid, r);
    }
    Answer plain_call(uint32_t cmd, std::vector<uint8_t> args = {})
    {
        return cl.call(hid, cmd, std::move(args));
    }
    // Command 102 with the given ids.
    Answer supported_ids(const std::vector<uint32_t> &ids)
    {
        std::copy(ids.begin(), ids.end(), (uint32_t *)(g_mem + BUF));
        Req r;
        r.cmd = 102;
        r.pid = true;
        r.args = le(0, 8);
        r.x = {{BUF, 4 * ids.size()}};
        return cl.call(hid, r);
    }
    Answer styles(uint32_t set) { return pid_call(100, le(set, 16)); }
    Client cl;
    Obj hid;
};

} // namespace hidtest
