// The filesystem services as the game meets them: requests built as bytes and answered
// through the IPC layer, over a real data folder. Bad requests must get their result
// codes and leave the host folder as it was.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/filesystem/fs_fixture.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Guest addresses the requests name.
constexpr uint64_t PATH = BUF, PATH2 = BUF + 0x400, DATA = BUF + 0x1000;

// Packs each word little-endian into the number of bytes given at the same position in widths, so
// le({0, 5}, {8, 8}) gives eight zero bytes, then 05 and seven zeros. The widths are read in step
// with the words without a check, so there must be at least as many widths as words. A negative
// number cast to uint64_t comes out as its two's complement bytes, which is how the tests send bad
// sizes and offsets.
std::vector<uint8_t> le(std::initializer_list<uint64_t> words, std::initializer_list<int> widths)
{
    std::vector<uint8_t> v;
    auto w = widths.begin();
    for (uint64_t x : words) {
        int n = *w++;
        for (int i = 0; i < n; i++)
            v.push_back((uint8_t)(x >> (8 * i)));
    }
    return v;
}

std::vector<uint8_t> u32(uint32_t v)
{
    return le({v}, {4});
}

struct Answer {
    uint32_t rc;
    std::vector<uint8_t> args; // the reply's arguments (first 64 bytes)
    uint32_t handle;           // the first moved handle (an out-object), or 0
    // Takes the first eight argument bytes as one number, such as a byte count or a size. It means
    // something only for a command whose reply starts with a 64-bit value.
    uint64_t u64() const
    {
        uint64_t v;
        memcpy(&v, args.data(), 8);
        return v;
    }
};

