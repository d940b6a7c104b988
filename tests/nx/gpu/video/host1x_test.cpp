// The video channels as a game reaches them through the GPU driver service: syncpoints,
// the controls without effect, MAP_BUFFER and the device-address map, SUBMIT records with
// their command buffers, increments and fences; and the command-stream parser's words.
#include <gtest/gtest.h>

#include <map>

#include "common/log_capture.h"
#include "nx/gpu/video/host1x.h"
#include "nx/gpu/video/iova.h"
#include "nx/gpu/video/vic.h"
#include "nx/gpu/video/video_fixture.h"

namespace {

using namespace vidtest;

// Drives the VIC and NVDEC channels by ioctl and checks the result codes, the records written
// back, the log lines and the state left in syncpoints, channel registers and the device-address
// map. The fixture tests take syncpoints or nvmap handles, send a record and read the answer; the
// last test goes round the driver and feeds raw words to run_words_nl on a channel it opens
// itself. The job count g_vic_jobs and the map count g_niom are global, so jobs are compared
// before and after, and a test with fixed addresses first requires an empty map. Result 4 answers
// a bad index, record or handle, and 6 a lack of room in the map.
TEST_F(Video, SyncpointsAreTheChannelsUntilItCloses)
{
    uint32_t vic = open("/dev/nvhost-vic"), res = 99;
    uint32_t a = syncpoint(vic, 0, &res);
    EXPECT_EQ(res, 0u);
    EXPECT_GE(a, 20u);
    EXPECT_EQ(syncpoint(vic, 0), a) << "the same index again";
    uint32_t b = syncpoint(vic, 15);
    EXPECT_NE(b, a);
    EXPECT_EQ(syncpoint(nvdec, 0) == a, false) << "another channel's index 0";
    syncpoint(vic, 16, &res);
    EXPECT_EQ(res, 4u) << "index 16";
    Io wb = ioctl(vic, h1_code(H1_GET_WAITBASE, 8), words({0, 0x55}), 8);
    EXPECT_EQ(wb.nv, 0u);
    EXPECT_EQ(word_at(wb.out, 4), 0u) << "the wait base";
    EXPECT_TRUE(syncpt_taken(a));
    EXPECT_TRUE(syncpt_taken(b));
    EXPECT_EQ(close(vic), 0u);
    EXPECT_FALSE(syncpt_taken(a)) << "given back when the channel closes";
    EXPECT_FALSE(syncpt_taken(b));
}

// Both known and unknown controls answer 0 here, so the result alone can't tell them apart; the
// log line does. Its hex number is the ioctl code itself: RW, 8 bytes, group 0 and number 99
// (0x63) give c0080063.
TEST_F(Video, ControlsWithoutEffectSucceed)
{
    uint32_t vic = open("/dev/nvhost-vic");
    struct Row {
        const char *name;
        uint32_t fd, code;
        const char *line; // null: nothing logged
    } rows[] = {
        {"SET_SUBMIT_TIMEOUT", nvdec, code(W, 4, 0, 7), nullptr},
        {"UNMAP_BUFFER", nvdec, h1_code(H1_UNMAP_BUFFER, 20), nullptr},
        {"SET_NVMAP_FD", vic, code(W, 4, 0x48, 1), nullptr},
        {"an unknown control", nvdec, code(RW, 8, 0, 99),
         "video: nvdec ioctl c0080063 not handled\n"},
        {"an unknown control of group 0x48", vic, code(RW, 8, 0x48, 5),
         "video: vic ioctl c0084805 not handled\n"},
        {"a control of another group", vic, code(RW, 8, 0x12, 1),
         "video: vic ioctl c0081201 not handled\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row keeps a line logged by one row from satisfying or failing the
        // next.
        LogCapture log;
        EXPECT_EQ(ioctl(r.fd, r.code, words({1, 2, 3, 4, 5}), 20).nv, 0u);
        std::string t = log.text();
        if (r.line) {
            EXPECT_NE(t.find(r.line), std::string::npos) << t;
        } else {
            EXPECT_EQ(t.find("video:"), std::string::npos) << t;
        }
    }
}

TEST_F(Video, MapBufferGivesEachHandleItsDeviceAddress)
{
    // The addresses expected below are absolute and follow from the order of the mappings, so a
    // mapping left by anything earlier would shift them all.
    ASSERT_EQ(g_niom, 0) << "the map starts empty";
    uint32_t vic = open("/dev/nvhost-vic");
    uint64_t a1, a2;
    uint32_t h1 = handle(0x1000, &a1), h2 = handle(0x30000, &a2), h3 = handle(0x1000);
    // Room is taken in 64 KiB steps. The first handle's 0x1000 bytes take 0x10000000 to
    // 0x10010000, and the gap puts the second at 0x10020000. Its 0x30000 bytes end at 0x10050000,
    // so the third starts at 0x10060000.
    EXPECT_EQ(map(nvdec, {h1, h2, h3}), (std::vector<uint32_t>{0x10000000, 0x10020000, 0x10060000}))
        << "first fit, each mapping followed by a 64 KiB gap";
    EXPECT_EQ(map1(nvdec, h1), 0x10000000u) << "mapped again";
    EXPECT_EQ(map1(vic, h2), 0x10020000u) << "the map is shared by the engines";
    EXPECT_EQ(g_niom, 3);

    // A want of 0 means the lookup must fail: the whole range has to lie in one mapping, and a
    // range of no bytes fails even at a mapped address. The range inside the second mapping ends
    // exactly at its end, 0x10020010 + 0x2FFF0 = 0x10050000, and still passes.
    struct Look {
        const char *name;
        uint64_t iova, len, want;
    } looks[] = {
        {"a whole mapping", 0x10000000, 0x1000, a1},
        {"its last byte", 0x10000FFF, 1, a1 + 0xFFF},
        {"a range running into the gap", 0x10000FFF, 2, 0},
        {"the gap", 0x10010000, 1, 0},
        {"no bytes", 0x10000000, 0, 0},
        {"inside the second", 0x10020010, 0x2FFF0, a2 + 0x10},
        {"below the map", 0xFFFFFFF, 1, 0},
    };
    for (const Look &l : looks)
        EXPECT_EQ(iova_addr(l.iova, l.len), l.want) << l.name;

    // A freed handle is forgotten; its room goes to the next one that fits.
    EXPECT_EQ(free_handle(h2), 0u);
    EXPECT_EQ(iova_addr(0x10020000, 1), 0u);
    // The freed room runs from 0x10020000 to the third mapping at 0x10060000. Each 0x10000 handle
    // uses 0x20000 of it with its gap, so exactly two fit; the next goes behind the third mapping,
    // which ends at 0x10070000, plus the gap.
    EXPECT_EQ(map1(nvdec, handle(0x10000)), 0x10020000u);
    EXPECT_EQ(map1(nvdec, handle(0x10000)), 0x10040000u) << "behind it, before the third";
    EXPECT_EQ(map1(nvdec, handle(0x10000)), 0x10080000u) << "no gap left: after the third";

    // Handles without memory fail with 4 and device address 0; the others are mapped.
    Io c = ioctl(nvmap, code(RW, 8, 1, 1), words({0x1000, 0}), 8);
    uint32_t bare = word_at(c.out, 4);
    uint32_t res;
    LogCapture log;
    // One bad handle doesn't stop the batch: h3 stands between two bad ones and still gets the
    // address it already had, while the call as a whole answers 4.
    std::vector<uint32_t> got = map(nvdec, {bare, h3, 7000}, &res);
    EXPECT_EQ(res, 4u);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 0x10060000, 0}));
    EXPECT_NE(log.text().find("video: nvmap handle " + std::to_string(bare) +
                              " has no memory or no size, not mapped for NVDEC/VIC\n"),
              std::string::npos)
        << log.text();
    // This handle came from a raw ioctl and wasn't put in the handles list by the test, so it is
    // given back here.
    EXPECT_EQ(ioctl(nvmap, code(RW, 24, 1, 5), words({bare, 0, 0, 0, 0, 0}), 24).nv, 0u);
}

