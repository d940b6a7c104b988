// Add-on content "aoc:u": which downloadable-content packs are installed (an image in the
// game folder's system/archives, listed by the filesystem side) and which the game has
// mounted. Its purchase and contents-service objects never report a purchase.
//
// The installed list is read anew at every command that needs it; aoc_mounted changes
// only through atomic bit operations.
#include <string.h>

#include <atomic>
#include <vector>
#include <iterator>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/small.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"

// Serves the add-on content manager through tables that pair a command number with a request shape
// and an action. Fixed answers, events and child objects come straight from the tables, while
// SA_HANDLER rows go to aoc_handler. The handler turns data ids into indices from 0 to 4095,
// checks them against the list from the filesystem side, and records mounts as one bit per index
// in aoc_mounted. That bitmap is static, so it is shared by all manager objects and outlives them.
enum : uint32_t {
    AOC_RC_INVALID = 0x7D402,
    AOC_RC_PURCHASE = 0x320A4,
    AOC_RC_CONTENTS = 0x2586E,
};
// Matches the 12 index bits of a data id, so an index taken from one always fits the bitmap.
enum { AOC_MAX = 4096 };

// 64 words of 64 bits. Index 70 lies in word 1, bit 6.
static std::atomic<uint64_t> aoc_mounted[AOC_MAX / 64];

// Drops the low 12 bits of the title id and adds 0x1000, so a title ending in 0x10000 has add-on
// ids from 0x11000 to 0x11FFF.
static uint64_t aoc_base_id(void)
{
    return (g_title_id & ~0xFFFull) + 0x1000;
}

// The caller must provide room for AOC_MAX entries; the result is the number filled in.
static int aoc_installed(uint32_t *list)
{
    return fs_addon_indices(list, AOC_MAX);
}

// Reads the installed list again and scans it, so the cost grows with the number of packs. Callers
// test the range first to avoid the read for an impossible index.
static bool aoc_present(uint64_t index)
{
    std::vector<uint32_t> list(AOC_MAX); // heap: too large for thread storage
    int n = aoc_installed(list.data());
    for (int i = 0; i < n; i++)
        if (list[i] == index)
            return true;
    return false;
}

// A data id of this program: its index, else -1.
static int64_t aoc_index(uint64_t data_id)
{
    // With a base of 0x11000, the id 0x11005 gives index 5, while 0x12005 belongs to another range
    // and gives -1.
    if ((data_id & ~0xFFFull) != aoc_base_id())
        return -1;
    return (int64_t)(data_id & 0xFFF);
}

// When the request names another application, ours is false and the count is 0 with a success
// code.
static uint32_t aoc_count(IpcCtx *c, bool ours)
{
    std::vector<uint32_t> list(AOC_MAX); // heap: too large for thread storage
    int n = ours ? aoc_installed(list.data()) : 0;
    logf_(1, "aoc: %d installed DLC images\n", n);
    out32(c, (uint32_t)n);
    return 0;
}

// Copies a window of the installed list, starting at entry off, into the B buffer and replies with
// the number of entries copied.
static uint32_t aoc_list(IpcCtx *c, bool ours)
{
    uint32_t off = 0, count = 0;
    ipc_in(c, 0, &off, 4);
    ipc_in(c, 4, &count, 4);
    IpcBuf b = ipc_buf(c->b, c->nb, 0);
    // The shift tests the top bit of both numbers at once, so each must be below 2^31. A null
    // buffer passes only when no entries are requested.
    if ((off | count) >> 31 || (count && !b.addr))
        return AOC_RC_INVALID;
    std::vector<uint32_t> list(AOC_MAX); // heap: too large for thread storage
    uint32_t n = ours ? (uint32_t)aoc_installed(list.data()) : 0, w = 0;
    // Keeps the subtraction below from wrapping. An offset at or past the end is no error and
    // yields 0 entries.
    if (off < n) {
        // The smallest of three limits wins: with 10 packs, offset 8, count 5 and a 64-byte
        // buffer, 2 remain, 5 are wanted and 16 fit, so w is 2.
        w = n - off;
        if (w > count)
            w = count;
        if (w > b.size / 4)
            w = (uint32_t)(b.size / 4);
        if (w && mem_write(b.addr, list.data() + off, (uint64_t)w * 4) != 0)
            return AOC_RC_INVALID;
    }
    out32(c, w);
    return 0;
}