// Each test gets a new game folder and proxy session, while the guest mapping is made once and
// shared by the suite. Guest memory can therefore still hold bytes from an earlier test. The
// member g outlives TearDown, so sessions are released before GameDir's destructor resets the
// service state.
class FsService : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        // The 0x10000 bytes cover PATH, PATH2 and DATA. DATA starts 0x1000 in, which leaves 0xF000
        // bytes for transfers; a larger one needs its own mapping.
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 1;
        // The files go in before start(), which indexes the folder, and romfs_init() follows it. A
        // test that adds RomFS files later has to repeat both calls.
        g.put("romfs/a.txt", "romfs-a");
        g.put("exefs/main", "code");
        g.put("save/user/old.bin", "0123456789abcdefghij"); // 20 bytes
        g.start(0x0100AAAA00000000ull);
        romfs_init();
        proxy = session_create(new_fsp());
        // This reference is the one TearDown gives back, so the proxy stays usable through the
        // whole test.
        kobj_ref(&proxy->o);
    }
    void TearDown() override
    {
        kobj_unref(&proxy->o);
        for (KSession *s : opened)
            kobj_unref(&s->o);
    }

    // Copies the closing zero too. Text at PATH must stay under 0x400 bytes or it runs into PATH2.
    void guest_text(uint64_t at, const std::string &s)
    {
        memcpy(g_mem + at, s.c_str(), s.size() + 1);
    }

    // Sends one request and checks two separate results: ipc_serve must return 0, meaning the
    // message itself was handled, while the service's own result code comes back in rc for the
    // test to judge. A refused command is thus still a successful ipc_serve.
    Answer call(KSession *s, Req r)
    {
        auto m = build(r);
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
        Reply rep = parse(m);
        Answer a{rep.rc, std::vector<uint8_t>(rep.args, rep.args + 64),
                 rep.move.empty() ? 0 : rep.move[0]};
        return a;
    }
    // Turns a reply's handle into a session and records it in opened, so that TearDown drops the
    // reference. Handle 0 gives null, which callers check with ASSERT_TRUE.
    KSession *session(uint32_t h)
    {
        KSession *s = h ? (KSession *)h_get_ref(h, KO_SESSION) : nullptr;
        if (s)
            opened.push_back(s);
        return s;
    }
    // The user save file system.
    KSession *save_fs(uint8_t type = 1)
    {
        Req r;
        r.cmd = 51;
        r.args.assign(72, 0);
        // The 72 argument bytes are 8 bytes followed by the 64-byte attribute that open_save takes
        // directly in SaveMigration. The type sits at byte 32 of the attribute, so at byte 40
        // here.
        r.args[8 + 32] = type;
        Answer a = call(proxy, r);
        EXPECT_EQ(a.rc, 0u);
        return session(a.handle);
    }
    // Overwrites the text at PATH on each call. A command that needs two paths, such as the
    // rename, has to fill PATH and PATH2 and build its request itself.
    Answer path_cmd(KSession *fs, uint32_t cmd, const std::string &path,
                    std::vector<uint8_t> args = {}, uint64_t xsize = 0x300)
    {
        guest_text(PATH, path);
        Req r;
        r.cmd = cmd;
        r.args = std::move(args);
        r.x = {{PATH, xsize}};
        return call(fs, r);
    }
    // Returns null when the open is refused. The tests below show the mode bits: 1 allows reading,
    // 2 writing, and 4 lets a write grow the file, so 3 reads and writes within the present size
    // and 7 can also append.
    KSession *open_file(KSession *fs, const std::string &path, uint32_t mode,
                        uint32_t *rc = nullptr)
    {
        Answer a = path_cmd(fs, 8, path, u32(mode));
        if (rc)
            *rc = a.rc;
        return a.rc ? nullptr : session(a.handle);
    }
    // The size asked for and the buffer's size are separate, so a case can ask for 17 bytes with a
    // 16-byte buffer. The first argument word comes before the offset; storage_read has no such
    // word and starts with the offset.
    Answer read(KSession *f, int64_t off, int64_t size, uint64_t bufsize, uint64_t at = DATA)
    {
        Req r;
        r.cmd = 0;
        r.args = le({0, (uint64_t)off, (uint64_t)size}, {8, 8, 8});
        r.b = {{at, bufsize}};
        return call(f, r);
    }
    Answer storage_read(KSession *s, uint64_t off, uint64_t size, uint64_t bufsize)
    {
        Req r;
        r.cmd = 0;
        r.args = le({off, size}, {8, 8});
        r.b = {{DATA, bufsize}};
        return call(s, r);
    }
    // Size -2 stands for the length of bytes and bufsize 0 for a buffer of that same length. Other
    // values let a test claim more than the buffer holds, as with size 8 and a 4-byte buffer.
    Answer write(KSession *f, int64_t off, const std::string &bytes, uint32_t option = 0,
                 int64_t size = -2, uint64_t bufsize = 0)
    {
        memcpy(g_mem + DATA, bytes.data(), bytes.size());
        Req r;
        r.cmd = 1;
        r.args = le({option, (uint64_t)off, (uint64_t)(size == -2 ? (int64_t)bytes.size() : size)},
                    {8, 8, 8});
        r.a = {{DATA, bufsize ? bufsize : bytes.size()}};
        return call(f, r);
    }

    GameDir g;
    KSession *proxy = nullptr;
    std::vector<KSession *> opened;
};

