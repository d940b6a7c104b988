// The GPU driver service as a game reaches it, for tests: a session over the IPC layer,
// device files opened by path, and control codes sent with each buffer form of the game's
// library, their argument bytes copied through guest memory as the game's would be.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/worker.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace nvtest {

using namespace ipcmsg;

// Guest buffers of the requests, and guest memory for memory handles.
constexpr uint64_t IN = BUF, OUT = BUF + 0x4000, EXTRA = BUF + 0x8000, PATH = BUF + 0xC000;
constexpr uint64_t MEM = 0x20000000, MEM_SIZE = 0x400000;

// How a control code's buffers travel: as mapped buffers (A, B), as pointer buffers (X,
// C), or in the library's automatic form, where each buffer is sent both ways and one of
// the two is empty.
enum Form { MAP, PTR, AUTO_MAP, AUTO_PTR };

inline uint32_t code(uint32_t dir, uint32_t size, uint32_t type, uint32_t nr)
{
    return dir << 30 | size << 16 | type << 8 | nr;
}
enum : uint32_t { NONE = 0, W = 1, R = 2, RW = 3 }; // direction bits: game writes, game reads

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> v(4 * w.size());
    size_t i = 0;
    for (uint32_t x : w)
        memcpy(&v[4 * i++], &x, 4);
    return v;
}

inline uint32_t word_at(const std::vector<uint8_t> &v, size_t off)
{
    uint32_t x = 0;
    if (off + 4 <= v.size())
        memcpy(&x, &v[off], 4);
    return x;
}

inline uint64_t dword_at(const std::vector<uint8_t> &v, size_t off)
{
    return (uint64_t)word_at(v, off) | (uint64_t)word_at(v, off + 4) << 32;
}

inline void set32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    if (v.size() < off + 4)
        v.resize(off + 4);
    memcpy(&v[off], &x, 4);
}

inline void set64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
    set32(v, off, (uint32_t)x);
    set32(v, off + 4, (uint32_t)(x >> 32));
}

// What a control code answered: the IPC result, the NvResult and the output buffer.
struct Io {
    uint32_t ipc = 0, nv = 0;
    std::vector<uint8_t> out;
};

// One GPFIFO submission as the GPU worker was handed it.
struct Sub {
    std::vector<uint64_t> entries;
    uint32_t channel, incs, wait_id, wait_val, expect;
};
inline std::vector<Sub> g_subs;

inline void record_submit(const uint64_t *e, uint32_t n, uint32_t channel, uint32_t incs,
                          uint32_t wait_id, uint32_t wait_val, uint32_t expect)
{
    g_subs.push_back({std::vector<uint64_t>(e, e + n), channel, incs, wait_id, wait_val, expect});
}

