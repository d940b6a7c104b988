// Add-on content over IPC on a real game folder: the installed packs are the images in
// system/archives, listed, prepared and marked mounted by their indices.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/filesystem/fs_fixture.h"
#include "nx/hle/services/small.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Drives the add-on content service through an IPC session and compares result codes, reply values
// and the index list written to guest memory. The fixture maps the buffer once for the suite. For
// each test it then writes the image files, starts the title and opens a session, in that order,
// so the images are on disk before the title starts. The tests go through ask(), which builds a
// request in either message form, and listed(), which reads the shared list buffer back.
constexpr uint64_t TITLE = 0x0100AAAA00000000ull, BASE_ID = TITLE + 0x1000;
constexpr uint64_t LIST = BUF;

class AddOnContent : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 0;
        // The images are written as 5, 1, 2 while the tests expect {1, 2, 5}, so the service has
        // to answer in index order whatever the order of creation.
        for (int i : {5, 1, 2}) {
            char name[64];
            // An index is the distance from BASE_ID: index 5 gives 0100aaaa00001005.romfs.
            snprintf(name, sizeof name, "system/archives/%016llx.romfs",
                     (unsigned long long)(BASE_ID + i));
            g.put(name, std::string(80, 'r'));
        }
        g.put("system/archives/0100bbbb00001003.romfs", std::string(80, 'o')); // another game's
        g.start(TITLE);
        aoc = open_session(new_aoc());
    }
    void TearDown() override { kobj_unref(&aoc->o); }

    Answer ask(uint32_t cmd, std::vector<uint8_t> args, bool pid = false, bool with_b = false,
               bool tipc = false)
    {
        Req r;
        r.cmd = cmd;
        // In the tipc form the command travels in the message type: command 2 is sent as type 18.
        // The other form uses type 4.
        r.type = tipc ? 16 + cmd : 4;
        r.pid = pid;
        r.args = std::move(args);
        // The 0x40 bytes hold sixteen 32-bit indices, enough for the count of 10 used below.
        if (with_b)
            r.b = {{LIST, 0x40}};
        return call(aoc, r);
    }
    std::vector<uint32_t> listed(uint32_t n)
    {
        std::vector<uint32_t> v(n);
        // The copy is skipped for 0 because data() of an empty vector may be null, which memcpy
        // does not allow.
        if (n)
            memcpy(v.data(), g_mem + LIST, 4 * n);
        return v;
    }

    GameDir g;
    KSession *aoc = nullptr;
};

TEST_F(AddOnContent, CountsAndListsTheInstalledImages)
{
    EXPECT_EQ(ask(2, le({{0, 8}}), true).u32(), 3u);
    EXPECT_EQ(ask(2, {}, true, false, true).u32(), 3u);
    EXPECT_EQ(ask(0, le({{TITLE, 8}})).u32(), 3u);
    // A title without images is no error: its count is 0.
    EXPECT_EQ(ask(0, le({{TITLE + 0x2000, 8}})).u32(), 0u);
    // An offset equal to the number installed succeeds with an empty list, while an offset or
    // count with its top bit set is refused.
    struct {
        const char *name;
        uint32_t off, count;
        uint32_t rc, n;
        std::vector<uint32_t> want;
    } cases[] = {
        {"all", 0, 10, 0, 3, {1, 2, 5}},
        {"from the second", 1, 10, 0, 2, {2, 5}},
        {"one", 1, 1, 0, 1, {2}},
        {"past the end", 3, 10, 0, 0, {}},
        {"count with the top bit", 0, 0x80000000, 0x7D402, 0, {}},
        {"offset with the top bit", 0x80000000, 1, 0x7D402, 0, {}},
    };
    for (auto &k : cases) {
        // Filling with 0xFF keeps the indices of the previous case from passing as this one's
        // answer.
        memset(g_mem + LIST, 0xFF, 0x40);
        Answer a = ask(3, le({{k.off, 4}, {k.count, 4}, {0, 8}}), true, true);
        EXPECT_EQ(a.rc, k.rc) << k.name;
        if (k.rc)
            continue;
        EXPECT_EQ(a.u32(), k.n) << k.name;
        EXPECT_EQ(listed(k.n), k.want) << k.name;
        // Command 1 names the title in its arguments, where command 3 sends 0 there and a process
        // id. The buffer still holds the list of command 3, so just the count is compared.
        Answer by_id = ask(1, le({{k.off, 4}, {k.count, 4}, {TITLE, 8}}), false, true);
        EXPECT_EQ(by_id.u32(), k.n) << k.name;
    }
    EXPECT_EQ(ask(1, le({{0, 4}, {10, 4}, {TITLE + 0x2000, 8}}), false, true).u32(), 0u);
    EXPECT_EQ(ask(3, le({{0, 4}, {1, 4}, {0, 8}}), true).rc, 0x3480Bu); // no B buffer
}