// The steps build on one another: each write or resize changes old.bin for the checks after it, so
// they cannot be reordered freely.
TEST_F(FsService, FileReadsAndWrites)
{
    KSession *fs = save_fs();
    ASSERT_TRUE(fs);
    KSession *f = open_file(fs, "/old.bin", 3);
    ASSERT_TRUE(f);
    // old.bin holds 20 bytes. Reading 16 at offset 10 gives the 10 that are left, offset 20 is
    // exactly the end and succeeds with 0, and offset 21 is refused. INT64_MAX + 2 does not fit in
    // 64 signed bits, so that case needs a range check that does not rely on the plain sum. A null
    // bytes field marks a refused read, whose count and data are not compared.
    struct ReadCase {
        int64_t off, size;
        uint64_t buf;
        uint32_t rc;
        uint64_t count;
        const char *bytes;
    } reads[] = {
        {10, 16, 16, 0, 10, "abcdefghij"},        {20, 16, 16, 0, 0, ""},
        {21, 16, 16, 0x177A02, 0, nullptr},       {0, 0, 0, 0, 0, ""},
        {-1, 4, 16, 0x2F5A02, 0, nullptr},        {0, -4, 16, 0x2F5C02, 0, nullptr},
        {0, 17, 16, 0x2F5C02, 0, nullptr}, // more than the buffer holds
        {INT64_MAX, 2, 16, 0x177A02, 0, nullptr},
    };
    for (auto &c : reads) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.size));
        // Clears what the previous case left, so old bytes cannot pass for a read that delivered
        // nothing.
        memset(g_mem + DATA, 0, 64);
        Answer a = read(f, c.off, c.size, c.buf);
        EXPECT_EQ(a.rc, c.rc);
        if (c.bytes) {
            EXPECT_EQ(a.u64(), c.count);
            EXPECT_EQ(std::string((char *)g_mem + DATA, c.count), c.bytes);
        }
    }
    // (A buffer outside guest memory never reaches the service: the IPC layer refuses it.)

    // Writes: past the end only in append mode, which grows the file.
    EXPECT_EQ(write(f, 18, "WXYZ").rc, 0x307202u);
    EXPECT_EQ(write(f, -1, "W").rc, 0x2F5A02u);
    // Claims 8 bytes but supplies a 4-byte buffer.
    EXPECT_EQ(write(f, 0, "WXYZ", 0, 8, 4).rc, 0x2F5C02u);
    EXPECT_EQ(write(f, 0, "", 1, 0).rc, 0u);
    // The refused writes and the empty one must have left all 20 bytes alone; a partly done write
    // would show here.
    EXPECT_EQ(get_file(g.at("save/user/old.bin")), "0123456789abcdefghij");
    EXPECT_EQ(write(f, 0, "AB").rc, 0u);
    EXPECT_EQ(get_file(g.at("save/user/old.bin")), "AB23456789abcdefghij");
    // Opens the same file again while f stays open. The write of 4 bytes at 18 that mode 3 refused
    // now succeeds and ends at 22.
    KSession *fa = open_file(fs, "/old.bin", 7);
    ASSERT_TRUE(fa);
    EXPECT_EQ(write(fa, 18, "WXYZ").rc, 0u);
    EXPECT_EQ(get_file(g.at("save/user/old.bin")), "AB23456789abcdefghWXYZ");
    Req gs;
    gs.cmd = 4;
    EXPECT_EQ(call(f, gs).u64(), 22u); // the node follows the other handle's write

    // SetSize and a read-only handle.
    Req ss;
    ss.cmd = 3;
    ss.args = le({5}, {8});
    EXPECT_EQ(call(f, ss).rc, 0u);
    EXPECT_EQ(get_file(g.at("save/user/old.bin")), "AB234");
    ss.args = le({(uint64_t)-1}, {8});
    EXPECT_EQ(call(f, ss).rc, 0x2F5C02u);
    // The next checks pair each one-way mode with the operation it lacks: mode 1 refuses a write
    // and mode 2 refuses a read, with different codes. The handle f still reads, since the mode
    // belongs to the handle and not to the file.
    KSession *ro = open_file(fs, "/old.bin", 1);
    ASSERT_TRUE(ro);
    EXPECT_EQ(write(ro, 0, "zz").rc, 0x307602u);
    EXPECT_EQ(read(f, 0, 5, 5).rc, 0u);
    Answer wo = read(open_file(fs, "/old.bin", 2), 0, 1, 1);
    EXPECT_EQ(wo.rc, 0x307402u);
    EXPECT_EQ(get_file(g.at("save/user/old.bin")), "AB234");
}

