// A memory handle the game frees on another thread while an NVDEC job uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/nvdec_jobs.h"

namespace {

using namespace vidtest;

// A memory handle the game frees while a job uses it: the free waits for the job, which
// writes its picture into memory that is still the game's to give; the next job naming the
// forgotten surface fails cleanly; a surface mapped anew decodes again.
struct FreeDuringJob {
    uint32_t fd = 0, handle = 0;
    uint64_t io = 0; // guest buffers of the freeing thread's request
    std::thread th;
    std::atomic<int> done{0};
    int returned_during_job = -1;
    uint32_t nv = 0xFFFFFFFF;
};
FreeDuringJob *g_free;

void free_from_another_thread()
{
    FreeDuringJob &f = *g_free;
    f.th = std::thread([&f] {
        // A session and buffers of its own, as another game thread would have.
        KSession *s = open_session(new_nvdrv());
        std::vector<uint8_t> in = words({f.handle, 0, 0, 0, 0, 0});
        EXPECT_EQ(mem_write(f.io, in.data(), in.size()), 0);
        Req r;
        r.cmd = 1;
        r.args = words({f.fd, code(RW, 24, 1, 5)});
        r.a.push_back({f.io, 24});
        r.b.push_back({f.io + 0x100, 24});
        Answer a = call(s, r);
        f.nv = a.u32(0);
        f.done = 1;
        kobj_unref(&s->o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.returned_during_job = f.done.load();
}

TEST_F(NvdecH264, AHandleFreedDuringAJobWaitsForTheJob)
{
    const Stream &s = stream(k_baseline);
    ASSERT_TRUE(s.ok);
    Submitter sub(*this, nvdec, k_baseline.w, k_baseline.h, {});
    std::vector<std::vector<h264t::Nal>> pics = sub.pictures(s.bytes);
    FreeDuringJob f;
    f.fd = nvmap;
    f.handle = sub.surf[0].handle;
    f.io = galloc(0x1000);
    g_free = &f;
    g_nvdec_job_hook = free_from_another_thread;
    Decoded d = sub.job(pics[0]); // into surface 0
    g_nvdec_job_hook = nullptr;
    f.th.join();
    std::erase(handles, f.handle);
    EXPECT_EQ(f.returned_during_job, 0) << "the free returned while the job still ran";
    EXPECT_EQ(f.nv, 0u);
    EXPECT_TRUE(status_is(d, mbs_of(k_baseline), 0, 0)) << status_text(d);
    EXPECT_EQ(frame_diff(d.pic, s.frames[0]), "");

    // Surface 0 is forgotten: a job naming it fails, and its fence is still reached.
    mark_surfaces(sub);
    std::vector<uint8_t> bits = sub.bitstream_of(pics[0]);
    Decoded gone = sub.send(sub.setup_of(pics[0][0], (uint32_t)bits.size(), 0), bits);
    EXPECT_TRUE(gone.fence_reached);
    EXPECT_TRUE(status_is(gone, 0, mbs_of(k_baseline), 1)) << status_text(gone);
    EXPECT_TRUE(surfaces_marked(sub));

    // A new handle in its place, mapped anew.
    sub.surf[0].handle = handle(sub.luma_bytes + sub.chroma_bytes, &sub.surf[0].addr);
    sub.surf[0].iova = map1(nvdec, sub.surf[0].handle);
    sub.njobs = 0;
    Decoded again = sub.job(pics[0]);
    EXPECT_TRUE(status_is(again, mbs_of(k_baseline), 0, 0)) << status_text(again);
    EXPECT_EQ(frame_diff(again.pic, s.frames[0]), "");
}

} // namespace