TEST_F(AddOnContent, PrepareMountAndUnmount)
{
    EXPECT_EQ(ask(4, le({{0, 8}})).u64(), BASE_ID);
    EXPECT_EQ(ask(5, le({{0, 8}}), true).u64(), BASE_ID);
    // 1 and 5 are installed, 3 is a gap between them, and 4096 leads to TITLE + 0x2000, outside
    // this title's own range.
    struct {
        uint32_t index, rc;
    } prepare[] = {{1, 0}, {5, 0}, {3, 0x7D402}, {4096, 0x7D402}};
    for (auto &k : prepare) {
        EXPECT_EQ(ask(7, le({{k.index, 4}, {0, 12}}), true).rc, k.rc) << k.index;
        // Four bytes of padding after the index put the title id at offset 8.
        EXPECT_EQ(ask(6, le({{k.index, 4}, {0, 4}, {TITLE, 8}})).rc, k.rc) << k.index;
    }
    EXPECT_EQ(ask(6, le({{1, 4}, {0, 4}, {TITLE + 0x2000, 8}})).rc, 0x7D402u);

    auto mounted = [&](uint64_t id) { return ask(13, le({{id, 8}, {0, 8}}), true).args[0]; };
    EXPECT_EQ(mounted(BASE_ID + 2), 0);
    EXPECT_EQ(ask(11, le({{BASE_ID + 2, 8}, {0, 8}}), true).rc, 0u);
    EXPECT_EQ(mounted(BASE_ID + 2), 1);
    // The mark belongs to one id: mounting index 2 leaves index 1 alone.
    EXPECT_EQ(mounted(BASE_ID + 1), 0);
    EXPECT_EQ(ask(11, le({{BASE_ID + 3, 8}, {0, 8}}), true).rc, 0x7D402u);    // not installed
    EXPECT_EQ(ask(11, le({{TITLE + 0x3002, 8}, {0, 8}}), true).rc, 0x7D402u); // not ours
    // The id ends in 2 like the mounted one but has another base, so the whole id must be
    // compared, not just its low digits.
    EXPECT_EQ(ask(12, le({{TITLE + 0x3002, 8}, {0, 8}}), true).rc, 0x7D402u);
    EXPECT_EQ(ask(12, le({{BASE_ID + 2, 8}, {0, 8}}), true).rc, 0u);
    EXPECT_EQ(mounted(BASE_ID + 2), 0);
}

TEST_F(AddOnContent, PurchaseObjectsNeverReportAPurchase)
{
    Answer ev = ask(8, {});
    EXPECT_EQ(ev.copy.size(), 1u);
    Answer mgr = ask(100, {});
    ASSERT_EQ(mgr.move.size(), 1u);
    KSession *p = session_of(mgr.move[0]);
    Req r;
    r.cmd = 2;
    EXPECT_EQ(call(p, r).copy.size(), 1u);
    r.cmd = 3;
    EXPECT_EQ(call(p, r).rc, 0x320A4u);
    // TearDown releases just the session in aoc, so the sessions taken from replies are released
    // here.
    kobj_unref(&p->o);

    Answer cs = ask(110, {});
    ASSERT_EQ(cs.move.size(), 1u);
    KSession *c = session_of(cs.move[0]);
    Req q;
    q.cmd = 0;
    q.pid = true;
    q.a = {{LIST, 0x10}};
    q.args.assign(80, 0);
    Handed h;
    // h records what the handler gave out and refused is the reply as the caller sees it.
    // Comparing them shows that the error code, not the handler, leaves the reply without handles.
    Answer refused = call_handed(c, q, &h);
    EXPECT_EQ(refused.rc, 0x2586Eu);
    EXPECT_EQ(h.copy, std::vector<uint32_t>{0}) << "a copied handle 0";
    EXPECT_EQ(h.objs, 1);
    EXPECT_EQ(h.null_objs, 1) << "and a null object";
    EXPECT_TRUE(refused.copy.empty()) << "both dropped with the failed reply";
    EXPECT_TRUE(refused.move.empty());
    kobj_unref(&c->o);
    EXPECT_EQ(ask(999, {}).rc, 0x1BA0Au);
}

} // namespace