TEST_F(FsService, PathsModesAndTreeCommands)
{
    KSession *fs = save_fs();
    ASSERT_TRUE(fs);
    // One byte more than the usual 0x300 (768) byte path buffer, copied with memcpy because
    // guest_text would add a closing zero.
    std::string unterminated(769, 'a');
    memcpy(g_mem + PATH, unterminated.data(), 769);
    Req r;
    r.cmd = 0;
    r.args = le({0, 5}, {8, 8});
    r.x = {{PATH, 769}};
    EXPECT_EQ(call(fs, r).rc, 0x2EE602u);
    // The rows run in order on one folder, so "create it again" needs the row before it. A missing
    // file opened with mode 0 gets the mode's code, not 0x202, which fixes the order of the two
    // checks. For folders mode 4 is refused, yet bit 31 on top of mode 3 is accepted.
    struct Case {
        const char *what;
        uint32_t cmd;
        std::string path;
        std::vector<uint8_t> args;
        uint64_t xsize;
        uint32_t rc;
    } cases[] = {
        {"X buffer of size 0", 0, "/n", le({0, 5}, {8, 8}), 0, 0x2EEC02},
        {"negative size", 0, "/n", le({0, (uint64_t)-5}, {8, 8}), 0x300, 0x2F5C02},
        {"escape the save folder", 0, "/../x", le({0, 5}, {8, 8}), 0x300, 0x2EEC02},
        {"bad name", 0, "/con", le({0, 5}, {8, 8}), 0x300, 0x2EEC02},
        {"open mode 4", 8, "/old.bin", u32(4), 0x300, 0x2F7002},
        {"open mode 8", 8, "/old.bin", u32(8), 0x300, 0x2F7002},
        {"missing with a bad mode", 8, "/none", u32(0), 0x300, 0x2F7002},
        {"missing", 8, "/none", u32(1), 0x300, 0x202},
        {"a folder as a file", 8, "/", u32(1), 0x300, 0x202},
        {"open a file as a folder", 9, "/old.bin", u32(3), 0x300, 0x202},
        {"folder mode 4", 9, "/", u32(4), 0x300, 0x2F7002},
        {"folder mode with bit 31", 9, "/", u32(0x80000003u), 0x300, 0},
        {"delete the root", 3, "/", {}, 0x300, 0x2F1E02},
        {"delete a missing file", 1, "/none", {}, 0x300, 0x202},
        {"create a folder", 2, "/d", {}, 0x300, 0},
        {"create it again", 2, "/d", {}, 0x300, 0x402},
        {"entry type of a folder", 7, "/d", {}, 0x300, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(path_cmd(fs, c.cmd, c.path, c.args, c.xsize).rc, c.rc);
    }
    // Nothing but the folder made above reached the host.
    EXPECT_FALSE(kiv_path_exists(g.at("save/user/n").c_str()));
    // From save/user, "/../x" would have landed here.
    EXPECT_FALSE(kiv_path_exists(g.at("save/x").c_str()));
    EXPECT_TRUE(kiv_is_dir(g.at("save/user/d").c_str()));

    // Create, rename, delete; cleaning the root keeps it.
    EXPECT_EQ(path_cmd(fs, 0, "/n", le({0, 3}, {8, 8})).rc, 0u);
    guest_text(PATH, "/n");
    guest_text(PATH2, "/d/m");
    Req mv;
    mv.cmd = 5;
    // The old path comes first and the new one second. The size of 3 checked below shows that the
    // file arrived whole.
    mv.x = {{PATH, 0x300}, {PATH2, 0x300}};
    EXPECT_EQ(call(fs, mv).rc, 0u);
    EXPECT_EQ(kiv_file_size(g.at("save/user/d/m").c_str()), 3u);
    Answer et = path_cmd(fs, 7, "/d/m");
    EXPECT_EQ(et.args[0], 1);
    // Command 3 refuses a folder that still holds something, here the file m. Command 13 then
    // empties the root with all its contents but leaves save/user itself, which command 3 refuses
    // to delete.
    EXPECT_EQ(path_cmd(fs, 3, "/d").rc, 0x1002u);
    EXPECT_EQ(path_cmd(fs, 13, "/").rc, 0u);
    EXPECT_TRUE(kiv_is_dir(g.at("save/user").c_str()));
    EXPECT_FALSE(kiv_path_exists(g.at("save/user/old.bin").c_str()));
    // The RomFS is read-only for the guest, and so is the ExeFS.
    Req bad_shape;
    bad_shape.cmd = 3;
    // Adds a process id that command 3 does not expect. PATH still holds "/" from the call before,
    // so a well-formed request would get 0x2F1E02; the different code shows that the request's
    // form is checked first.
    bad_shape.pid = true;
    bad_shape.x = {{PATH, 0x300}};
    EXPECT_EQ(call(fs, bad_shape).rc, 0x3480Bu);
}

TEST_F(FsService, DirectoryListing)
{
    KSession *fs = save_fs();
    for (const char *p : {"/b", "/c"})
        ASSERT_EQ(path_cmd(fs, 0, p, le({0, 7}, {8, 8})).rc, 0u);
    ASSERT_EQ(path_cmd(fs, 2, "/a").rc, 0u);
    Answer o = path_cmd(fs, 9, "/", u32(3));
    ASSERT_EQ(o.rc, 0u);
    KSession *dir = session(o.handle);
    // Reads as many whole entries as fit and moves the folder's cursor past them. An entry takes
    // 784 bytes: the name at 0, the type at 772 (0 for a folder, 1 for a file) and the size at
    // 776.
    auto rd = [&](uint64_t size) {
        Req r;
        r.cmd = 0;
        r.b = {{DATA, size}};
        return call(dir, r);
    };
    EXPECT_EQ(rd(783).u64(), 0u); // no room for one entry: nothing consumed
    // Entries come in name order across files and folders, so two slots get the folder a and the
    // file b, leaving the cursor after b. Of the names created next, aa sorts before that point
    // and bz after it.
    Answer a = rd(784 * 2);
    ASSERT_EQ(a.u64(), 2u);
    EXPECT_STREQ((char *)g_mem + DATA, "a");
    EXPECT_EQ(g_mem[DATA + 772], 0);
    EXPECT_STREQ((char *)g_mem + DATA + 784, "b");
    EXPECT_EQ(g_mem[DATA + 784 + 772], 1);
    // An entry created between reads after the cursor is seen, one before it is not.
    ASSERT_EQ(path_cmd(fs, 0, "/aa", le({0, 1}, {8, 8})).rc, 0u);
    ASSERT_EQ(path_cmd(fs, 0, "/bz", le({0, 1}, {8, 8})).rc, 0u);
    a = rd(784 * 4);
    ASSERT_EQ(a.u64(), 3u); // bz, c, old.bin
    EXPECT_STREQ((char *)g_mem + DATA, "bz");
    uint64_t size;
    // The second entry of this read is c, made with 7 bytes.
    memcpy(&size, g_mem + DATA + 784 + 776, 8);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(rd(784 * 4).u64(), 0u);
    Req count;
    count.cmd = 1;
    // The count covers the whole folder wherever the cursor stands: a, aa, b, bz, c and old.bin.
    // It includes aa, which the reads passed over.
    EXPECT_EQ(call(dir, count).u64(), 6u);
    // A folder deleted while open answers "not found".
    Answer sub = path_cmd(fs, 9, "/a", u32(1));
    KSession *subdir = session(sub.handle);
    ASSERT_EQ(path_cmd(fs, 4, "/a").rc, 0u);
    EXPECT_EQ(call(subdir, count).rc, 0x202u);
}

// Reads and writes larger than the service's host piece keep every byte, for a host file
// and for the RomFS storage, and a short read at the end of a file counts what it got.
TEST_F(FsService, TransfersOfSeveralPiecesKeepEveryByte)
{
    // N is 196731 bytes, too many for the suite's mapping, so the test maps its own area and
    // unmaps it at the end. The odd 123 bytes keep the length from being a multiple of any
    // power-of-two piece.
    const uint64_t AT = 0x20000000, N = 0x30000 + 123;
    ASSERT_EQ(mem_map(AT, 0x80000, MS_NORMAL, PERM_RW), 0);
    // The low byte of i * 31 repeats every 256 bytes; adding i >> 12 shifts the pattern by one for
    // each 4096. Bytes 0 and 4096 are thus 0 and 1, and a 4 KiB block that is swapped or sent
    // twice shows up.
    std::string bytes(N, 0);
    for (uint64_t i = 0; i < N; i++)
        bytes[i] = (char)(i * 31 + (i >> 12));
    g.put("save/user/big.bin", bytes);
    g.put("romfs/big.bin", bytes);
    // The index from SetUp does not know the two new files, so the folder is indexed and the RomFS
    // built again.
    g.start(0x0100AAAA00000000ull);
    romfs_init();
    KSession *fs = save_fs();
    ASSERT_TRUE(fs);
    KSession *f = open_file(fs, "/big.bin", 3);
    ASSERT_TRUE(f);

    Answer a = read(f, 0, 0x40000, 0x40000, AT);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.u64(), N) << "up to the end of the file";
    EXPECT_EQ(std::string((char *)g_mem + AT, N), bytes);

    // A second pattern, so a piece the write skipped would keep its old bytes and fail the
    // comparison.
    std::string other(N, 0);
    for (uint64_t i = 0; i < N; i++)
        other[i] = (char)(i * 7 + 1);
    memcpy(g_mem + AT, other.data(), N);
    Req w;
    w.cmd = 1;
    w.args = le({0, 0, N}, {8, 8, 8});
    w.a = {{AT, N}};
    EXPECT_EQ(call(f, w).rc, 0u);
    EXPECT_EQ(get_file(g.at("save/user/big.bin")), other);

    // The RomFS storage: the file's data lies somewhere in the image.
    Req r;
    r.cmd = 200;
    KSession *rom = session(call(proxy, r).handle);
    ASSERT_TRUE(rom);
    ASSERT_GE(fsp.rtotal, N);
    Req sr;
    sr.cmd = 0;
    sr.args = le({0, fsp.rtotal}, {8, 8});
    sr.b = {{AT, fsp.rtotal}};
    // The read below takes the whole image at once, so it must fit the 0x80000 bytes mapped at AT.
    // This has to be checked before the request is sent.
    ASSERT_LE(fsp.rtotal, 0x80000u);
    ASSERT_EQ(call(rom, sr).rc, 0u);
    // Searching for the contents avoids tying the test to the image's layout. The RomFS copy still
    // has the first pattern, as the write went to the save file.
    EXPECT_NE(std::string((char *)g_mem + AT, fsp.rtotal).find(bytes), std::string::npos);
    EXPECT_EQ(mem_unmap(AT, 0x80000), 0);
}