// The table has already matched the command number. Commands 0, 1 and 6 carry an application id
// that must equal the running title; their counterparts 2, 3 and 7 take the running title for
// granted.
static uint32_t aoc_handler(SvcObj *, IpcCtx *c, const SmallCmd *)
{
    uint64_t app = 0, data_id = 0;
    uint32_t index = 0;
    switch (c->cmd) {
    case 0: ipc_in(c, 0, &app, 8); return aoc_count(c, app == g_title_id);
    // The id sits at offset 8 because the offset and count read by aoc_list fill the first 8
    // bytes.
    case 1: ipc_in(c, 8, &app, 8); return aoc_list(c, app == g_title_id);
    case 2: return aoc_count(c, true);
    case 3: return aoc_list(c, true);
    case 4:
    case 5: {
        uint64_t base = aoc_base_id();
        ipc_out(c, 0, &base, 8);
        c->out_size = 8;
        return 0;
    }
    case 6:
        ipc_in(c, 0, &index, 4);
        ipc_in(c, 8, &app, 8);
        return app == g_title_id && index < AOC_MAX && aoc_present(index)
                   ? 0u
                   : (uint32_t)AOC_RC_INVALID;
    case 7:
        ipc_in(c, 0, &index, 4);
        return index < AOC_MAX && aoc_present(index) ? 0u : (uint32_t)AOC_RC_INVALID;
    case 11:
    case 12:
    case 13: {
        ipc_in(c, 0, &data_id, 8);
        int64_t i = aoc_index(data_id);
        // A foreign id gets an empty bit and word 0, merely so that the reference below is valid.
        // The query then answers 0, and the mount and unmount paths return before changing that
        // word.
        uint64_t bit = i >= 0 ? 1ull << (i % 64) : 0;
        std::atomic<uint64_t> &word = aoc_mounted[i >= 0 ? i / 64 : 0];
        if (c->cmd == 13) {
            uint8_t v = i >= 0 && (word.load() & bit) ? 1 : 0;
            ipc_out(c, 0, &v, 1);
            c->out_size = 1;
            return 0;
        }
        // Mounting needs the pack to be installed, but unmounting does not, so a pack whose image
        // has since disappeared can still be released.
        if (i < 0 || (c->cmd == 11 && !aoc_present((uint64_t)i)))
            return AOC_RC_INVALID;
        if (c->cmd == 11) {
            // Mounting twice leaves the bit set, with no count kept, so a single unmount clears
            // it.
            word.fetch_or(bit);
            logf_(1, "aoc: mounted DLC %016llx\n", (unsigned long long)data_id);
        } else {
            word.fetch_and(~bit);
        }
        return 0;
    }
    }
    return 0;
}

// Needs no handler: these rows are answered from their action and value alone, and the two SA_RC
// rows return the purchase code.
static const SmallCmd purchase_cmds[] = {
    {0, {1, 1, 0, 0, 0, 8, 0}, SA_OK, 0, nullptr, nullptr},
    {1, {0, 1, 0, 0, 0, 8, 8}, SA_OK, 0, nullptr, nullptr},
    {2, SH_NONE, SA_EVENT, 0, "aoc purchase", nullptr},
    {3, SH_NONE, SA_RC, AOC_RC_PURCHASE, nullptr, nullptr},
    {4, sh_bytes(16), SA_RC, AOC_RC_PURCHASE, nullptr, nullptr},
};
static const SmallIface purchase = {"nn::ec::IPurchaseEventManager",
                                    purchase_cmds,
                                    (int)std::size(purchase_cmds),
                                    0,
                                    nullptr,
                                    nullptr};

static const SmallCmd contents_cmds[] = {
    {0, {1, 1, 0, 0, 0, 80, 65}, SA_H0_NULL_RC, AOC_RC_CONTENTS, nullptr, nullptr},
};
static const SmallIface contents = {"nn::ec::IContentsServiceManager",
                                    contents_cmds,
                                    (int)std::size(contents_cmds),
                                    0,
                                    nullptr,
                                    nullptr};

// A row marked SA_HANDLER needs a case in aoc_handler; without one the command would succeed with
// no reply data. Rows 100, 101 and 110 point at the interfaces above, which must therefore be
// defined first.
static const SmallCmd aoc_cmds[] = {
    {0, sh_bytes(8), SA_HANDLER, 0, nullptr, nullptr},
    {1, {0, 0, 1, 0, 0, 16, 16}, SA_HANDLER, 0, nullptr, nullptr},
    {2, sh_pid(8, 0), SA_HANDLER, 0, nullptr, nullptr},
    {3, {1, 0, 1, 0, 0, 16, 8}, SA_HANDLER, 0, nullptr, nullptr},
    {4, sh_bytes(8), SA_HANDLER, 0, nullptr, nullptr},
    {5, sh_pid(8, 0), SA_HANDLER, 0, nullptr, nullptr},
    {6, sh_bytes(16), SA_HANDLER, 0, nullptr, nullptr},
    {7, sh_pid(16, 4), SA_HANDLER, 0, nullptr, nullptr},
    {8, SH_NONE, SA_EVENT, 0, "aoc", nullptr},
    {9, {1, 1, 0, 0, 0, 8, 0}, SA_U64, 0, nullptr, nullptr},
    {10, sh_pid(8, 0), SA_EVENT, 0, "aoc", nullptr},
    {11, sh_pid(16, 8), SA_HANDLER, 0, nullptr, nullptr},
    {12, sh_pid(16, 8), SA_HANDLER, 0, nullptr, nullptr},
    {13, sh_pid(16, 8), SA_HANDLER, 0, nullptr, nullptr},
    {50, sh_pid(8, 0), SA_OK, 0, nullptr, nullptr},
    {100, SH_NONE, SA_OBJ, 0, nullptr, &purchase},
    {101, sh_pid(8, 0), SA_OBJ, 0, nullptr, &purchase},
    {110, SH_NONE, SA_OBJ, 0, nullptr, &contents},
    {200, {1, 1, 0, 0, 0, 8, 0}, SA_OK, 0, nullptr, nullptr},
};
static const SmallIface aoc_manager = {"nn::aocsrv::detail::IAddOnContentManager",
                                       aoc_cmds,
                                       (int)std::size(aoc_cmds),
                                       0,
                                       aoc_handler,
                                       nullptr};

SvcObj *new_aoc(void)
{
    return small_new(&aoc_manager);
}
