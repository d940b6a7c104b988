// The ro loader over IPC: NRR registration, NRO mapping with its page states, the digest
// check and the refusals, each of which must leave guest memory as it was.
#include "nx/hle/services/ro.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string.h>

#include <vector>

#include "nx/hle/services/request.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"

namespace {

using namespace ipcmsg;

// SetUp makes this the running program's id and make_nrr writes it into each list by default. A
// list carrying TITLE + 1 is refused with 0xC16.
constexpr uint64_t TITLE = 0x0100ABCD00000000ull;
// NRO and NRO2 both lie inside the AREA bytes that SetUp clears, 1 MiB apart. NRR lies beyond
// them, so a list written by one test is still in memory for the next.
constexpr uint64_t NRO = 0x10000000, NRO2 = 0x10100000, NRR = 0x10800000, AREA = 0x400000;

// Header values for make_nro. The defaults describe three pages back to back: text at 0, read-only
// at 0x1000, data at 0x2000, together the 0x3000 of image. Changing id alone is enough to give the
// module another digest.
struct NroLayout {
    uint32_t text = 0x1000, ro = 0x1000, data = 0x1000, bss = 0;
    uint32_t image = 0x3000, ro_off = 0x1000, data_off = 0x2000;
    uint8_t id = 1;
};

// Builds a module file of size bytes around the header in l. The two are independent, so a header
// can disagree with its file or with the request; size must reach past 0x40 for the fixed writes
// to fit.
std::vector<uint8_t> make_nro(const NroLayout &l, uint64_t size)
{
    std::vector<uint8_t> n(size, 0);
    auto put = [&](size_t at, uint32_t v) { memcpy(&n[at], &v, 4); };
    memcpy(&n[0x10], "NRO0", 4);
    put(0x18, l.image);
    put(0x20, 0);
    put(0x24, l.text);
    put(0x28, l.ro_off);
    put(0x2C, l.ro);
    put(0x30, l.data_off);
    put(0x34, l.data);
    put(0x38, l.bss);
    n[0x40] = l.id;
    // A pattern that is mostly not zero, so the later memcmp checks notice an image that was
    // cleared or never copied.
    for (size_t i = 0x80; i < n.size(); i++)
        n[i] = (uint8_t)(i * 7);
    return n;
}

// Digest of the whole vector, header included. Any change to a header field therefore needs a new
// list entry.
std::vector<uint8_t> sha256(const std::vector<uint8_t> &d)
{
    std::vector<uint8_t> h(32);
    unsigned int len = 0;
    EVP_Digest(d.data(), d.size(), h.data(), &len, EVP_sha256(), nullptr);
    return h;
}

// Builds a one-page registration file. From 0x350 there is room for (0x1000 - 0x350) / 32 = 101
// whole digests; nothing here checks that, so a longer list would write past the vector.
std::vector<uint8_t> make_nrr(const std::vector<std::vector<uint8_t>> &digests, uint8_t kind = 0,
                              uint32_t list_off = 0x350, uint64_t title = TITLE)
{
    std::vector<uint8_t> r(0x1000, 0);
    auto put = [&](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
    memcpy(&r[0], "NRR0", 4);
    memcpy(&r[0x330], &title, 8);
    put(0x338, 0x1000);
    r[0x33C] = kind;
    put(0x340, list_off);
    put(0x344, (uint32_t)digests.size());
    for (size_t i = 0; i < digests.size(); i++)
        memcpy(&r[list_off + 32 * i], digests[i].data(), 32);
    return r;
}

// Guest memory is mapped once for the suite, while the session is new for each test. A test that
// leaves pages lent or a process registered would disturb the ones after it.
class RoLoader : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(NRO, AREA, MS_NORMAL, PERM_RW), 0);
        ASSERT_EQ(mem_map(NRR, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        // Set before any request, because registering a list compares its program id with this
        // one.
        g_title_id = TITLE;
        memset(g_mem + NRO, 0, AREA);
        // The session starts without a registered process. Each test registers it itself, since
        // the refusals before that point are tested too.
        ldr = open_session(new_ldr());
    }
    void TearDown() override
    {
        // ProcessRegistration closes the session itself and leaves null here.
        if (ldr)
            kobj_unref(&ldr->o);
        // Everything mapped was released with the objects.
        MemInfo mi;
        // Runs after the session is gone: a source still lent to a mapping would show PERM_NONE
        // instead of PERM_RW.
        mem_query(NRO, &mi);
        EXPECT_EQ(mi.perm, PERM_RW);
        EXPECT_EQ(mi.attr, 0u);
    }

    // Sends one CMIF command with the process id attached and, if handle is set, a copy of the
    // current process handle. Callers pass only the arguments that follow the leading word.
    Answer ro(KSession *s, uint32_t cmd, std::vector<uint8_t> args, bool handle = false)
    {
        Req r;
        r.cmd = cmd;
        r.pid = true;
        r.args = le({{0, 8}}); // the word CMIF requests carry before the arguments
        r.args.insert(r.args.end(), args.begin(), args.end());
        if (handle)
            r.copy = {H_CUR_PROCESS};
        return call(s, r);
    }
    uint32_t register_process(KSession *s) { return ro(s, 4, {}, true).rc; }
    // Writes the file into guest memory first, then registers it by address and full size with
    // command 2. The target must lie in the 64 KiB mapped at NRR.
    uint32_t register_nrr(KSession *s, const std::vector<uint8_t> &nrr, uint64_t at = NRR)
    {
        memcpy(g_mem + at, nrr.data(), nrr.size());
        return ro(s, 2, le({{at, 8}, {nrr.size(), 8}})).rc;
    }
    // Command 0. On success the answer's u64 is the address the module was mapped at; on a refusal
    // it is 0.
    Answer map(KSession *s, uint64_t at, uint64_t size, uint64_t bss = 0, uint64_t bss_size = 0)
    {
        return ro(s, 0, le({{at, 8}, {size, 8}, {bss, 8}, {bss_size, 8}}));
    }
    void put(uint64_t at, const std::vector<uint8_t> &d) { memcpy(g_mem + at, d.data(), d.size()); }

    // Holds the reference that TearDown gives up; a test that closes it early must set it to null.
    KSession *ldr = nullptr;
};

// Follows one module from a refused request through mapping, a refused duplicate and unmapping,
// checking the source pages at each stage.
TEST_F(RoLoader, MapsAListedNroWithItsPageStatesAndUnmapsIt)
{
    std::vector<uint8_t> nro = make_nro({}, 0x3000);
    put(NRO, nro);
    ASSERT_EQ(register_process(ldr), 0u);
    ASSERT_EQ(register_nrr(ldr, make_nrr({sha256(nro)})), 0u);
    Answer a = map(ldr, NRO, 0x3000, NRO + 0x3000, 0x2000);
    // The bss size field must match the request.
    EXPECT_EQ(a.rc, 0x816u);

    NroLayout with_bss;
    with_bss.bss = 0x2000;
    nro = make_nro(with_bss, 0x3000);
    put(NRO, nro);
    // The bss size is part of the hashed header, so the changed module needs its own digest. The
    // new list goes one page up and leaves the first registered.
    ASSERT_EQ(register_nrr(ldr, make_nrr({sha256(nro)}), NRR + 0x1000), 0u);
    a = map(ldr, NRO, 0x3000, NRO + 0x3000, 0x2000);
    ASSERT_EQ(a.rc, 0u);
    uint64_t base = a.u64();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(memcmp(g_mem + base, nro.data(), nro.size()), 0);
    // One address per segment. The bss covers base + 0x3000 to base + 0x5000, so the last row
    // looks at its second page, which must share the data's state.
    struct {
        uint64_t at;
        uint32_t state, perm;
    } want[] = {{base, MS_ALIASCODE, PERM_RX},
                {base + 0x1000, MS_ALIASCODE, PERM_R},
                {base + 0x2000, MS_ALIASCODEDATA, PERM_RW},
                {base + 0x4000, MS_ALIASCODEDATA, PERM_RW}};
    for (auto &w : want) {
        MemInfo mi;
        mem_query(w.at, &mi);
        EXPECT_EQ(mi.state, w.state) << std::hex << w.at - base;
        EXPECT_EQ(mi.perm, w.perm) << std::hex << w.at - base;
    }
    MemInfo src;
    mem_query(NRO, &src);
    EXPECT_EQ(src.perm, PERM_NONE); // lent to the mapping

    // A second copy of the same module (same build id) is refused and rolled back.
    put(NRO2, nro);
    // The bytes equal the listed module's, so the digest check cannot be what refuses this one.
    EXPECT_EQ(map(ldr, NRO2, 0x3000, NRO2 + 0x3000, 0x2000).rc, 0x616u);
    mem_query(NRO2, &src);
    EXPECT_EQ(src.perm, PERM_RW);

    // Three unmap outcomes: 0x800 is not page aligned, 0x10000 is aligned but no module starts
    // there, and base itself succeeds.
    EXPECT_EQ(ro(ldr, 1, le({{base + 0x800, 8}})).rc, 0x80216u);
    EXPECT_EQ(ro(ldr, 1, le({{base + 0x10000, 8}})).rc, 0x80816u);
    EXPECT_EQ(ro(ldr, 1, le({{base, 8}})).rc, 0u);
    mem_query(base, &src);
    EXPECT_EQ(src.state, MS_FREE);
    // Unmapping leaves the module's bytes at its source address again.
    EXPECT_EQ(memcmp(g_mem + NRO, nro.data(), nro.size()), 0);
    EXPECT_EQ(ro(ldr, 1, le({{base, 8}})).rc, 0x80816u);
}

// Each row breaks one rule and expects its own result code, then the same checks that nothing
// changed. With a size of 0xFFFFFFFFFFFFF000, NRO + size wraps to 0x0FFFF000, below NRO. The last
// row runs 0x3000 bytes past the end of AREA.
TEST_F(RoLoader, RefusalsMapNothing)
{
    std::vector<uint8_t> nro = make_nro({}, 0x3000);
    // text + read-only wraps to 0 in 32 bits, so a 32-bit check would take this header.
    NroLayout wrap;
    // 0x1000 + 0xFFFFF000 is 0x100000000, or 0 in 32 bits. Adding data of 0x3000 then gives
    // exactly image, and data_off 0 matches the wrapped end of the read-only part.
    wrap.ro = 0xFFFFF000;
    wrap.data = 0x3000;
    wrap.data_off = 0;
    std::vector<uint8_t> wrapped = make_nro(wrap, 0x3000);
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        uint64_t at, size, bss, bss_size;
        uint32_t rc;
    } cases[] = {
        {"not listed", make_nro({.id = 2}, 0x3000), NRO, 0x3000, 0, 0, 0x1216},
        {"misaligned address", nro, NRO + 0x10, 0x3000, 0, 0, 0x80216},
        {"misaligned size", nro, NRO, 0x3010, 0, 0, 0x80416},
        {"address + size wraps", nro, NRO, ~0ull & ~0xFFFull, 0, 0, 0x80416},
        {"misaligned bss", nro, NRO, 0x3000, NRO + 0x3100, 0x1000, 0x80216},
        {"bss size wraps", nro, NRO, 0x3000, NRO + 0x3000, ~0ull & ~0xFFFull, 0x80416},
        {"header sizes wrap", wrapped, NRO, 0x3000, 0, 0, 0x816},
        {"bad magic", std::vector<uint8_t>(0x3000, 0), NRO, 0x3000, 0, 0, 0x816},
        {"size field differs", nro, NRO, 0x4000, 0, 0, 0x816},
        {"source not mapped", nro, NRO, 0x3000 + AREA, 0, 0, 0x80616},
    };
    ASSERT_EQ(register_process(ldr), 0u);
    // The wrapped module is listed as well, so its refusal must come from the header check and not
    // from a missing digest.
    ASSERT_EQ(register_nrr(ldr, make_nrr({sha256(nro), sha256(wrapped)})), 0u);
    for (const Case &c : cases) {
        memset(g_mem + NRO, 0, 0x5000);
        // The image goes to NRO even when the request names another address, so the comparison
        // below can use one place.
        put(NRO, c.image);
        Answer a = map(ldr, c.at, c.size, c.bss, c.bss_size);
        EXPECT_EQ(a.rc, c.rc) << c.name;
        EXPECT_EQ(a.u64(), 0u) << c.name;
        MemInfo mi;
        mem_query(NRO, &mi);
        EXPECT_EQ(mi.perm, PERM_RW) << c.name;
        EXPECT_EQ(mi.attr, 0u) << c.name;
        EXPECT_EQ(memcmp(g_mem + NRO, c.image.data(), c.image.size()), 0) << c.name;
        // No code mapping was left anywhere.
        for (uint64_t p = g_layout.base; p < g_layout.heap;) {
            mem_query(p, &mi);
            EXPECT_NE(mi.state, MS_ALIASCODE) << c.name;
            // Steps to the end of the region just queried, which visits each region once instead
            // of each page.
            p = mi.addr + mi.size;
        }
    }
}