TEST_F(FsService, StoragesAndFixedAnswers)
{
    // The RomFS storage: a folder RomFS built at start-up.
    Req r;
    r.cmd = 200;
    Answer a = call(proxy, r);
    ASSERT_EQ(a.rc, 0u);
    KSession *rom = session(a.handle);
    Req gs;
    gs.cmd = 4;
    EXPECT_EQ(call(rom, gs).u64(), fsp.rtotal);
    EXPECT_EQ(storage_read(rom, 0, 8, 8).rc, 0u);
    uint64_t hdr;
    memcpy(&hdr, g_mem + DATA, 8);
    EXPECT_EQ(hdr, 80u);
    Req rr;
    rr.cmd = 0;
    // Starts 2 bytes before the end and asks for 4. A storage refuses this outright, where a file
    // read would return the 2 bytes that are there.
    rr.args = le({fsp.rtotal - 2, 4}, {8, 8});
    rr.b = {{DATA, 4}};
    EXPECT_EQ(call(rom, rr).rc, 0x177A02u); // past the end
    rr.args = le({(uint64_t)-1, 4}, {8, 8});
    EXPECT_EQ(call(rom, rr).rc, 0x2F5A02u);
    Req w;
    w.cmd = 1;
    w.args = le({0, 4}, {8, 8});
    w.a = {{DATA, 4}};
    EXPECT_EQ(call(rom, w).rc, 0x313802u);

    // By program id: this game's, or another's.
    Req pid;
    pid.cmd = 201;
    // This is the title id that SetUp passed to start(); the next request differs from it and is
    // refused.
    pid.args = le({0x0100AAAA00000000ull}, {8});
    EXPECT_EQ(call(proxy, pid).rc, 0u);
    pid.args = le({0x0100BBBB00000000ull}, {8});
    EXPECT_EQ(call(proxy, pid).rc, 0x7D402u);

    // System data archives: an empty RomFS for a missing one, none for add-on content.
    Req arc;
    arc.cmd = 202;
    arc.args = le({0, 0x0100000000000809ull}, {8, 8});
    a = call(proxy, arc);
    ASSERT_EQ(a.rc, 0u);
    KSession *st = session(a.handle);
    EXPECT_EQ(call(st, gs).u64(), 512u);
    EXPECT_EQ(storage_read(st, 0, 512, 512).rc, 0u);
    EXPECT_EQ(memcmp(g_mem + DATA, fsp.emptyrom, 512), 0);
    EXPECT_FALSE(kiv_path_exists(g.at("system").c_str())); // never written to the host
    arc.args = le({0, 0x0100AAAA00001003ull}, {8, 8});
    EXPECT_EQ(call(proxy, arc).rc, 0x202u);

    // The out field holds the leading reply bytes to compare; when it is empty nothing is
    // compared. The object field says whether the reply must carry a handle. Commands 204 and 205
    // appear twice because their argument byte changes the answer.
    struct Fixed {
        uint32_t cmd;
        std::vector<uint8_t> args;
        uint32_t rc;
        bool object;
        std::vector<uint8_t> out;
    } fixed[] = {
        {2, {}, 0x7D202, false, {}},
        {19, {}, 0x7D202, false, {}},
        {1011, {}, 0, false, {0, 0, 0, 0, 1, 0, 0, 0}},
        {631, {}, 0, false, {1, 0, 0, 0}},
        {204, {1}, 0x7D402, false, {}},
        {204, {0}, 0x7D202, false, {}},
        {205, {1}, 0x7D402, false, {}},
        {205, {0}, 0, true, {}},
        {400, {}, 0, true, {}},
        {500, {}, 0, true, {}},
        {1200, {}, 0, true, {}},
        {60, {}, 0, true, {}},
        {18, {}, 0, true, {}},
        {22, std::vector<uint8_t>(140, 0), 0x3480B, false, {}}, // payload too short
    };
    for (auto &c : fixed) {
        SCOPED_TRACE(c.cmd);
        Req q;
        q.cmd = c.cmd;
        q.args = c.args;
        Answer x = call(proxy, q);
        EXPECT_EQ(x.rc, c.rc);
        EXPECT_EQ(x.handle != 0, c.object);
        EXPECT_EQ(std::vector<uint8_t>(x.args.begin(), x.args.begin() + c.out.size()), c.out);
        if (x.handle)
            session(x.handle);
    }
    EXPECT_TRUE(kiv_is_dir(g.at("sdmc").c_str())); // made by the SD card's open
}

