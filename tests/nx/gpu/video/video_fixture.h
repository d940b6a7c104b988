// The video engines as a game reaches them, for tests: the GPU driver service's session
// (nvdrv_fixture.h) with "/dev/nvmap", "/dev/nvhost-nvdec" and "/dev/nvhost-ctrl" open,
// memory handles in guest memory of the test's own, the channel's control codes (syncpoints,
// MAP_BUFFER, SUBMIT with command buffers, syncpoint increments and fences), a command-stream
// writer, and the block-linear layout read back from guest memory.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nx/hle/services/nvdrv_fixture.h"
#include "nx/memory/memory.h"

namespace vidtest {

using namespace nvtest;

// Guest memory for the tests' handles: command buffers, picture setups, bitstreams, status
// records and surfaces.
constexpr uint64_t VMEM = 0x40000000, VMEM_SIZE = 0x6000000;

// The channels' control codes (group 0).
enum : uint32_t {
    H1_SUBMIT = 1,
    H1_GET_SYNCPOINT = 2,
    H1_GET_WAITBASE = 3,
    H1_MAP_BUFFER = 9,
    H1_UNMAP_BUFFER = 10,
};

inline uint32_t h1_code(uint32_t nr, uint32_t size)
{
    return code(RW, size, 0, nr);
}

// Host1x command-stream words.
struct Cmds {
    std::vector<uint32_t> w;
    void setclass(uint32_t cls, uint32_t off = 0, uint32_t mask = 0)
    {
        w.push_back(off << 16 | cls << 6 | mask);
    }
    void incr(uint32_t off, std::initializer_list<uint32_t> data)
    {
        w.push_back(1u << 28 | off << 16 | (uint32_t)data.size());
        w.insert(w.end(), data);
    }
    void nonincr(uint32_t off, std::initializer_list<uint32_t> data)
    {
        w.push_back(2u << 28 | off << 16 | (uint32_t)data.size());
        w.insert(w.end(), data);
    }
    void mask(uint32_t off, uint32_t m, std::initializer_list<uint32_t> data)
    {
        w.push_back(3u << 28 | off << 16 | m);
        w.insert(w.end(), data);
    }
    void imm(uint32_t off, uint32_t v) { w.push_back(4u << 28 | off << 16 | (v & 0xFFFF)); }
    // One engine method: its number to host register 0x10, its value to 0x11.
    void method(uint32_t m, uint32_t v) { incr(0x10, {m, v}); }
};

struct CmdBuf {
    uint32_t handle, offset, words;
};
struct Incr {
    uint32_t id, count;
};

struct Submitted {
    uint32_t nv = 0;
    std::vector<uint32_t> fences; // as they came back
};

class Video : public NvDrv {
  public:
    static void SetUpTestSuite()
    {
        NvDrv::SetUpTestSuite();
        static bool once = [] {
            EXPECT_EQ(mem_map(VMEM, VMEM_SIZE, MS_NORMAL, PERM_RW), 0);
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        NvDrv::SetUp();
        nvmap = open("/dev/nvmap");
        nvdec = open("/dev/nvhost-nvdec");
        ctrl = open("/dev/nvhost-ctrl");
        next = VMEM;
    }
    void TearDown() override
    {
        for (uint32_t h : std::vector<uint32_t>(handles))
            free_handle(h);
        NvDrv::TearDown();
    }

    // Zeroed guest memory of the test's own, 64 KiB aligned.
    uint64_t galloc(uint64_t size)
    {
        uint64_t a = next;
        next += (size + 0xFFFF) & ~0xFFFFull;
        EXPECT_LE(next, VMEM + VMEM_SIZE) << "the tests' guest memory is full";
        EXPECT_EQ(mem_zero(a, size), 0);
        return a;
    }
    // A memory handle of `size` bytes at new guest memory (its address in *addr).
    uint32_t handle(uint64_t size, uint64_t *addr = nullptr)
    {
        uint64_t a = galloc(size);
        uint32_t h = nvmap_handle(nvmap, (uint32_t)size, a);
        handles.push_back(h);
        if (addr)
            *addr = a;
        return h;
    }
    uint32_t free_handle(uint32_t h)
    {
        std::erase(handles, h);
        return ioctl(nvmap, code(RW, 24, 1, 5), words({h, 0, 0, 0, 0, 0}), 24).nv;
    }

    uint32_t syncpoint(uint32_t fd, uint32_t index, uint32_t *res = nullptr)
    {
        Io io = ioctl(fd, h1_code(H1_GET_SYNCPOINT, 8), words({index, 0}), 8);
        if (res)
            *res = io.nv;
        return word_at(io.out, 4);
    }
    // MAP_BUFFER of the handles; answers the device addresses written back.
    std::vector<uint32_t> map(uint32_t fd, const std::vector<uint32_t> &hs, uint32_t *res = nullptr)
    {
        std::vector<uint8_t> a = words({(uint32_t)hs.size(), 0, 0});
        for (uint32_t h : hs) {
            set32(a, a.size(), h);
            set32(a, a.size(), 0);
        }
        Io io = ioctl(fd, h1_code(H1_MAP_BUFFER, (uint32_t)a.size()), a, a.size());
        if (res)
            *res = io.nv;
        else
            EXPECT_EQ(io.nv, 0u);
        std::vector<uint32_t> iova;
        for (size_t i = 0; i < hs.size(); i++)
            iova.push_back(word_at(io.out, 16 + 8 * i));
        return iova;
    }
    uint32_t map1(uint32_t fd, uint32_t h) { return map(fd, {h})[0]; }

    // SUBMIT: command buffers, syncpoint increments, nrel relocations (never read) and
    // nfe fence slots (filled with 0xEEEEEEEE). `len` overrides the record's length.
    Submitted submit(uint32_t fd, const std::vector<CmdBuf> &cbs, const std::vector<Incr> &incs,
                     uint32_t nfe, uint32_t nrel = 0, int64_t len = -1)
    {
        std::vector<uint8_t> a = words({(uint32_t)cbs.size(), nrel, (uint32_t)incs.size(), nfe});
        for (const CmdBuf &c : cbs)
            for (uint32_t x : {c.handle, c.offset, c.words})
                set32(a, a.size(), x);
        for (uint32_t i = 0; i < 5 * nrel; i++)
            set32(a, a.size(), 0);
        for (const Incr &i : incs)
            for (uint32_t x : {i.id, i.count, 0u, 0u, 0u})
                set32(a, a.size(), x);
        size_t fe = a.size();
        for (uint32_t i = 0; i < nfe; i++)
            set32(a, a.size(), 0xEEEEEEEE);
        uint32_t n = len < 0 ? (uint32_t)a.size() : (uint32_t)len;
        Io io = ioctl(fd, h1_code(H1_SUBMIT, n), a, a.size());
        Submitted s;
        s.nv = io.nv;
        for (uint32_t i = 0; i < nfe; i++)
            s.fences.push_back(word_at(io.out, fe + 4 * i));
        return s;
    }
    // Writes the words into a command buffer handle and submits them with one increment of
    // the syncpoint and its fence.
    Submitted run(uint32_t fd, uint32_t cb, uint64_t cb_addr, const Cmds &c, uint32_t sp)
    {
        EXPECT_EQ(mem_write(cb_addr, c.w.data(), 4 * c.w.size()), 0);
        return submit(fd, {{cb, 0, (uint32_t)c.w.size()}}, {{sp, 1}}, 1);
    }
    // The game's wait for a fence through "/dev/nvhost-ctrl" (at most 1 s).
    bool fence_reached(uint32_t id, uint32_t value)
    {
        return ioctl(ctrl, code(RW, 16, 0, 22), words({id, value, 1000, 0}), 16).nv == 0;
    }

    uint32_t nvmap = 0, nvdec = 0, ctrl = 0;
    uint64_t next = VMEM;
    std::vector<uint32_t> handles;
};

// The block-linear layout, from its definition: 64-byte by 8-row GOBs of 512 bytes (within
// a GOB, 32-byte halves of 256 bytes, then pairs of rows of 64 bytes, 16-byte columns of 32
// bytes, single rows of 16), 2^bh GOBs stacked into a block, blocks row-major.
inline uint64_t bl_at(uint32_t x, uint32_t y, uint32_t pitch, uint32_t bh)
{
    uint64_t brows = 8ull << bh, gobs_wide = (pitch + 63) / 64;
    uint64_t block = (y / brows) * gobs_wide + x / 64;
    uint64_t in_gob =
        (x % 64) / 32 * 256 + (y % 8) / 2 * 64 + (x % 32) / 16 * 32 + (y % 2) * 16 + x % 16;
    return block * (512ull << bh) + (y % brows) / 8 * 512 + in_gob;
}

inline uint64_t bl_bytes(uint32_t rows, uint32_t pitch, uint32_t bh)
{
    uint64_t brows = 8ull << bh;
    return (rows + brows - 1) / brows * brows * ((pitch + 63) / 64 * 64);
}

// Rows of w bytes of a block-linear plane read from guest memory, as pitch-linear rows.
inline std::vector<uint8_t> read_bl(uint64_t addr, uint32_t w, uint32_t rows, uint32_t pitch,
                                    uint32_t bh)
{
    std::vector<uint8_t> plane(bl_bytes(rows, pitch, bh)), out((size_t)w * rows);
    EXPECT_EQ(mem_read(plane.data(), addr, plane.size()), 0);
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < w; x++)
            out[(size_t)y * w + x] = plane[bl_at(x, y, pitch, bh)];
    return out;
}

} // namespace vidtest