// The record's count says how many entries there are; its length how many can be read.
TEST_F(Video, MapBufferReadsTheEntriesItsCountAndLengthAllow)
{
    uint32_t h1 = handle(0x1000), h2 = handle(0x1000), h3 = handle(0x1000);
    struct Row {
        const char *name;
        uint32_t count, len; // the record's count and length
        uint32_t nv;         // expected result
        uint32_t mapped;     // entries that get an address
        const char *line;
    } rows[] = {
        {"no entries", 0, 36, 0, 0, nullptr},
        {"one entry in a longer record", 1, 36, 0, 1, nullptr},
        {"three entries in a record with room for one", 3, 20, 4, 1,
         "MAP_BUFFER names 3 handles, but its 20 bytes hold only 1; the rest aren't mapped"},
        {"one entry in a record too short for it", 1, 19, 4, 0,
         "MAP_BUFFER names 1 handles, but its 19 bytes hold only 0"},
        {"a record without its count", 1, 3, 4, 0, nullptr},
        {"all three", 3, 36, 0, 3, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The entries start at byte 12 and take 8 bytes each, handle first and address second. A
        // record of n entries is therefore 12 + 8n bytes: 36 for three, 20 for one, and 19 is one
        // byte short of one.
        std::vector<uint8_t> a =
            words({r.count, 0, 0, h1, 0x12345678, h2, 0x12345678, h3, 0x12345678});
        LogCapture log;
        // Only the length in the ioctl code varies; the buffer behind it is always the full 36
        // bytes. An entry handled beyond the coded length would thus show as a changed marker.
        Io io = ioctl(nvdec, h1_code(H1_MAP_BUFFER, r.len), a, a.size());
        EXPECT_EQ(io.nv, r.nv);
        for (uint32_t i = 0; i < 3; i++) {
            uint32_t got = word_at(io.out, 16 + 8 * i);
            if (i < r.mapped) {
                EXPECT_GE(got, 0x10000000u) << "entry " << i;
            } else {
                EXPECT_EQ(got, 0x12345678u) << "entry " << i << " was not to be read";
            }
        }
        if (r.line) {
            EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        }
    }
}

TEST_F(Video, TheMapHoldsAtMost1024Mappings)
{
    // All the handles name the same 4 KiB of guest memory, since the limit under test counts
    // mappings and not bytes.
    uint64_t at = galloc(0x1000);
    std::vector<uint32_t> hs;
    for (int i = 0; i < 1025; i++) {
        hs.push_back(nvmap_handle(nvmap, 0x1000, at));
        handles.push_back(hs.back());
    }
    // With its gap each mapping uses 0x20000 of address space, 0x8000000 for all 1024, so the
    // count gives out here and not the addresses.
    for (int i = 0; i < 1024; i += 128) {
        std::vector<uint32_t> batch(hs.begin() + i, hs.begin() + i + 128);
        for (uint32_t iova : map(nvdec, batch))
            EXPECT_NE(iova, 0u);
    }
    uint32_t res;
    LogCapture log;
    EXPECT_EQ(map(nvdec, {hs[1024]}, &res)[0], 0u);
    EXPECT_EQ(res, 6u);
    EXPECT_NE(log.text().find("video: no room to map nvmap handle " + std::to_string(hs[1024]) +
                              " (4096 bytes, 1024 mappings): NVDEC and VIC see unmapped memory\n"),
              std::string::npos)
        << log.text();
    // One freed mapping makes room again.
    EXPECT_EQ(free_handle(hs[5]), 0u);
    // The handle refused above is the one tried again, which shows that a failed mapping leaves
    // nothing behind that would block it later.
    EXPECT_NE(map(nvdec, {hs[1024]})[0], 0u);
}

TEST_F(Video, AHandleLargerThanTheDeviceSpaceIsNotMapped)
{
    // Placed at the lowest device address, 0x10000000, this size would end at 0x100000000, past
    // what a 32-bit address can name. The answer is the same 6 as for a full map. The size is only
    // claimed; no memory of that size is allocated.
    uint32_t big = nvmap_handle(nvmap, 0xF0000000, VMEM);
    handles.push_back(big);
    uint32_t res;
    EXPECT_EQ(map(nvdec, {big}, &res)[0], 0u);
    EXPECT_EQ(res, 6u);
}

// SUBMIT on a VIC channel, whose jobs are counted: what runs, which syncpoints move and
// which fences come back, for whole and faulty records.
TEST_F(Video, SubmitRunsItsBuffersThenIncrementsAndReturnsFences)
{
    uint32_t vic = open("/dev/nvhost-vic");
    // The channel object is fetched from the driver's table so that the test can see its
    // registers, which no ioctl used here returns.
    H1Ch *ch = nv.nvf[vic].h1x;
    uint32_t sp = syncpoint(vic, 0), sp2 = syncpoint(vic, 1), other = syncpoint(nvdec, 0);
    uint64_t cb_addr;
    uint32_t cb = handle(0x1000, &cb_addr);
    // The buffer leaves two traces: 0xABC in register 0x100 shows that its words were parsed, and
    // the execute method adds one to the job count.
    Cmds c;
    c.method(0x100, 0xABC);
    c.method(H1X_EXECUTE, 1);
    ASSERT_EQ(mem_write(cb_addr, c.w.data(), 4 * c.w.size()), 0);
    const uint32_t n = (uint32_t)c.w.size();
    // The value a fence slot still holds when the call didn't write it.
    const uint32_t E = 0xEEEEEEEE;
    // Offsets in a command buffer entry are bytes and lengths are words: offset 0x1000 - 4 with 2
    // words ends at 0x1004, past the 4096-byte handle. A refused record (nv 4) runs nothing,
    // whereas a skipped buffer leaves nv at 0 and the rest of the record still takes effect.
    struct Row {
        const char *name;
        std::vector<CmdBuf> cbs;
        std::vector<Incr> incs;
        uint32_t nfe, nrel;
        int64_t cut; // bytes taken off the record's length
        uint32_t nv;
        bool runs;
        std::vector<bool> fence_written;
        const char *line;
    } rows[] = {
        {"a whole record", {{cb, 0, n}}, {{sp, 1}}, 1, 0, 0, 0, true, {true}, nullptr},
        {"increments ending past the record",
         {{cb, 0, n}},
         {{sp, 1}},
         0,
         0,
         1,
         4,
         false,
         {},
         nullptr},
        {"the fence table past the record",
         {{cb, 0, n}},
         {{sp, 1}, {sp2, 2}},
         2,
         0,
         4,
         0,
         true,
         {true, false},
         nullptr},
        {"two increments and three fences",
         {{cb, 0, n}},
         {{sp, 1}, {sp2, 3}},
         3,
         0,
         0,
         0,
         true,
         {true, true, false},
         nullptr},
        {"syncpoint 0",
         {{cb, 0, n}},
         {{sp, 1}, {0, 1}},
         2,
         0,
         0,
         4,
         false,
         {false, false},
         "submit increments syncpoint 0, not one of its channel's, refused"},
        {"another channel's syncpoint",
         {{cb, 0, n}},
         {{other, 1}},
         1,
         0,
         0,
         4,
         false,
         {false},
         "not one of its channel's, refused"},
        {"relocations",
         {{cb, 0, n}},
         {{sp, 1}},
         1,
         2,
         0,
         0,
         true,
         {true},
         "vic submit has 2 relocations, which aren't applied"},
        {"a buffer of no words",
         {{cb, 0, 0}},
         {{sp, 1}},
         1,
         0,
         0,
         0,
         false,
         {true},
         "vic command buffer skipped (nvmap"},
        {"a buffer of 0x100001 words",
         {{cb, 0, 0x100001}},
         {{sp, 1}},
         1,
         0,
         0,
         0,
         false,
         {true},
         "1048577 words"},
        {"a buffer at offset 2", {{cb, 2, n}}, {{sp, 1}}, 1, 0, 0, 0, false, {true}, "offset 2,"},
        {"a buffer past its handle",
         {{cb, 0x1000 - 4, 2}},
         {{sp, 1}},
         1,
         0,
         0,
         0,
         false,
         {true},
         "buffer 4096 bytes"},
        {"a buffer of no handle",
         {{7777, 0, n}},
         {{sp, 1}},
         1,
         0,
         0,
         0,
         false,
         {true},
         nullptr}, // the skip line's four are used up
        {"a skipped buffer, then a good one",
         {{cb, 2, n}, {cb, 0, n}},
         {{sp, 1}},
         1,
         0,
         0,
         0,
         true,
         {true},
         nullptr},
    };
    // The order of the rows matters. The skip line is logged only four times, and the four rows
    // that expect it use these up; a skipping row put before them would take one away.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ch->regs[0x100] = 0;
        uint32_t jobs = g_vic_jobs.load(), v1 = syncpt_read(sp), v2 = syncpt_read(sp2);
        // The record is 16 bytes, then 12 for each command buffer, 20 for each relocation or
        // increment and 4 for each fence. One buffer, two increments and two fences make 76;
        // cutting 4 leaves the second fence outside while the increments are still whole, so the
        // job runs.
        int64_t full = 16 + 12 * (int64_t)r.cbs.size() + 20 * (int64_t)(r.nrel + r.incs.size()) +
                       4 * (int64_t)r.nfe;
        LogCapture log;
        Submitted s = submit(vic, r.cbs, r.incs, r.nfe, r.nrel, full - r.cut);
        EXPECT_EQ(s.nv, r.nv);
        EXPECT_EQ(g_vic_jobs.load() - jobs, r.runs ? 1u : 0u);
        EXPECT_EQ(ch->regs[0x100], r.runs ? 0xABCu : 0u);
        // Syncpoints move with the result, not with the job: a record whose only buffer is skipped
        // still increments them, so a wait on its fence ends.
        bool moved = r.nv == 0;
        uint32_t add1 = 0, add2 = 0;
        for (const Incr &i : r.incs) {
            add1 += i.id == sp ? i.count : 0;
            add2 += i.id == sp2 ? i.count : 0;
        }
        EXPECT_EQ(syncpt_read(sp), v1 + (moved ? add1 : 0));
        EXPECT_EQ(syncpt_read(sp2), v2 + (moved ? add2 : 0));
        for (size_t j = 0; j < r.fence_written.size(); j++) {
            // Fence j belongs to increment j and holds the syncpoint's value after the whole
            // increment, such as v2 + 3 for a count of 3. Testing fence_written first keeps
            // incs[2] from being read in the row with three fences and two increments.
            uint32_t want = r.fence_written[j] ? syncpt_read(r.incs[j].id) : E;
            EXPECT_EQ(s.fences[j], want) << "fence " << j;
            if (r.fence_written[j]) {
                EXPECT_TRUE(fence_reached(r.incs[j].id, s.fences[j]));
            }
        }
        if (r.line) {
            EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        }
    }
}