// Save data kinds share folders by type, and the older layout moves once.
TEST_F(FsService, SaveKindsAndTheOneTimeMove)
{
    // Closes the RomFS file and drops the index before the folder is deleted beneath them. The
    // whole save folder goes because SetUp made save/user, and the move takes place only while
    // that folder is absent.
    fs_reset();
    kiv_remove_tree(g.at("save").c_str());
    g.put("save/system/slot1", "one");
    g.put("save/system/deep/slot2", "two");
    g.start();
    ASSERT_TRUE(save_fs(1));
    EXPECT_EQ(get_file(g.at("save/user/slot1")), "one");
    EXPECT_EQ(get_file(g.at("save/user/deep/slot2")), "two");
    EXPECT_FALSE(kiv_path_exists(g.at("save/system").c_str()));
    // Type 0 uses save/system, which the move has just taken away, so opening it has to make the
    // folder anew. That sets up the next case, where both folders exist.
    ASSERT_TRUE(save_fs(0));
    EXPECT_TRUE(kiv_is_dir(g.at("save/system").c_str()));
    // With both present nothing moves.
    g.put("save/system/x", "x");
    ASSERT_TRUE(save_fs(1));
    EXPECT_EQ(get_file(g.at("save/system/x")), "x");
    // A type above 6 uses the system folder.
    KSession *fs9 = save_fs(9);
    ASSERT_TRUE(fs9);
    EXPECT_EQ(path_cmd(fs9, 0, "/y", le({0, 2}, {8, 8})).rc, 0u);
    EXPECT_EQ(kiv_file_size(g.at("save/system/y").c_str()), 2u);
}