// One process can be registered at a time, across ldr:ro and ro:1 objects alike, and closing the
// holder releases it.
TEST_F(RoLoader, ProcessRegistration)
{
    std::vector<uint8_t> nro = make_nro({}, 0x3000);
    put(NRO, nro);
    EXPECT_EQ(map(ldr, NRO, 0x3000).rc, 0x80E16u); // before RegisterProcessHandle
    EXPECT_EQ(register_nrr(ldr, make_nrr({sha256(nro)})), 0x80E16u);
    Req no_pid;
    no_pid.cmd = 4;
    no_pid.copy = {H_CUR_PROCESS};
    EXPECT_EQ(call(ldr, no_pid).rc, 0x3480Bu);
    EXPECT_EQ(ro(ldr, 4, {}, false).rc, 0x3480Bu); // no handle
    // The request is well formed but the handle names a thread, so the answer is 0x80E16 and not
    // the 0x3480B of a malformed request.
    Req bad_handle;
    bad_handle.cmd = 4;
    bad_handle.pid = true;
    bad_handle.args = le({{0, 8}});
    bad_handle.copy = {H_CUR_THREAD};
    EXPECT_EQ(call(ldr, bad_handle).rc, 0x80E16u);

    ASSERT_EQ(register_process(ldr), 0u);
    EXPECT_EQ(register_process(ldr), 0x80C16u);
    KSession *other = open_session(new_ro1());
    EXPECT_EQ(register_process(other), 0x80C16u);
    kobj_unref(&ldr->o); // closing the first object frees the process for another
    // Keeps TearDown from dropping the same reference twice.
    ldr = nullptr;
    EXPECT_EQ(register_process(other), 0u);
    EXPECT_EQ(ro(other, 99, {}).rc, 0x1BA0Au);
    kobj_unref(&other->o);
}