// The parser on a VIC channel: which words reach the registers, and when a job starts.
TEST(Host1xWords, HeadersBecomeRegisterWrites)
{
    using W = std::vector<uint32_t>;
    // The opcode sits in the top four bits, the register offset from bit 16 and a count, mask or
    // value in the low 16: incr(0x10, 3) is 0x10100003. SETCLASS is opcode 0 with the class from
    // bit 6 and a six-bit mask below it, so setclass(0x5D, 0x10, 0b11) is 0x00101743.
    auto incr = [](uint32_t off, uint32_t n) { return 1u << 28 | off << 16 | n; };
    auto nonincr = [](uint32_t off, uint32_t n) { return 2u << 28 | off << 16 | n; };
    auto mask = [](uint32_t off, uint32_t m) { return 3u << 28 | off << 16 | m; };
    auto imm = [](uint32_t off, uint32_t v) { return 4u << 28 | off << 16 | v; };
    auto setclass = [](uint32_t cls, uint32_t off, uint32_t m) { return off << 16 | cls << 6 | m; };
    // Offset 0x10 selects a method and 0x11 writes data to the selected one. INCR moves on one
    // offset per word, so its third word lands on 0x12 and is dropped; NONINCR stays on 0x11 and
    // writes 1, then 2, to 0xC0, starting two jobs. MASK 0b101 picks 0x10 and 0x12, so the 8 never
    // becomes data.
    struct Row {
        const char *name;
        std::vector<W> buffers;
        std::map<uint32_t, uint32_t> regs; // every non-zero register afterwards
        uint32_t jobs;
    } rows[] = {
        {"INCR of three at 0x10: method, data, dropped",
         {{incr(0x10, 3), 0x20, 0xAB, 0xCD}},
         {{0x20, 0xAB}},
         0},
        {"execute twice in one NONINCR",
         {{incr(0x10, 1), 0xC0, nonincr(0x11, 2), 1, 2}},
         {{0xC0, 2}},
         2},
        {"the host class drops its writes until another class is set",
         {{setclass(1, 0, 0), incr(0x10, 2), 0x30, 5, setclass(0x5D, 0, 0), incr(0x10, 2), 0x31,
           6}},
         {{0x31, 6}},
         0},
        {"IMM", {{imm(0x10, 0x40), imm(0x11, 0x1234)}}, {{0x40, 0x1234}}, 0},
        {"MASK, low bit first",
         {{mask(0x10, 0b11), 0x41, 7, mask(0x10, 0b101), 0x42, 8}},
         {{0x41, 7}},
         0},
        {"SETCLASS with a mask", {{setclass(0x5D, 0x10, 0b11), 0x43, 9}}, {{0x43, 9}}, 0},
        {"a method past the register file", {{incr(0x10, 2), 0x400, 1}}, {}, 0},
        {"an unknown opcode drops the rest of the buffer",
         {{incr(0x10, 2), 0x44, 1, 5u << 28, incr(0x10, 2), 0x45, 1}, {incr(0x10, 2), 0x46, 2}},
         {{0x44, 1}, {0x46, 2}},
         0},
        {"a header announcing more words than there are",
         {{incr(0x10, 4), 0x47, 3}},
         {{0x47, 3}},
         0},
        {"the method stays across buffers, the class does not",
         {{setclass(1, 0, 0), incr(0x10, 1), 0x48}, {incr(0x10, 1), 0x49}, {incr(0x11, 1), 4}},
         {{0x49, 4}},
         0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a new channel, because registers and the selected method outlive a buffer
        // and would leak into the next row.
        H1Ch *ch = host1x_open(1);
        ASSERT_NE(ch, nullptr);
        uint32_t jobs = g_vic_jobs.load();
        // The parser is called with g_hlk held, taken once for all of the row's buffers.
        pm_lock(&g_hlk);
        for (const W &w : r.buffers)
            run_words_nl(ch, w.data(), (uint32_t)w.size());
        pm_unlock(&g_hlk);
        // Comparing the whole set of non-zero registers also catches stray writes, not just
        // missing ones. A write of 0 can't be seen this way, so the rows use non-zero data.
        std::map<uint32_t, uint32_t> got;
        for (uint32_t i = 0; i < H1X_REGS; i++)
            if (ch->regs[i])
                got[i] = ch->regs[i];
        EXPECT_EQ(got, r.regs);
        EXPECT_EQ(g_vic_jobs.load() - jobs, r.jobs);
        host1x_close(ch);
    }
}

} // namespace