TEST_F(FsService, DomainSessions)
{
    // Games turn their fsp-srv session into a domain; objects then come back as ids.
    Req conv;
    // This control request turns the session into a domain and answers the id the proxy has there,
    // 1, which the next request names in dobj. The fixture's call() does not fit from here on,
    // because replies must be parsed in their domain form.
    conv.type = 5;
    conv.cmd = 0;
    auto m = build(conv);
    ASSERT_EQ(ipc_serve(proxy, m.data(), 256), 0u);
    ASSERT_EQ(word(parse(m).args, 0), 1u);
    Req open;
    open.dcmd = 1;
    open.dobj = 1;
    open.cmd = 51;
    open.args.assign(72, 0);
    open.args[8 + 32] = 1;
    m = build(open);
    ASSERT_EQ(ipc_serve(proxy, m.data(), 256), 0u);
    Reply rep = parse(m, false, true);
    ASSERT_EQ(rep.rc, 0u);
    ASSERT_EQ(rep.nobjs, 1u);
    // The opened file system comes back as an id in the reply's arguments instead of a moved
    // handle. Later requests go to the same proxy session and choose the object through dobj.
    uint32_t id = word(rep.args, 0);
    EXPECT_NE(id, 0u);

    guest_text(PATH, "/via-domain");
    Req create;
    create.dcmd = 1;
    create.dobj = id;
    create.cmd = 0;
    create.args = le({0, 4}, {8, 8});
    create.x = {{PATH, 0x300}};
    m = build(create);
    ASSERT_EQ(ipc_serve(proxy, m.data(), 256), 0u);
    EXPECT_EQ(parse(m, false, true).rc, 0u);
    EXPECT_EQ(kiv_file_size(g.at("save/user/via-domain").c_str()), 4u);
    // A command that takes no objects, sent with one.
    create.in_objs = {1};
    // The object sent along is the proxy's own id, which exists, so the refusal is about sending
    // one at all.
    m = build(create);
    ASSERT_EQ(ipc_serve(proxy, m.data(), 256), 0u);
    EXPECT_EQ(parse(m, false, true).rc, 0x1D60Au);
}

} // namespace

