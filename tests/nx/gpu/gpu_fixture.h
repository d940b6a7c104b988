// Command lists run through the GPU worker, for tests: guest memory mapped into the GPU
// address space, a command-list builder written from the header format, submissions as the
// driver service makes them, waits on the worker with deadlines, the worker's log lines,
// and the 3D methods the engine received.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/maxwell/maxwell3d.h"
#include "nx/gpu/worker.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"

namespace gputest {

// Guest memory at CPU, seen by the GPU at GVA; commands in the first half, data after.
constexpr uint64_t CPU = 0x40000000, GVA = 0xB00000000, SIZE = 0x400000, DATA = GVA + 0x200000;

// A command list, header by header.
struct Cmds {
    std::vector<uint32_t> w;
    static uint32_t hdr(uint32_t mode, uint32_t count, uint32_t sub, uint32_t method)
    {
        return mode << 29 | count << 16 | sub << 13 | method;
    }
    Cmds &inc(uint32_t sub, uint32_t method, std::vector<uint32_t> v)
    {
        w.push_back(hdr(1, (uint32_t)v.size(), sub, method));
        w.insert(w.end(), v.begin(), v.end());
        return *this;
    }
    Cmds &non_inc(uint32_t sub, uint32_t method, std::vector<uint32_t> v)
    {
        w.push_back(hdr(3, (uint32_t)v.size(), sub, method));
        w.insert(w.end(), v.begin(), v.end());
        return *this;
    }
    Cmds &imm(uint32_t sub, uint32_t method, uint32_t value)
    {
        w.push_back(hdr(4, value, sub, method));
        return *this;
    }
    Cmds &once(uint32_t sub, uint32_t method, std::vector<uint32_t> v)
    {
        w.push_back(hdr(5, (uint32_t)v.size(), sub, method));
        w.insert(w.end(), v.begin(), v.end());
        return *this;
    }
    Cmds &raw(uint32_t word)
    {
        w.push_back(word);
        return *this;
    }
    // Host methods.
    Cmds &bind(uint32_t sub, uint32_t cls) { return inc(sub, 0, {cls}); }
    Cmds &sem(uint64_t gva, uint32_t payload, uint32_t op)
    {
        return inc(0, 4, {(uint32_t)(gva >> 32), (uint32_t)gva, payload, op});
    }
    Cmds &syncpt_incr(uint32_t id) { return inc(0, 29, {id << 8 | 1}); }
    Cmds &syncpt_wait(uint32_t id, uint32_t value) { return inc(0, 28, {value, id << 8}); }
};

struct Method {
    uint32_t channel, method, value;
    int last;
    bool operator==(const Method &o) const
    {
        return channel == o.channel && method == o.method && value == o.value && last == o.last;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Method &m)
{
    return os << "{ch " << m.channel << ", " << std::hex << m.method << ", " << m.value << std::dec
              << ", " << m.last << "}";
}

inline std::mutex g_trace_lk;
inline std::vector<Method> g_trace;

inline void trace_3d(GpuChannel *ch, uint32_t method, uint32_t value, int last)
{
    std::lock_guard<std::mutex> g(g_trace_lk);
    g_trace.push_back({ch->id, method, value, last});
}

// The 3D methods a channel received so far.
inline std::vector<Method> traced(uint32_t channel)
{
    std::lock_guard<std::mutex> g(g_trace_lk);
    std::vector<Method> v;
    for (const Method &m : g_trace)
        if (m.channel == channel)
            v.push_back(m);
    return v;
}

// Runs fn on the GPU worker behind the listed channels' queued work; false when it has not
// run within 5 s.
template <class F>
bool on_worker(F fn, std::vector<uint32_t> chans = {})
{
    struct Box {
        F fn;
        std::atomic<bool> done{false};
    };
    Box *b = new Box{fn};
    gpu_call(
        [](void *arg) {
            Box *x = (Box *)arg;
            x->fn();
            x->done.store(true, std::memory_order_release);
        },
        b, chans.data(), (uint32_t)chans.size());
    for (int i = 0; i < 5000 && !b->done.load(std::memory_order_acquire); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool done = b->done.load(std::memory_order_acquire);
    if (done)
        delete b; // else the worker may still run it: leave it
    return done;
}

inline bool drain(std::vector<uint32_t> chans)
{
    return on_worker([] {}, chans);
}

template <class F>
bool eventually(F cond, int ms = 5000)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The worker's log lines while this lives.
struct WorkerLog {
    FILE *f = tmpfile();
    WorkerLog()
    {
        FILE *file = f;
        EXPECT_TRUE(on_worker([file] { tls_log_redirect = file; }));
    }
    ~WorkerLog()
    {
        EXPECT_TRUE(on_worker([] { tls_log_redirect = nullptr; }));
        fclose(f);
    }
    std::string text()
    {
        std::string s;
        FILE *file = f;
        // Read on the worker, after everything it logged so far.
        on_worker([&s, file] {
            fflush(file);
            rewind(file);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, file)) > 0)
                s.append(buf, n);
            fseek(file, 0, SEEK_END);
        });
        return s;
    }
};

class Gpu : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool once = [] {
            mem_init();
            EXPECT_EQ(mem_map(CPU, SIZE, MS_NORMAL, PERM_RW), 0);
            EXPECT_EQ(gmmu_map(GVA, CPU, SIZE), 0);
            g_maxwell3d_trace = trace_3d;
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_trace_lk);
        g_trace.clear(); // channel ids of earlier tests come back
    }
    void TearDown() override
    {
        // Every channel of the test retired, behind its work.
        for (uint32_t ch : chans) {
            gpu_call([](void *a) { gpu_channel_retire((uint32_t)(uintptr_t)a); },
                     (void *)(uintptr_t)ch, &ch, 1);
        }
        EXPECT_TRUE(drain({}));
    }

    uint32_t channel()
    {
        uint32_t id = syncpt_alloc();
        chans.push_back(id);
        return id;
    }
    // Puts the words into command memory; answers their GPFIFO entry.
    uint64_t put(const Cmds &c, bool sync = false)
    {
        static std::atomic<uint64_t> next{0};
        uint64_t bytes = (4 * c.w.size() + 15) & ~15ull;
        uint64_t off = next.fetch_add(bytes ? bytes : 16);
        EXPECT_LT(off + bytes, 0x200000u) << "command memory used up";
        if (!c.w.empty()) {
            EXPECT_EQ(mem_write(CPU + off, c.w.data(), 4 * c.w.size()), 0);
        }
        return (GVA + off) | (uint64_t)c.w.size() << 42 | (uint64_t)sync << 63;
    }
    // A data word of guest memory at GPU address gva (inside DATA).
    static uint32_t word(uint64_t gva)
    {
        uint32_t v = 0;
        EXPECT_EQ(mem_read(&v, CPU + (gva - GVA), 4), 0);
        return v;
    }
    static void set_word(uint64_t gva, uint32_t v)
    {
        EXPECT_EQ(mem_write(CPU + (gva - GVA), &v, 4), 0);
    }
    // A submission as the driver service hands it over.
    static void submit(uint32_t ch, std::vector<uint64_t> e, uint32_t incs = 0,
                       uint32_t wait_id = GPU_NO_FENCE, uint32_t wait_val = 0, uint32_t expect = 0)
    {
        pm_lock(&nv.submit_lk);
        gpu_submit(e.data(), (uint32_t)e.size(), ch, incs, wait_id, wait_val, expect);
        pm_unlock(&nv.submit_lk);
    }

    std::vector<uint32_t> chans;
};

} // namespace gputest