// Checks what a registration file must satisfy, then unregistering, then the kind each command
// accepts.
TEST_F(RoLoader, NrrChecks)
{
    ASSERT_EQ(register_process(ldr), 0u);
    std::vector<uint8_t> d(32, 0xAB);
    struct Case {
        const char *name;
        std::vector<uint8_t> nrr;
        uint64_t at, size;
        uint32_t rc;
    } cases[] = {
        {"list inside the header", make_nrr({d}, 0, 0x340), NRR, 0x1000, 0xC16},
        {"other program", make_nrr({d}, 0, 0x350, TITLE + 1), NRR, 0x1000, 0xC16},
        {"other kind", make_nrr({d}, 1), NRR, 0x1000, 0x1416},
        {"size field differs", make_nrr({d}), NRR, 0x2000, 0xC16},
        {"misaligned", make_nrr({d}), NRR + 0x10, 0x1000, 0x80216},
        {"size wraps", make_nrr({d}), NRR, ~0ull & ~0xFFFull, 0x80416},
        {"below the address space", make_nrr({d}), 0x1000, 0x1000, 0xC16},
        {"not mapped", make_nrr({d}), NRR + 0x10000, 0x1000, 0xC16},
    };
    for (const Case &c : cases) {
        // Two rows point outside the mapped 64 KiB, so nothing is written for them. The misaligned
        // row has its file at the page start: NRR + 0x10 is rounded down to NRR.
        if (c.at >= NRR && c.at < NRR + 0x10000)
            put(c.at & ~0xFFFull, c.nrr);
        EXPECT_EQ(ro(ldr, 2, le({{c.at, 8}, {c.size, 8}})).rc, c.rc) << c.name;
    }
    // Too many digests for the file.
    std::vector<uint8_t> nrr = make_nrr({d});
    // 0x1000 digests of 32 bytes need 0x20000 bytes, while the file has 0x1000.
    uint32_t many = 0x1000;
    memcpy(&nrr[0x344], &many, 4);
    EXPECT_EQ(register_nrr(ldr, nrr), 0xC16u);

    EXPECT_EQ(register_nrr(ldr, make_nrr({d})), 0u);
    // Unregistering goes by the exact address: misaligned, aligned but unknown, correct, and then
    // unknown because it is already gone.
    EXPECT_EQ(ro(ldr, 3, le({{NRR + 0x10, 8}})).rc, 0x80216u);
    EXPECT_EQ(ro(ldr, 3, le({{NRR + 0x1000, 8}})).rc, 0x80A16u);
    EXPECT_EQ(ro(ldr, 3, le({{NRR, 8}})).rc, 0u);
    EXPECT_EQ(ro(ldr, 3, le({{NRR, 8}})).rc, 0x80A16u);

    // ro:1 registers through command 10 with its own kind; command 2 always wants kind 0.
    kobj_unref(&ldr->o);
    // The old session had to be closed first, or registering the process on this one would give
    // 0x80C16.
    ldr = open_session(new_ro1());
    ASSERT_EQ(register_process(ldr), 0u);
    put(NRR, make_nrr({d}, 0));
    EXPECT_EQ(ro(ldr, 10, le({{NRR, 8}, {0x1000, 8}}), true).rc, 0x1416u);
    put(NRR, make_nrr({d}, 1));
    EXPECT_EQ(ro(ldr, 10, le({{NRR, 8}, {0x1000, 8}}), true).rc, 0u);
    // The file command 10 has just accepted is refused here, because it is still marked kind 1.
    EXPECT_EQ(ro(ldr, 2, le({{NRR, 8}, {0x1000, 8}})).rc, 0x1416u);
}

// A TIPC request has its command number in the message type, as 16 + command, and its arguments
// start at once.
TEST_F(RoLoader, TipcRequestsCarryNoLeadingWord)
{
    Req r;
    r.type = 16 + 4;
    r.pid = true;
    r.copy = {H_CUR_PROCESS};
    EXPECT_EQ(call(ldr, r).rc, 0u);
    r.type = 16 + 3;
    r.copy.clear();
    r.args = le({{NRR, 8}});
    // NRR is aligned but nothing is registered there. Getting 0x80A16 shows that the address was
    // read as the first argument.
    EXPECT_EQ(call(ldr, r).rc, 0x80A16u);
}

} // namespace