// The hook's lambda captures nothing, so the step to stop at reaches it through this variable.
static int s_kill_at;

// The move of save/system to save/user, cut short at each of its steps by ending the
// process there: every save file must be in the old or the new place afterwards, and a
// later run finishes the job.
TEST(SaveMigration, SurvivesAnInterruptionAtEveryStep)
{
    // Round 0 ends before the move starts, rounds 1 and 2 end inside the hook, and round 3 matches
    // no step, so the child finishes and exits with 0. After step 1 the files are still in
    // save/system; from step 2 on they are in save/user.
    for (int kill_at = 0; kill_at <= 3; kill_at++) {
        SCOPED_TRACE(kill_at);
        GameDir g;
        g.put("save/system/a", "A");
        g.put("save/system/sub/b", "B");
        // The cut happens in a child process. Its _exit runs no destructors, so GameDir does not
        // clean up there and the parent can inspect the folder just as the move left it.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g.start();
            s_kill_at = kill_at;
            g_save_migrate_hook = [](int step) {
                if (step == s_kill_at)
                    _exit(3);
            };
            uint8_t attr[64] = {};
            attr[32] = 1;
            SvcObj *fs;
            if (kill_at == 0)
                _exit(3); // before the move begins
            // Status 3 means stopped on purpose, 0 that the save opened and 1 that it failed, so
            // the parent can tell a planned stop from an error.
            _exit(open_save(attr, &fs) == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), kill_at == 3 ? 0 : 3);
        // Joins the old and new contents with a bar: "A|" means only the old place has the file,
        // "|A" only the new one. A lost file would give "|" and a doubled one "A|A", and both
        // fail.
        auto where = [&](const char *rel) {
            std::string old = get_file(g.at(std::string("save/system/") + rel));
            std::string now = get_file(g.at(std::string("save/user/") + rel));
            return old + "|" + now;
        };
        bool moved = kill_at >= 2;
        EXPECT_EQ(where("a"), moved ? "|A" : "A|");
        EXPECT_EQ(where("sub/b"), moved ? "|B" : "B|");
        // The next run sees a consistent layout and ends with everything in save/user.
        g.start();
        g_save_migrate_hook = nullptr;
        uint8_t attr[64] = {};
        attr[32] = 1;
        SvcObj *fs;
        ASSERT_EQ(open_save(attr, &fs), 0u);
        svcobj_unref(fs);
        EXPECT_EQ(where("a"), "|A");
        EXPECT_EQ(where("sub/b"), "|B");
    }
}

TEST(FsRegistration, TheThreeServicesJoinTheRegistry)
{
    svc_reset_registry();
    // The count is compared with its value before the call, so the test does not depend on what a
    // reset registry holds.
    int before = svc_reg_count();
    svc_fs_init();
    EXPECT_EQ(svc_reg_count(), before + 3);
    struct Case {
        const char *service, *interface;
    } cases[] = {{"fsp-srv", "nn::fssrv::sf::IFileSystemProxy"},
                 {"fsp-pr", "nn::fssrv::sf::IProgramRegistry"},
                 {"fsp-ldr", "nn::fssrv::sf::IFileSystemProxyForLoader"}};
    for (auto &c : cases) {
        SvcObj *o = svc_open(c.service);
        ASSERT_NE(o, nullptr) << c.service;
        EXPECT_STREQ(o->name, c.interface);
        svcobj_unref(o);
    }
    uint8_t empty[512];
    // No GameDir is started here, so the match shows that svc_fs_init fills the empty image as
    // well, before any game folder is indexed.
    romfs_fill_empty(empty);
    EXPECT_EQ(memcmp(fsp.emptyrom, empty, 512), 0);
    // Leaves the registry reset for whichever test runs next.
    svc_reset_registry();
}
