// The GPU driver service over the IPC layer, as a game uses it: device files by path, the
// service's commands and buffer forms, memory handles, the address space with the page
// table it leaves behind, syncpoints with their waits and events, what the GPU
// information device answers, channel submissions with their fences, and the errors (with
// their log lines) a faulty request gets.
#include <atomic>
#include <chrono>
#include <thread>

#include "common/log_capture.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/hle/services/nvdrv_fixture.h"

namespace {

using namespace nvtest;

// Opens each path, looks straight into the table slot the descriptor names, then closes it twice.
// The paths ending in "gpux" and "ctr" are one letter longer or shorter than a known one: they
// still open with result 0 but must land on DEV_OTHER, so matching by prefix would fail here.
TEST_F(NvDrv, DeviceFilesOpenByExactPath)
{
    struct Case {
        const char *path;
        int dev;
    } cases[] = {
        {"/dev/nvmap", DEV_NVMAP},      {"/dev/nvhost-as-gpu", DEV_AS},
        {"/dev/nvhost-ctrl", DEV_CTRL}, {"/dev/nvhost-ctrl-gpu", DEV_CTRLGPU},
        {"/dev/nvhost-gpu", DEV_GPU},   {"/dev/nvhost-nvdec", DEV_NVDEC},
        {"/dev/nvhost-vic", DEV_VIC},   {"/dev/nvhost-ctrl-gpux", DEV_OTHER},
        {"/dev/nvhost-ctr", DEV_OTHER}, {"", DEV_OTHER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The result starts at 99 so that a 0 afterwards proves the open call wrote it.
        uint32_t res = 99, fd = open(c.path, &res);
        EXPECT_EQ(res, 0u);
        ASSERT_GE(fd, 1u);
        ASSERT_LT(fd, 256u);
        EXPECT_EQ(nv.nvf[fd].dev, c.dev);
        // Of these devices just the two video ones get an h1x object, so the pointer must be null
        // for the others.
        EXPECT_EQ(nv.nvf[fd].h1x != nullptr, c.dev == DEV_NVDEC || c.dev == DEV_VIC);
        EXPECT_EQ(close(fd), 0u);
        EXPECT_EQ(close(fd), NV_BAD_FD) << "a second close";
    }
    // The lowest free slot is taken; the 256th file does not fit.
    std::vector<uint32_t> got;
    uint32_t res = 0;
    // The loop ends at the first refusal, and 300 is merely a bound above the table size.
    // Descriptors run from 1 to 255, so got ends with 255 good ones and the 0xFFFFFFFF that came
    // with NV_NO_FILE.
    for (int i = 0; i < 300 && res == 0; i++)
        got.push_back(open("/dev/nvhost-ctrl", &res));
    EXPECT_EQ(res, NV_NO_FILE);
    EXPECT_EQ(got.back(), 0xFFFFFFFFu);
    EXPECT_EQ(got.size(), 256u) << "255 files, then the refusal";
    // With the table full, the slot freed here is the one free slot, so the next open must return
    // that number even though it is for another device.
    EXPECT_EQ(close(got[10]), 0u);
    EXPECT_EQ(open("/dev/nvmap"), got[10]);
    // 0 and 256 are the numbers just outside the valid range 1 to 255; both must be refused rather
    // than used as an index.
    EXPECT_EQ(close(0), NV_BAD_FD);
    EXPECT_EQ(close(256), NV_BAD_FD);
}

// Checks the IPC layer's own result, rc, which is separate from the driver's result carried in the
// first word of a reply. A request of the wrong shape (handles, process id, buffers or arguments
// lacking) must fail at this level.
TEST_F(NvDrv, ServiceCommandsCheckTheirShapes)
{
    const uint32_t BAD = 0x3480B, UNKNOWN = 0x1BA0A;
    auto req = [](uint32_t cmd, std::vector<uint8_t> args) {
        Req r;
        r.cmd = cmd;
        r.args = std::move(args);
        return r;
    };
    // Takes the request by value and returns the changed copy, so a case differs from its
    // neighbour by the handle count alone: command 3 passes with two copied handles and fails with
    // one.
    auto with_copies = [](Req r, int n) {
        for (int i = 0; i < n; i++)
            r.copy.push_back(H_CUR_PROCESS);
        return r;
    };
    Req pid8 = req(8, std::vector<uint8_t>(8));
    pid8.pid = true;
    Req open_no_buf = req(0, {});
    // Has its eight argument bytes, but both buffers are outputs, so the service finds no input
    // buffer and must refuse it.
    Req ioctl_two_out = req(1, std::vector<uint8_t>(8));
    ioctl_two_out.b = {{OUT, 8}, {OUT, 8}};
    struct Case {
        const char *name;
        Req r;
        uint32_t rc;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"3 with its two handles", with_copies(req(3, std::vector<uint8_t>(4)), 2), 0, words({0})},
        {"3 with one handle", with_copies(req(3, std::vector<uint8_t>(4)), 1), BAD, {}},
        {"5 with a handle", with_copies(req(5, std::vector<uint8_t>(8)), 1), 0, words({0})},
        {"6", req(6, {}), 0, std::vector<uint8_t>(36)},
        {"7", req(7, std::vector<uint8_t>(8)), 0, words({0})},
        {"8 with the process id", pid8, 0, words({0})},
        {"8 without it", req(8, std::vector<uint8_t>(8)), BAD, {}},
        {"9", req(9, {}), 0, {}},
        {"10 with a handle", with_copies(req(10, std::vector<uint8_t>(4)), 1), 0, words({0})},
        {"13", req(13, std::vector<uint8_t>(8)), 0, {}},
        {"0 without a path buffer", open_no_buf, BAD, {}},
        {"1 with two outputs", ioctl_two_out, BAD, {}},
        {"2 without its descriptor", req(2, {}), BAD, {}},
        {"an unknown command", req(99, {}), UNKNOWN, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = call(s, c.r);
        EXPECT_EQ(a.rc, c.rc);
        // The reply is compared as a prefix, because the argument area may be longer than the
        // bytes a case cares about. A case with an empty reply, such as 9 or 13, checks rc alone.
        if (c.rc == 0 && !c.reply.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(a.args.begin(), a.args.begin() + c.reply.size()),
                      c.reply);
        }
    }
}

// Sends the same request through the four buffer forms, then tries the size field of 0, the extra
// output buffer (command 12) and the extra input buffer (command 11).
TEST_F(NvDrv, ControlCodesTravelInEveryBufferForm)
{
    uint32_t ctrl = open("/dev/nvhost-ctrl"), gpu = open("/dev/nvhost-ctrl-gpu");
    // Moves the counter before it is read. If it started at 0 the reply must then carry 7 in the
    // word that was sent as 0, so merely echoing the input cannot pass.
    syncpt_add(150, 7);
    uint32_t v = syncpt_read(150);
    for (Form f : {MAP, PTR, AUTO_MAP, AUTO_PTR}) {
        SCOPED_TRACE(f);
        Io io = ioctl(ctrl, code(RW, 8, 0, 20), words({150, 0}), 8, f);
        // ipc is the result of the transport and nv that of the control code; a failure in one
        // says nothing about the other.
        EXPECT_EQ(io.ipc, 0u);
        EXPECT_EQ(io.nv, 0u);
        std::vector<uint8_t> want = words({150, v});
        want.resize(24, 0xEE); // nothing past the output buffer
        EXPECT_EQ(io.out, want);
    }
    // A size field of 0: the larger of the two buffers is copied back.
    Io io = ioctl(gpu, code(R, 0, 0x47, 1), words({5}), 12);
    // The input is 4 bytes and the output 12, so 12 bytes come back: the answer replaces the 5
    // that was sent, and the two words behind it are zero. The resize then adds the 16 guard bytes
    // kept behind the output, 12 + 16 = 28.
    std::vector<uint8_t> want = words({0x28000, 0, 0});
    want.resize(28, 0xEE);
    EXPECT_EQ(io.out, want);

    // An extra output buffer gets the characteristics record too.
    std::vector<uint8_t> fill(0x100, 0xEE);
    // The whole extra area is filled with 0xEE first, so the word at 0xA0 can show later whether
    // the service wrote beyond the 0xA0 bytes it was offered.
    ASSERT_EQ(mem_write(EXTRA, fill.data(), fill.size()), 0);
    io = ioctl(gpu, code(RW, 0xB0, 0x47, 5), std::vector<uint8_t>(0xB0), 0xB0, AUTO_MAP, 12, 0xA0);
    EXPECT_EQ(io.nv, 0u);
    std::vector<uint8_t> extra(0xA8);
    ASSERT_EQ(mem_read(extra.data(), EXTRA, extra.size()), 0);
    // The main output is 0xB0 bytes: a 16-byte head and the 0xA0-byte record. The extra buffer
    // gets the record without the head, which is why the comparison starts at byte 16 on one side
    // and at 0 on the other.
    EXPECT_EQ(std::vector<uint8_t>(io.out.begin() + 16, io.out.begin() + 0xB0),
              std::vector<uint8_t>(extra.begin(), extra.begin() + 0xA0));
    EXPECT_EQ(word_at(extra, 0xA0), 0xEEEEEEEEu) << "160 bytes, no more";

    // An extra input buffer carries a channel's GPFIFO entries.
    uint32_t ch = open("/dev/nvhost-gpu");
    std::vector<uint8_t> ents(24);
    set64(ents, 0, 0x1111000ull);
    set64(ents, 8, 0x2222000ull);
    set64(ents, 16, 0x3333000ull);
    ASSERT_EQ(mem_write(EXTRA, ents.data(), ents.size()), 0);
    // The main buffer holds just the 24-byte header with the count 3 in its third word; the three
    // 8-byte entries come from the extra buffer, whose size is the last argument.
    io = ioctl(ch, code(RW, 24, 0x48, 27), words({0, 0, 3, 0, 0, 0}), 24, AUTO_PTR, 11, 24);
    EXPECT_EQ(io.nv, 0u);
    ASSERT_EQ(g_subs.size(), 1u);
    EXPECT_EQ(g_subs[0].entries, (std::vector<uint64_t>{0x1111000, 0x2222000, 0x3333000}));
}

// The steps run in order on one handle and depend on each other. Create gives the first reference
// and "from id" a second, so the first free leaves the handle alive and the second ends it; after
// that each use must answer NV_BAD_HANDLE and leave its arguments as they were sent.
TEST_F(NvDrv, MemoryHandlesLiveFromCreateToTheirLastFree)
{
    uint32_t nvmap = open("/dev/nvmap");
    Io c = ioctl(nvmap, code(RW, 8, 1, 1), words({0x3000, 0}), 8);
    ASSERT_EQ(c.nv, 0u);
    uint32_t h = word_at(c.out, 4);
    ASSERT_NE(h, 0u);
    // The fields set here are read back by the later steps: 0x1000 is the alignment (param 2), 7
    // the kind (param 5), and the 64-bit address at byte 24 is what param 3 and free report.
    std::vector<uint8_t> alloc = words({h, 1, 0, 0x1000, 7, 0});
    set64(alloc, 24, MEM + 0x5000);
    struct Step {
        const char *name;
        uint32_t nr, size;
        std::vector<uint8_t> in;
        uint32_t res;
        std::vector<uint8_t> out;
    } steps[] = {
        {"alloc", 4, 32, alloc, 0, alloc},
        {"get id", 14, 8, words({0, h}), 0, words({h, h})},
        {"from id", 3, 8, words({h, 0}), 0, words({h, h})},
        {"param size", 9, 12, words({h, 1, 0}), 0, words({h, 1, 0x3000})},
        {"param alignment", 9, 12, words({h, 2, 0}), 0, words({h, 2, 0x1000})},
        {"param address", 9, 12, words({h, 3, 0}), 0, words({h, 3, (uint32_t)(MEM + 0x5000)})},
        {"param heap", 9, 12, words({h, 4, 0}), 0, words({h, 4, 0x40000000})},
        {"param kind", 9, 12, words({h, 5, 0}), 0, words({h, 5, 7})},
        {"param other", 9, 12, words({h, 6, 0}), 0, words({h, 6, 0})},
        {"first free: one reference left", 5, 24, words({h, 0, 0, 0, 0, 0}), 0,
         words({h, 0, (uint32_t)(MEM + 0x5000), 0, 0x3000, 0})},
        {"still alive", 9, 12, words({h, 1, 0}), 0, words({h, 1, 0x3000})},
        {"last free", 5, 24, words({h, 0, 0, 0, 0, 0}), 0,
         words({h, 0, (uint32_t)(MEM + 0x5000), 0, 0x3000, 0})},
        {"dead: param", 9, 12, words({h, 1, 0}), NV_BAD_HANDLE, words({h, 1, 0})},
        {"dead: get id", 14, 8, words({0, h}), NV_BAD_HANDLE, words({0, h})},
        {"dead: from id", 3, 8, words({h, 0}), NV_BAD_HANDLE, words({h, 0})},
        {"dead: free is refused", 5, 24, words({h, 0, 0, 0, 0, 0}), NV_BAD_HANDLE,
         words({h, 0, 0, 0, 0, 0})},
        {"out of range: free", 5, 24, words({8192, 0, 0, 0, 0, 0}), NV_BAD_HANDLE,
         words({8192, 0, 0, 0, 0, 0})},
        {"out of range: alloc", 4, 32, words({0, 0, 0, 0, 0, 0, 0, 0}), NV_BAD_HANDLE,
         words({0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        Io io = ioctl(nvmap, code(RW, st.size, 1, st.nr), st.in, st.size);
        EXPECT_EQ(io.nv, st.res);
        EXPECT_EQ(std::vector<uint8_t>(io.out.begin(), io.out.begin() + st.out.size()), st.out);
    }
    // The number freed last comes back first.
    c = ioctl(nvmap, code(RW, 8, 1, 1), words({0x1000, 0}), 8);
    EXPECT_EQ(word_at(c.out, 4), h);

    // Allocation checks: size, alignment, the end of guest memory.
    struct Alloc {
        // The end of guest memory is exclusive: 0x1000 bytes at 0x1FFFFFF000 end exactly at
        // 0x2000000000 and are accepted, while 0x2000 bytes from the same address run one page
        // past it and are refused.
        uint32_t size;
        uint64_t addr;
        uint32_t res;
    } allocs[] = {
        {0x1000, 0x1FFFFFF000, 0},
        {0x2000, 0x1FFFFFF000, NV_BAD_ARG},
        {0x1000, MEM + 0x800, NV_BAD_ARG},
        {0, MEM, NV_BAD_ARG},
    };
    for (const Alloc &a : allocs) {
        // The size is given at create and the address at alloc, so alloc is the call that can
        // judge the two together, and its result is the one compared.
        c = ioctl(nvmap, code(RW, 8, 1, 1), words({a.size, 0}), 8);
        std::vector<uint8_t> in = words({word_at(c.out, 4), 0, 0, 0, 0, 0});
        set64(in, 24, a.addr);
        EXPECT_EQ(ioctl(nvmap, code(RW, 32, 1, 4), in, 32).nv, a.res)
            << std::hex << a.size << " at " << a.addr;
    }
    uint64_t addr, size;
    // h is a live number again through the create above, but no memory was given to it, so the
    // lookup must find nothing. The old address must not survive the reuse of the number.
    EXPECT_EQ(nvmap_get(h, &addr, &size), 0) << "created again, not allocated";
}

// Drives the address-space codes and then reads the page table they leave, both as raw entries
// (pte) and through the translation functions. The parts share one reservation at space and one
// handle h, so their order matters: the first fixed mapping stays in place until the reservation
// is released at the end.
TEST_F(NvDrv, AddressSpaceMapsHandlesIntoThePageTable)
{
    const uint64_t P = 0x1000;
    uint32_t nvmap = open("/dev/nvmap"), as = open("/dev/nvhost-as-gpu");
    // 0x20000 bytes is exactly one 128 KiB big page, or 32 small pages; the remap and the run
    // length below rely on this.
    uint32_t h = nvmap_handle(nvmap, 0x20000, MEM);

    // Big pages of 128 KiB, then the regions the game may use.
    Io io = ioctl(as, code(W, 16, 0x41, 9), words({0, 0, 0x20000, 0}), 0);
    EXPECT_EQ(io.nv, 0u);
    // The page size is kept as a shift: 1 << 17 is 0x20000.
    EXPECT_EQ(nv.big_page_bits.load(), 17u);
    io = ioctl(as, code(RW, 64, 0x41, 8), std::vector<uint8_t>(64), 64);
    std::vector<uint8_t> regions(64);
    // 48 is the length in bytes of the two region records that follow the 16-byte head. Each takes
    // 24 bytes, with its start, page size and a last 64-bit value at bytes 16, 24 and 32, then at
    // 40, 48 and 56.
    set32(regions, 8, 48);
    set64(regions, 16, 0x4000000);
    set32(regions, 24, 4096);
    set64(regions, 32, 0x3FFBFFF);
    set64(regions, 40, 0x400000000);
    set32(regions, 48, 0x20000);
    set64(regions, 56, 0x1BFFF);
    EXPECT_EQ(std::vector<uint8_t>(io.out.begin(), io.out.begin() + 64), regions);

    // Reserve 16 pages of 64 KiB, map the handle's second half fixed into it.
    std::vector<uint8_t> reserve = words({16, 0x10000, 0, 0, 0, 0});
    io = ioctl(as, code(RW, 24, 0x41, 2), reserve, 24);
    ASSERT_EQ(io.nv, 0u);
    // The request left the address at 0 without asking for a fixed one, so the service picks it
    // and returns it at byte 16. The checks test alignment and the lower bound rather than one
    // exact address.
    uint64_t space = dword_at(io.out, 16);
    EXPECT_EQ(space % 0x10000, 0u);
    EXPECT_GE(space, 0x400000000u);
    // Builds the ten-word map request: flags at byte 0, handle at 8, page size at 12, offset into
    // the handle at 16, length at 24 and GPU address at 32. The reply has the same layout, so the
    // address is read back from byte 32.
    auto map_args = [&](uint32_t flags, uint32_t handle, uint64_t boff, uint64_t size,
                        uint64_t off) {
        std::vector<uint8_t> a = words({flags, 0, handle, 0x1000, 0, 0, 0, 0, 0, 0});
        set64(a, 16, boff);
        set64(a, 24, size);
        set64(a, 32, off);
        return a;
    };
    io = ioctl(as, code(RW, 40, 0x41, 6), map_args(1, h, 0x10000, 3 * P, space + 4 * P), 40);
    EXPECT_EQ(io.nv, 0u);
    EXPECT_EQ(dword_at(io.out, 32), space + 4 * P);
    // The second argument of entry is the number of pages that follow in the same contiguous run,
    // so three pages carry 2, 1, 0.
    EXPECT_EQ(pte(space + 4 * P), entry(MEM + 0x10000, 2));
    EXPECT_EQ(pte(space + 5 * P), entry(MEM + 0x11000, 1));
    EXPECT_EQ(pte(space + 6 * P), entry(MEM + 0x12000, 0));
    // The next page is reserved but not mapped: a reservation alone writes no entry.
    EXPECT_EQ(pte(space + 7 * P), 0u);
    // The offset within the page is kept: page 5 of the space is the mapping's second page, MEM +
    // 0x11000, and 0x123 is added to it.
    EXPECT_EQ(gmmu_translate(space + 5 * P + 0x123), MEM + 0x11123);

    // A mapping of its own space, then unmapped by its address: the space is free again.
    io = ioctl(as, code(RW, 40, 0x41, 6), map_args(0, h, 0, 0, 0), 40);
    ASSERT_EQ(io.nv, 0u);
    uint64_t own = dword_at(io.out, 32);
    // The length was sent as 0, which maps the whole handle, so the last of its 32 pages must
    // translate as well.
    EXPECT_EQ(gmmu_translate(own + 0x1F000), MEM + 0x1F000);
    uint64_t cpu = 0;
    // The run covers the full 0x20000 bytes because the guest pages behind the mapping are
    // contiguous; cpu receives where the run starts.
    EXPECT_EQ(gmmu_run(own, 0x20000, &cpu), 0x20000u);
    EXPECT_EQ(cpu, MEM);
    std::vector<uint8_t> off(8);
    set64(off, 0, own);
    // The request carries the address alone, so the length has to come from the recorded mapping.
    // That is why the first and the last page are both checked.
    EXPECT_EQ(ioctl(as, code(RW, 8, 0x41, 5), off, 8).nv, 0u);
    EXPECT_EQ(pte(own), 0u);
    EXPECT_EQ(pte(own + 0x1F000), 0u);
    io = ioctl(as, code(RW, 40, 0x41, 6), map_args(0, h, 0, 0, 0), 40);
    EXPECT_EQ(dword_at(io.out, 32), own) << "the freed space is the first fit again";
    set64(off, 0, own);
    ioctl(as, code(RW, 8, 0x41, 5), off, 8);

    // Remap in big pages: one big page of the handle at big page (space >> 17) + 1, then
    // handle 0 unmaps it; an entry whose range passes the address space is refused.
    uint32_t gbig = (uint32_t)(space >> 17) + 1;
    std::vector<uint8_t> remap = words({0, h, 0, gbig, 1, 0, h, 0, 0xFFFFFFFF, 2});
    {
        // The capture lives just for this block, so the line found must come from this request.
        LogCapture log;
        // One refused entry does not fail the request: the result is 0 and the entry before it is
        // applied.
        EXPECT_EQ(ioctl(as, code(RW, 40, 0x41, 20), remap, 40).nv, 0u);
        EXPECT_NE(log.text().find("nvdrv: remap of handle " + std::to_string(h) +
                                  ", 40000 bytes at gpu 1fffffffe0000, refused\n"),
                  std::string::npos)
            << log.text();
    }
    uint64_t g = (uint64_t)gbig << 17;
    // A big page is written as 32 small entries, so the first has 31 behind it and the last 0.
    EXPECT_EQ(pte(g), entry(MEM, 31));
    EXPECT_EQ(pte(g + 0x1F000), entry(MEM + 0x1F000, 0));
    // The cast comes before the shift because 0xFFFFFFFF << 17 does not fit in 32 bits.
    EXPECT_EQ(pte((uint64_t)0xFFFFFFFF << 17), 0u) << "no entry of the refused range";
    remap = words({0, 0, 0, gbig, 1});
    EXPECT_EQ(ioctl(as, code(RW, 20, 0x41, 20), remap, 20).nv, 0u);
    EXPECT_EQ(pte(g), 0u);

    // Refusals: sizes from page counts beyond the space, unaligned or bad handles.
    struct Bad {
        // The ranges are chosen around the end of the space at 0x10000000000. The fixed
        // reservation starts at 0xFFFFFF0000 and its second 64 KiB page would lie past the end.
        // 0xFFFFFFFF pages of 0x10000 also overflow 32 bits, so the size has to be worked out in
        // 64.
        const char *name;
        uint32_t nr;
        std::vector<uint8_t> in;
        uint32_t res;
    } bad[] = {
        {"reserve beyond 1 TiB", 2, words({0xFFFFFFFF, 0x10000, 0, 0, 0, 0}), NV_BAD_ARG},
        {"fixed reserve past the end", 2, words({2, 0x10000, 1, 0, 0xFFFF0000, 0xFF}), NV_BAD_ARG},
        {"alignment not a power of two", 2, words({1, 0x10000, 0, 0, 0x30000, 0}), NV_BAD_ARG},
        {"release past the end", 3, words({0xFFFF0000, 0xFF, 0x100, 0x10000}), NV_BAD_ARG},
        {"map a dead handle", 6, map_args(1, 8000, 0, 0x1000, space), NV_BAD_HANDLE},
        {"map fixed past the end", 6, map_args(1, h, 0, 0x2000, 0xFFFFFFF000), NV_BAD_ARG},
        {"map unaligned in guest memory", 6, map_args(1, h, 0x800, 0x1000, space), NV_BAD_ARG},
        {"map a page size that is not a power of two", 6,
         [&] {
             auto a = map_args(0, h, 0, 0x1000, 0);
             set32(a, 12, 0x3000);
             return a;
         }(),
         NV_BAD_ARG},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        // The size field of the code matches the buffer exactly, so a refusal comes from the
        // values and not from a short request.
        EXPECT_EQ(ioctl(as, code(RW, (uint32_t)b.in.size(), 0x41, b.nr), b.in, b.in.size()).nv,
                  b.res);
    }
    // This is the last page of the space, and the refused two-page mapping began on it. A refusal
    // must not leave the part that would have fitted.
    EXPECT_EQ(pte(0xFFFFFFF000), 0u);
    EXPECT_EQ(ioctl(as, code(RW, 40, 0x41, 6), map_args(0x100, 0, 0, 0, 0), 40).nv, 0u)
        << "changing a mapping with handle 0 does nothing";

    // Releasing the reservation clears its mapping.
    std::vector<uint8_t> rel = words({0, 0, 16, 0x10000});
    // The release names the same 16 pages of 0x10000 as the reservation did. The mapping at space
    // + 0x4000 was not unmapped on its own, so its entry goes away through this call.
    set64(rel, 0, space);
    EXPECT_EQ(ioctl(as, code(RW, 16, 0x41, 3), rel, 16).nv, 0u);
    EXPECT_EQ(pte(space + 4 * P), 0u);
}

// Every expected value is relative to v0, so the test does not depend on where the counter stands.
// The counter goes to v0 + 1 by control code, v0 + 2 from the other thread, v0 + 3 for the armed
// event and v0 + 4 after the cancel; adding an increment shifts all later checks.
TEST_F(NvDrv, SyncpointsWaitAndSignalTheirEvents)
{
    uint32_t ctrl = open("/dev/nvhost-ctrl");
    // A const with a constant value can be used in the lambda below without being captured.
    const uint32_t id = 140;
    uint32_t v0 = syncpt_read(id);
    Io io = ioctl(ctrl, code(RW, 4, 0, 21), words({id}), 4);
    EXPECT_EQ(io.nv, 0u);
    EXPECT_EQ(syncpt_read(id), v0 + 1);
    io = ioctl(ctrl, code(RW, 8, 0, 26), words({id, 0}), 8);
    EXPECT_EQ(word_at(io.out, 4), v0 + 1) << "the maximum follows the increments";

    // A wait that times out, and one that another thread's increment ends.
    auto t0 = std::chrono::steady_clock::now();
    // The four words are syncpoint, threshold, time in milliseconds and a place for the reply,
    // where the value reached is returned even when the wait times out.
    io = ioctl(ctrl, code(RW, 16, 0, 22), words({id, v0 + 2, 20, 0}), 16);
    EXPECT_EQ(io.nv, NV_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    EXPECT_EQ(word_at(io.out, 12), v0 + 1);
    // The pause lets the wait begin before the increment. If the increment came first the checks
    // would still hold, as the threshold would simply be reached already.
    std::thread bump([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        syncpt_add(id, 1);
    });
    io = ioctl(ctrl, code(RW, 16, 0, 29), words({id, v0 + 2, 5000, 0}), 16);
    bump.join();
    EXPECT_EQ(io.nv, 0u);
    EXPECT_EQ(word_at(io.out, 12), v0 + 2);
    EXPECT_EQ(ioctl(ctrl, code(RW, 16, 0, 29), words({id, v0 + 9, 0, 0}), 16).nv, NV_TIMEOUT)
        << "no time: no wait";

    // An event: registered, queried, armed (pending), signalled by the increment.
    const uint32_t slot = 5;
    EXPECT_EQ(ioctl(ctrl, code(W, 4, 0, 31), words({slot}), 0).nv, 0u);
    Req q;
    q.cmd = 4;
    q.args = words({ctrl, 0x10000000 | slot});
    Answer a = call(s, q);
    // This must stop the test on failure, because copy[0] is used right after.
    ASSERT_EQ(a.copy.size(), 1u);
    EXPECT_EQ(a.u32(0), 0u);
    // Takes a reference to the event besides the handle. The unref and the h_close further down
    // release the two separately.
    KEvent *ev = (KEvent *)h_get_ref(a.copy[0], KO_EVENT);
    ASSERT_NE(ev, nullptr);
    io = ioctl(ctrl, code(RW, 16, 0, 30), words({id, v0 + 3, 0, slot}), 16);
    // Arming answers NV_TIMEOUT at once although nothing was waited for: it tells the game that
    // the threshold is not reached and the event is pending.
    EXPECT_EQ(io.nv, NV_TIMEOUT);
    // The reply names the event to wait for. With syncpoint 140 (0x8C) and slot 5 it is
    // 0x108C0005.
    EXPECT_EQ(word_at(io.out, 12), 0x10000000 | ((id << 16) & 0xFFFFFFF) | slot);
    EXPECT_EQ(ev->signaled, 0);
    syncpt_add(id, 1);
    EXPECT_EQ(ev->signaled, 1);
    io = ioctl(ctrl, code(RW, 16, 0, 30), words({id, v0 + 3, 0, slot}), 16);
    EXPECT_EQ(io.nv, 0u) << "reached already";
    // When the threshold is already reached, the same word holds the syncpoint's value instead of
    // the event's name.
    EXPECT_EQ(word_at(io.out, 12), v0 + 3);
    // Cancelled: disarmed and cleared, so the next increment signals nothing.
    ioctl(ctrl, code(RW, 16, 0, 30), words({id, v0 + 4, 0, slot}), 16);
    EXPECT_EQ(ioctl(ctrl, code(W, 4, 0, 28), words({slot}), 0).nv, 0u);
    syncpt_add(id, 1);
    // The event was signalled earlier and the counter has now reached v0 + 4, so a 0 here shows
    // both that the old signal was cleared and that the cancelled threshold set no new one.
    EXPECT_EQ(ev->signaled, 0);
    kobj_unref(&ev->o);
    h_close(a.copy[0]);

    // A channel file's own events 1..3 are kept and shared by later queries.
    uint32_t ch = open("/dev/nvhost-gpu");
    q.args = words({ch, 2});
    Answer e1 = call(s, q), e2 = call(s, q);
    ASSERT_EQ(e1.copy.size(), 1u);
    ASSERT_EQ(e2.copy.size(), 1u);
    // The lookup adds a reference, which the kobj_unref below gives back. The two handles are
    // closed separately at the end.
    EXPECT_EQ(h_get_ref(e1.copy[0], KO_EVENT),
              nv.nvf[ch].ev[2] ? (KObj *)nv.nvf[ch].ev[2] : nullptr);
    kobj_unref((KObj *)nv.nvf[ch].ev[2]);
    q.args = words({300, 1});
    Answer none = call(s, q);
    EXPECT_EQ(none.u32(0), NV_BAD_FD);
    EXPECT_TRUE(none.copy.empty());
    h_close(e1.copy[0]);
    h_close(e2.copy[0]);
}

TEST_F(NvDrv, GpuInformationIsWhatTheGameIsTold)
{
    uint32_t gpu = open("/dev/nvhost-ctrl-gpu");
    // The reply is 176 bytes: a 16-byte head that begins with the record's length, 160, and then
    // the record. The 35 words fill its first 140 bytes and the name goes at 144, so the four
    // bytes between stay zero.
    std::vector<uint8_t> chars(176);
    set64(chars, 0, 160);
    const uint32_t w[] = {0x120,  0xB,     0xA1,    1,    0x40000, 0,      0,      0,      2,
                          0x20,   0x20000, 0x20000, 0x1B, 0x30000, 1,      0x503,  0x503,  0x80,
                          40,     0,       0x55,    0,    0x902D,  0xB197, 0xB1C0, 0xB06F, 0xA140,
                          0xB0B5, 1,       0,       2,    1,       0,      1,      0x21D70};
    for (size_t i = 0; i < sizeof w / 4; i++)
        set32(chars, 16 + 4 * i, w[i]);
    memcpy(&chars[16 + 144], "gm20b", 5);
    // The direction is part of the code, so the same number can have two answers: 20 gives one
    // reply with both directions and another when it only reads.
    struct Case {
        const char *name;
        uint32_t code;
        std::vector<uint8_t> out;
    } cases[] = {
        {"zcull context size", code(R, 4, 0x47, 1), words({0x28000})},
        {"zcull info", code(R, 40, 0x47, 2), words({32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16})},
        {"characteristics", code(RW, 176, 0x47, 5), chars},
        {"tpc masks", code(RW, 24, 0x47, 6), words({0, 0, 0, 0, 3, 0})},
        {"active slot mask", code(R, 8, 0x47, 19), words({2, 0})},
        {"zbc with both directions", code(RW, 8, 0x47, 20), words({0x1000000, 0})},
        {"zbc read", code(R, 8, 0x47, 20), words({7, 1})},
        {"21", code(R, 8, 0x47, 21), words({7, 1})},
        {"3 leaves its argument", code(RW, 8, 0x47, 3), words({0xAB, 0xCD})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(c.out.size());
        // Code 3 must return its argument untouched. With an input of zeros that could not be told
        // from a cleared buffer, so it is sent two nonzero words.
        if (c.code == code(RW, 8, 0x47, 3))
            in = words({0xAB, 0xCD});
        Io io = ioctl(gpu, c.code, in, c.out.size());
        EXPECT_EQ(io.nv, 0u);
        EXPECT_EQ(std::vector<uint8_t>(io.out.begin(), io.out.begin() + c.out.size()), c.out);
    }
    Io t = ioctl(gpu, code(RW, 8, 0x47, 28), std::vector<uint8_t>(8), 8);
    // The clock moves between runs, so no exact value can be expected.
    EXPECT_GT(dword_at(t.out, 0), 0u) << "the guest clock";
}

// Checks both ends of a submission: the fence the game gets back, and the record in g_subs of what
// was handed on. The counter and its maximum are set by hand for each case, as the promise is
// computed from the two.
TEST_F(NvDrv, SubmissionsPromiseTheirFences)
{
    uint32_t ch = open("/dev/nvhost-gpu");
    Io io = ioctl(ch, code(RW, 24, 0x48, 26), std::vector<uint8_t>(24), 24);
    uint32_t id = word_at(io.out, 12);
    ASSERT_GE(id, 20u);
    ASSERT_LT(id, 128u);
    EXPECT_TRUE(syncpt_taken(id));
    EXPECT_EQ(word_at(io.out, 16), syncpt_read(id));
    // (maximum, value) before, flags and fence value, what is promised.
    struct Case {
        // The promise starts from the larger of maximum and value, adds the game's own increments
        // with flag 0x100, and adds two with flag 2. So 10 and 8 give 12, 10 and 12 give 14, and
        // 10 with five of its own gives 10 + 5 + 2 = 17. incs counts just the two added ones. Flag
        // 1 makes the incoming fence one to wait for, and without it wait_id is 0xFFFFFFFF.
        const char *name;
        uint32_t max, value, flags, fence_val, fence_id;
        uint32_t promised, wait_id, incs;
    } cases[] = {
        {"two increments on top of the maximum", 10, 8, 2, 0, 0, 12, 0xFFFFFFFF, 2},
        {"the value past the maximum is the base", 10, 12, 2, 0, 0, 14, 0xFFFFFFFF, 2},
        {"the game's own increments and two", 10, 10, 0x102, 5, 0, 17, 0xFFFFFFFF, 2},
        {"a fence to wait for", 20, 20, 1, 33, 7, 20, 7, 0},
        {"both", 20, 20, 3, 40, 9, 22, 9, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start the counter at the case's value and maximum.
        syncpt_add(id, c.value - syncpt_read(id));
        // Set after the add, so the case's maximum stands whatever the add did to it. The add can
        // also move the counter back, as from 12 to 10, because the unsigned difference wraps.
        nv.syncpt_max[id] = c.max;
        g_subs.clear();
        std::vector<uint8_t> a = words({0, 0, 2, c.flags, c.fence_id, c.fence_val});
        // The entries start right behind the 24-byte header, and two of them make the 40 bytes
        // given in the code's size field.
        set64(a, 24, 0xAAAA000ull);
        set64(a, 32, 0xBBBB000ull);
        io = ioctl(ch, code(RW, 40, 0x48, 8), a, 40);
        EXPECT_EQ(io.nv, 0u);
        // The fence comes back in the words that carried the incoming one: id at byte 16, value at
        // 20.
        EXPECT_EQ(word_at(io.out, 16), id);
        EXPECT_EQ(word_at(io.out, 20), c.promised);
        EXPECT_EQ(nv.syncpt_max[id].load(), c.promised);
        ASSERT_EQ(g_subs.size(), 1u);
        EXPECT_EQ(g_subs[0].channel, id);
        EXPECT_EQ(g_subs[0].incs, c.incs);
        EXPECT_EQ(g_subs[0].wait_id, c.wait_id);
        EXPECT_EQ(g_subs[0].wait_val, c.fence_val);
        EXPECT_EQ(g_subs[0].expect, c.promised);
        EXPECT_EQ(g_subs[0].entries, (std::vector<uint64_t>{0xAAAA000, 0xBBBB000}));
    }
    // More entries than the buffer holds: those that fit.
    g_subs.clear();
    {
        LogCapture log;
        // The count says 5, but 32 bytes less the 24-byte header leave room for one 8-byte entry.
        io = ioctl(ch, code(RW, 32, 0x48, 8), words({0, 0, 5, 0, 0, 0, 0x1000, 0}), 32);
        EXPECT_NE(log.text().find("gpu: a submission of 5 GPFIFO entries has room for 1 in its "
                                  "buffer, the rest dropped\n"),
                  std::string::npos);
    }
    ASSERT_EQ(g_subs.size(), 1u);
    EXPECT_EQ(g_subs[0].entries, (std::vector<uint64_t>{0x1000}));
    // Closing the file retires the channel's syncpoint, on the GPU worker.
    close(ch);
    EXPECT_TRUE(eventually([&] { return !syncpt_taken(id); }));
}

TEST_F(NvDrv, PresentationsWaitOnlyForFencesTheirChannelsWillNotMeet)
{
    uint32_t ch = open("/dev/nvhost-gpu");
    Io io = ioctl(ch, code(RW, 32, 0x48, 8), words({0, 0, 1, 2, 0, 0, 0x1000, 0}), 32);
    uint32_t id = word_at(io.out, 16), promised = word_at(io.out, 20);
    ASSERT_FALSE(nv_reached(syncpt_read(id), promised)) << "nothing ran the submission";
    // Static, so the lambda needs no capture and can be passed as a plain function pointer. Each
    // part adds a different number (1, 2 or 4), so a call that arrives late from an earlier part
    // gives a wrong sum.
    static std::atomic<int> ran;
    auto present = [](void *arg) { ran += (int)(intptr_t)arg; };
    using clock = std::chrono::steady_clock;

    // The channel's own fence within its promise: queued behind the channel, no wait here.
    ran = 0;
    auto t0 = clock::now();
    // The first entry is the submission's fence and the second, 0xFFFFFFFF, is no fence at all. It
    // is included in the count of 2 and must not hold the call up.
    uint32_t ids[4] = {id, 0xFFFFFFFF, 0, 0}, values[4] = {promised, 0, 0, 0};
    nv_gpu_call_after(2, ids, values, present, (void *)1);
    // 500 ms is well below the 1000 ms named in the log line further down, so a call that sat out
    // that wait on this thread would be caught.
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(eventually([] { return ran == 1; }));

    // A syncpoint no channel owns is waited for on this thread until it is reached.
    ran = 0;
    const uint32_t other = 142;
    ids[0] = other;
    values[0] = syncpt_read(other) + 1;
    std::thread bump([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        syncpt_add(other, 1);
    });
    t0 = clock::now();
    nv_gpu_call_after(1, ids, values, present, (void *)2);
    bump.join();
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_TRUE(eventually([] { return ran == 2; }));

    // An id past the 256 syncpoints is never indexed: logged, and the present goes on.
    ran = 0;
    LogCapture log;
    ids[0] = 300;
    values[0] = 5;
    t0 = clock::now();
    nv_gpu_call_after(1, ids, values, present, (void *)4);
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(eventually([] { return ran == 4; }));
    EXPECT_NE(log.text().find("gpu: a present waited 1000 ms on its own thread for syncpoint 300 "
                              "to reach 5 (it is at 0), and goes on\n"),
              std::string::npos)
        << log.text();
}

TEST_F(NvDrv, FaultyRequestsGetTheirErrorAndALogLine)
{
    uint32_t nvmap = open("/dev/nvmap"), ctrl = open("/dev/nvhost-ctrl"),
             gpu = open("/dev/nvhost-ctrl-gpu"), as = open("/dev/nvhost-as-gpu"),
             ch = open("/dev/nvhost-gpu"), other = open("/dev/other");
    // Unknown codes and devices answer 0 and only log, while bad descriptors, syncpoints and
    // headers return an error as well. The logged number is the code itself: direction 3, size 8,
    // type 0 and number 20 make 0xC0080014. Descriptor 200 is inside the table but not open, and
    // 999 is outside it.
    struct Case {
        const char *name;
        uint32_t fd, code;
        std::vector<uint8_t> in;
        uint32_t res;
        const char *line;
    } cases[] = {
        {"a descriptor that is not open", 200, code(RW, 8, 0, 20), words({1, 0}), NV_BAD_FD,
         "nvdrv: ioctl c0080014 on descriptor 200, which is not open\n"},
        {"a descriptor past the table", 999, code(RW, 8, 0, 20), words({1, 0}), NV_BAD_FD,
         "nvdrv: ioctl c0080014 on descriptor 999, which is not open\n"},
        {"an unknown nvmap code", nvmap, code(RW, 4, 1, 0x77), words({0}), 0,
         "nvmap ioctl c0040177 not handled\n"},
        {"an unknown ctrl code", ctrl, code(RW, 4, 0, 0x77), words({0}), 0,
         "ctrl ioctl c0040077 not handled\n"},
        {"an unknown ctrl-gpu code", gpu, code(RW, 4, 0x47, 0x77), words({0}), 0,
         "ctrl-gpu ioctl c0044777 not handled\n"},
        {"an unknown address-space code", as, code(RW, 4, 0x41, 0x77), words({0}), 0,
         "as ioctl c0044177 not handled\n"},
        {"an unknown channel code", ch, code(RW, 4, 0x48, 0x77), words({0}), 0,
         "gpu channel ioctl c0044877 not handled\n"},
        {"a file of no known device", other, code(RW, 4, 0x12, 1), words({0}), 0,
         "nvdrv: ioctl c0041201 to unknown device\n"},
        {"a syncpoint wait past 255", ctrl, code(RW, 16, 0, 22), words({256, 1, 0, 0}), NV_BAD_ARG,
         "ctrl ioctl c0100016: syncpoint 256, past the 256 there are\n"},
        {"an event on a syncpoint past 255", ctrl, code(RW, 16, 0, 30),
         words({0xFFFFFFFF, 1, 0, 3}), NV_BAD_ARG,
         "ctrl ioctl c010001e: syncpoint 4294967295, past the 256 there are\n"},
        {"a submission shorter than its header", ch, code(RW, 16, 0x48, 8), words({0, 0, 1, 0}),
         NV_BAD_ARG,
         "gpu: a GPFIFO submission of 16 bytes is shorter than its 24-byte header, refused\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, and g_subs is emptied too, so neither an earlier case's log
        // line nor its submission can count for this one.
        LogCapture log;
        g_subs.clear();
        Io io = ioctl(c.fd, c.code, c.in, c.in.size());
        EXPECT_EQ(io.ipc, 0u);
        EXPECT_EQ(io.nv, c.res);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        EXPECT_TRUE(g_subs.empty()) << "nothing submitted";
    }
    // The service still answers.
    EXPECT_EQ(ioctl(ctrl, code(RW, 8, 0, 20), words({1, 0}), 8).nv, 0u);
}

// One thread sits in a syncpoint wait on a file while this one closes it. The wait counts as a
// user of the slot, so close only marks the slot closed; it is emptied when the wait returns,
// which keeps its number from going to another file in between.
TEST_F(NvDrv, ClosingAFileWhileACodeRunsReleasesItAfterwards)
{
    const uint32_t id = 141;
    uint32_t ctrl = open("/dev/nvhost-ctrl");
    uint32_t target = syncpt_read(id) + 1;
    Io io;
    std::thread waiter([&] {
        // The wait's deadline is the test's: 10 s.
        io = ioctl(ctrl, code(RW, 16, 0, 22), words({id, target, 10000, 0}), 16);
    });
    // Copies the slot under the service's lock, because the waiting thread changes its fields at
    // the same time.
    auto slot = [&] {
        pm_lock(&nv.lock);
        NvFile f = nv.nvf[ctrl];
        pm_unlock(&nv.lock);
        return f;
    };
    // Polls for up to about two seconds until the wait has entered the service. A close before
    // that would find no user and free the slot at once, and the case would not be tested.
    for (int i = 0; i < 1000 && slot().users == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(slot().users, 1u) << "the wait is in flight";
    EXPECT_EQ(close(ctrl), 0u);
    EXPECT_EQ(slot().dev, DEV_CTRL) << "kept while the code runs";
    EXPECT_EQ(slot().closed, 1);
    uint32_t res = 0;
    EXPECT_NE(open("/dev/nvhost-ctrl", &res), ctrl) << "the slot is not free yet";
    EXPECT_EQ(close(ctrl), NV_BAD_FD) << "a closing file cannot be closed again";
    // Reaches the target, which ends the wait and lets its thread release the slot.
    syncpt_add(id, 1);
    // io is written by the other thread, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(io.nv, 0u);
    EXPECT_EQ(slot().dev, DEV_NONE) << "released by the last code";
}

} // namespace