class NvDrv : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool once = [] {
            mem_init();
            EXPECT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
            EXPECT_EQ(mem_map(MEM, MEM_SIZE, MS_NORMAL, PERM_RW), 0);
            nv_init();
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 0;
        s = open_session(new_nvdrv());
        g_subs.clear();
        g_gpu_submit_hook = record_submit;
    }
    void TearDown() override
    {
        for (uint32_t fd : fds)
            close(fd);
        g_gpu_submit_hook = nullptr;
        kobj_unref(&s->o);
    }

    // Opens a device file; answers the descriptor (kept for closing) and its result.
    uint32_t open(const std::string &path, uint32_t *res = nullptr)
    {
        EXPECT_EQ(mem_write(PATH, path.c_str(), path.size() + 1), 0);
        Req r;
        r.cmd = 0;
        r.a.push_back({PATH, path.size()});
        Answer a = call(s, r);
        EXPECT_EQ(a.rc, 0u);
        uint32_t fd = a.u32(0);
        if (res)
            *res = a.u32(4);
        if (a.u32(4) == 0)
            fds.push_back(fd);
        return fd;
    }
    uint32_t close(uint32_t fd)
    {
        Req r;
        r.cmd = 2;
        r.args = words({fd});
        Answer a = call(s, r);
        EXPECT_EQ(a.rc, 0u);
        std::erase(fds, fd);
        return a.u32(0);
    }

    // Sends a control code: `in` is the input buffer's bytes (none: no input buffer),
    // out_size the output buffer's size (0: none). The output buffer starts filled with
    // 0xEE, so what comes back shows how much was copied. cmd 11 or 12 adds the extra
    // buffer at EXTRA of extra_size bytes.
    Io ioctl(uint32_t fd, uint32_t c, const std::vector<uint8_t> &in, size_t out_size,
             Form form = AUTO_PTR, uint32_t cmd = 1, uint64_t extra_size = 0)
    {
        std::vector<uint8_t> fill(0x4000, 0xEE);
        EXPECT_EQ(mem_write(OUT, fill.data(), fill.size()), 0);
        if (!in.empty()) {
            EXPECT_EQ(mem_write(IN, in.data(), in.size()), 0);
        }
        Req r;
        r.cmd = cmd;
        r.args = words({fd, c});
        using B = std::pair<uint64_t, uint64_t>;
        bool map = form == MAP || form == AUTO_MAP;
        bool two = form == AUTO_MAP || form == AUTO_PTR;
        auto add = [&](std::vector<B> &mapped, std::vector<B> &ptr, uint64_t at, uint64_t n) {
            B data{at, n}, empty{0, 0};
            if (map || two)
                mapped.push_back(map ? data : empty);
            if (!map || two)
                ptr.push_back(map ? empty : data);
        };
        auto add_in = [&](uint64_t at, uint64_t n) { add(r.a, r.x, at, n); };
        auto add_out = [&](uint64_t at, uint64_t n) { add(r.b, r.c, at, n); };
        add_in(in.empty() ? 0 : IN, in.size());
        if (cmd == 11)
            add_in(EXTRA, extra_size);
        add_out(out_size ? OUT : 0, out_size);
        if (cmd == 12)
            add_out(EXTRA, extra_size);
        Answer a = call(s, r);
        Io io;
        io.ipc = a.rc;
        io.nv = a.u32(0);
        io.out.resize(out_size + 16);
        EXPECT_EQ(mem_read(io.out.data(), OUT, io.out.size()), 0);
        return io;
    }

    // A handle of the given size allocated at a guest address; answers its number.
    uint32_t nvmap_handle(uint32_t nvmap, uint32_t size, uint64_t addr)
    {
        Io c = ioctl(nvmap, code(RW, 8, 1, 1), words({size, 0}), 8);
        EXPECT_EQ(c.nv, 0u);
        uint32_t h = word_at(c.out, 4);
        std::vector<uint8_t> a = words({h, 0, 0, 0x1000, 0, 0});
        set64(a, 24, addr);
        EXPECT_EQ(ioctl(nvmap, code(RW, 32, 1, 4), a, 32).nv, 0u);
        return h;
    }

    KSession *s = nullptr;
    std::vector<uint32_t> fds;
};

// Waits at most 5 s for cond to hold (the GPU worker runs behind the caller).
template <class F>
bool eventually(F cond)
{
    for (int i = 0; i < 5000; i++) {
        if (cond())
            return true;
        plat_sleep_ns(1000000);
    }
    return cond();
}

// Whether a syncpoint id is allocated, read as the driver reads it.
inline bool syncpt_taken(uint32_t id)
{
    pm_lock(&nv.sync_lk);
    bool used = nv.syncpt_used[id] || nv.syncpt_gpu[id];
    pm_unlock(&nv.sync_lk);
    return used;
}

// The guest page, run hint and valid bit of the page-table entry of gva (0: none).
inline uint64_t pte(uint64_t gva)
{
    GmmuLeaf *l = nv.gmmu[(gva >> 24) & 0xFFFF].load();
    return l ? l->e[(gva >> 12) & 0xFFF].load() : 0;
}

inline uint64_t entry(uint64_t cpu, uint64_t hint)
{
    return cpu | hint << 1 | 1;
}

} // namespace nvtest
