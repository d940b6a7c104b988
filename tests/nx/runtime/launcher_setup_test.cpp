// The setup worker's helpers and the update's publishing, without a display: the process
// runner (argument vector, log, exit status, signals, cancel of a whole process group), the
// copy that keeps what exists, the RomFS image check, the add-on import, the main
// executable's check and the exchange of an update's parts with its rollback.
#include <gtest/gtest.h>

#include <lz4.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/launcher_setup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every file and folder below root with its content ("<dir>" for folders, "-> target" for
// links): two snapshots are equal exactly when the tree is the same byte for byte.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory() follows them and would report a link to a
        // folder as a folder. The iterator does not descend into linked folders by default, so a
        // link is one entry.
        if (it->is_symlink())
            m[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            m[rel] = "<dir>";
        else
            m[rel] = get_file(it->path().string());
    }
    return m;
}

// A Setup whose base is the temporary folder with a trailing slash and whose log lies in it. Test
// bodies have to write ::Setup for the type, since googletest's Test class has a member called
// Setup that hides it there.
Setup make_setup(const TmpDir &t)
{
    Setup s;
    s.base = t.path + "/";
    s.log = t / "setup.log";
    return s;
}

// True once the process has left /proc or is a zombie. It is a snapshot of one moment, so callers
// poll it.
bool gone(pid_t pid)
{
    // A process reparented to us and ended is a zombie until reaped; both count as ended.
    std::string stat = get_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last ")" is the one to look for. In "123 (sleep) Z 1" the state letter is two characters
    // after it.
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

// Each row runs one real program. Only an exit status of zero gives 1; another status, a signal, a
// failed start or an overlong command line gives 0.
TEST(SetupRun, ArgumentsLogStatusAndSignals)
{
    TmpDir t("setup-run");
    // With its program name this argument is too long for the runner. The row of 16,400 quotes is
    // only about half as long as given; it reaches 32,800 characters when each quote is counted
    // with an escape character.
    std::string long_arg(32760, 'x');
    struct Row {
        const char *name;
        std::vector<std::string> argv;
        int result;
        std::string logged; // expected at the end of the log
    } rows[] = {
        {"texts as given",
         {"/usr/bin/printf", "[%s]", "dir\\", "say \"hi\"", "a b", "\\\\"},
         1,
         "[dir\\][say \"hi\"][a b][\\\\]"},
        {"current folder", {"/bin/pwd"}, 1, t.path + "\n"},
        {"input is empty", {"/bin/cat"}, 1, ""},
        {"standard error too", {"/bin/sh", "-c", "echo oops >&2"}, 1, "oops\n"},
        {"exit status 3", {"/bin/sh", "-c", "exit 3"}, 0, ""},
        {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, 0, ""},
        {"ended by SIGTERM after a zero status was due",
         {"/bin/sh", "-c", "kill -15 $$; exit 0"},
         0,
         ""},
        {"no such program", {"/nonexistent/tool"}, 0, "cannot start /nonexistent/tool"},
        {"command line too long", {"/usr/bin/printf", long_arg}, 0, ""},
        {"quotes count towards the limit", {"/usr/bin/printf", std::string(16400, '"')}, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ::Setup s = make_setup(t);
        // All rows share one folder, so the log of the row before has to go or its text could
        // satisfy this row's search.
        unlink(s.log.c_str());
        // The vector only borrows the strings of the row, which outlive the call. The null pointer
        // added last marks the end of the arguments.
        std::vector<const char *> argv;
        for (const std::string &a : r.argv)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        EXPECT_EQ(run(&s, argv.data()), r.result);
        std::string log = get_file(s.log);
        // An empty expectation means two things: after a success the log must be empty, after a
        // failure its content is left unchecked.
        if (r.logged.empty()) {
            if (r.result)
                EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        }
    }
}

// Cancelling ends the program and what it started, and the runner answers failure.
TEST(SetupRun, CancelEndsTheWholeGroup)
{
    TmpDir t("setup-cancel");
    ::Setup s = make_setup(t);
    std::string pids = t / "pids";
    // The shell records the pid of its background sleep and then its own, and waits. Both lines go
    // to a .tmp file that is renamed when complete, so the thread polling for the final name
    // cannot read a list with only one pid.
    std::string script = "sleep 60 & echo $! > " + pids + ".tmp; echo $$ >> " + pids + ".tmp; mv " +
                         pids + ".tmp " + pids + "; wait";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    std::vector<pid_t> seen;
    // run() blocks the test's own thread until the program ends, so the cancel has to come from a
    // second one. If the pids never appear within 10 seconds it cancels all the same, and the
    // check for two pids fails later instead of the test hanging.
    std::thread canceller([&] {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && get_file(pids).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (size_t p = 0, e; (e = get_file(pids).find('\n', p)) != std::string::npos; p = e + 1)
            seen.push_back((pid_t)atoi(get_file(pids).substr(p, e - p).c_str()));
        // The flag is a plain field shared between two threads, hence the atomic store.
        __atomic_store_n(&s.cancel, 1, __ATOMIC_RELEASE);
    });
    auto begun = Clock::now();
    EXPECT_EQ(run(&s, argv), 0);
    // The join must come before seen is read, because the other thread fills it without a lock.
    canceller.join();
    // The bound lies above the 10 seconds the thread may wait for the pids and far below the 60 of
    // the sleep, so a run that merely waited for the sleep to end would fail here.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(15));
    ASSERT_EQ(seen.size(), 2u) << get_file(pids);
    for (pid_t p : seen) {
        // After a kill it can take a moment until a process has ended and been reaped, so each pid
        // gets up to 10 seconds rather than a single look.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!gone(p) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gone(p)) << p;
    }
}

TEST(SetupFiles, PreserveTreeKeepsWhatExists)
{
    TmpDir t("setup-tree");
    ::Setup s = make_setup(t);
    fs::create_directories(t / "src/a/b");
    ASSERT_TRUE(put_file(t / "src/top.txt", "top"));
    ASSERT_TRUE(put_file(t / "src/a/b/deep.bin", std::string(3 << 20, 'd')));
    // The destination already has a folder a with a file of its own, so this copy has to merge
    // into an existing folder and leave mine.txt alone.
    fs::create_directories(t / "dst/a");
    ASSERT_TRUE(put_file(t / "dst/a/mine.txt", "mine"));
    EXPECT_EQ(preserve_tree(&s, (t / "src").c_str(), (t / "dst").c_str()), 1);
    EXPECT_EQ(get_file(t / "dst/top.txt"), "top");
    EXPECT_EQ(get_file(t / "dst/a/b/deep.bin"), std::string(3 << 20, 'd'));
    EXPECT_EQ(get_file(t / "dst/a/mine.txt"), "mine");

    // A file of the same name is never overwritten.
    ASSERT_TRUE(put_file(t / "src/a/mine.txt", "theirs"));
    // Copying the same source to a fresh folder succeeds, which shows that the refusal on the next
    // call comes from what dst already holds. By now that is top.txt and deep.bin from the first
    // copy as well as mine.txt.
    EXPECT_EQ(preserve_tree(&s, (t / "src").c_str(), (t / "dst2").c_str()), 1);
    EXPECT_EQ(preserve_tree(&s, (t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get_file(t / "dst/a/mine.txt"), "mine");

    // A source that does not exist counts as success, and no empty destination is made for it.
    EXPECT_EQ(preserve_tree(&s, (t / "missing").c_str(), (t / "dst3").c_str()), 1);
    EXPECT_FALSE(fs::exists(t / "dst3"));

    // The link leads to a real folder, so the refusal is about the source being a link and not
    // about a missing target.
    fs::create_symlink("/etc", t / "link");
    EXPECT_EQ(preserve_tree(&s, (t / "link").c_str(), (t / "dst4").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "dst4"));

    // The flag stays set in s, so this case has to be the last one. It asks for failure and for no
    // copied file, and does not say whether folders may have been made.
    s.cancel = 1;
    EXPECT_EQ(preserve_tree(&s, (t / "src").c_str(), (t / "dst5").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "dst5/a/b/deep.bin"));
}

// Overwrites eight bytes of b at off with v, lowest byte first: 79 becomes 4F followed by seven
// zero bytes. The string must already reach to off + 8, as nothing here extends it.
void put_le64(std::string &b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[off + i] = (char)(v >> (8 * i));
}

TEST(SetupFiles, RomfsImageCheck)
{
    TmpDir t("setup-romfs");
    fs::create_directories(t / "content/sub");
    ASSERT_TRUE(put_file(t / "content/sub/a.txt", "hello"));
    std::string good = t / "good.romfs";
    ASSERT_EQ(
        fs_pack_romfs_directory((t / "content").c_str(), good.c_str(), nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(valid_romfs_image(good.c_str()), 1);
    std::string image = get_file(good);
    uint64_t size = image.size();
    // Each row changes one field of a good image. An offset equal to the image size is still
    // accepted, one more is not. In the wrapping row the offset is 2^64 - 5, so adding a table
    // size of 5 or more gives a small sum that a plain comparison with the image size would let
    // through.
    struct Row {
        const char *name;
        size_t field; // offset of the 64-bit field changed
        uint64_t value;
        int result;
    } rows[] = {
        {"header size 79", 0, 79, 0},
        {"data offset at the end", 72, size, 1},
        {"data offset past the end", 72, size + 1, 0},
        {"directory table past the end", 8, size + 1, 0},
        {"file metadata too long", 64, size, 0},
        {"table offset and size wrap", 56, ~0ull - 4, 0},
        {"empty table at the end", 40, size, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string b = image;
        put_le64(b, r.field, r.value);
        // A table that starts exactly at the end of the image fits only if it is empty, so its
        // size, the field after the offset, is cleared too.
        if (r.field == 40)
            put_le64(b, 48, 0);
        ASSERT_TRUE(put_file(t / "case", b));
        EXPECT_EQ(valid_romfs_image((t / "case").c_str()), r.result);
    }
    // The last header field takes bytes 72 to 79, so a file of 79 bytes is one short of a whole
    // header.
    ASSERT_TRUE(put_file(t / "short", image.substr(0, 79)));
    EXPECT_EQ(valid_romfs_image((t / "short").c_str()), 0);
    EXPECT_EQ(valid_romfs_image((t / "missing").c_str()), 0);
    EXPECT_EQ(valid_romfs_image(t.path.c_str()), 0);
}

// Sixteen lower-case hexadecimal digits padded with zeros, the form in which the import names what
// it installs. The fixed width also makes the names sort in the order of their numbers.
std::string addon_name(uint64_t id)
{
    char b[32];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)id);
    return b;
}

TEST(SetupFiles, AddOnImport)
{
    TmpDir t("setup-dlc");
    fs::create_directories(t / "content");
    ASSERT_TRUE(put_file(t / "content/x.txt", "x"));
    std::string image = t / "image.romfs";
    ASSERT_EQ(
        fs_pack_romfs_directory((t / "content").c_str(), image.c_str(), nullptr, nullptr, nullptr),
        0);
    // Two identifiers the import must accept for this game; a later row uses the base plus 0x1000,
    // which it must refuse.
    uint64_t first = TROQ_TARGET_ADDON_BASE + 1, second = TROQ_TARGET_ADDON_BASE + 0x7FF;
    // The input folder is named in capitals while the installed name is expected in lower case, so
    // the import has to normalise the identifier.
    std::string first_up = addon_name(first);
    for (char &c : first_up)
        c = (char)toupper(c);
    // The fill function builds the input folder of a row, and installed lists in sorted order what
    // the output folder must hold afterwards. A text file is skipped beside real add-ons, but an
    // input with nothing else to import is a failure.
    struct Row {
        const char *name;
        std::function<void(const std::string &)> fill;
        int result;
        std::vector<std::string> installed;
    } rows[] = {
        {"folder and image",
         [&](const std::string &d) {
             fs::create_directories(d + "/" + first_up + "/romfs");
             put_file(d + "/" + first_up + "/romfs/a.txt", "a");
             fs::copy_file(image, d + "/" + addon_name(second) + ".ROMFS");
             put_file(d + "/readme.txt", "skipped");
         },
         1,
         {addon_name(first) + ".romfs", addon_name(second) + ".romfs"}},
        {"only a text file",
         [&](const std::string &d) { put_file(d + "/readme.txt", "r"); },
         0,
         {}},
        {"identifier of another game",
         [&](const std::string &d) {
             fs::copy_file(image, d + "/" + addon_name(TROQ_TARGET_ADDON_BASE + 0x1000) + ".romfs");
         },
         0,
         {}},
        {"not hexadecimal",
         [&](const std::string &d) { fs::copy_file(image, d + "/0100f2c0115b700g.romfs"); },
         0,
         {}},
        {"image that fails the check",
         [&](const std::string &d) {
             // A hundred bytes are enough for the 80-byte header, so it is the content that is
             // refused and not the length.
             put_file(d + "/" + addon_name(first) + ".romfs", std::string(100, 'z'));
         },
         0,
         {}},
        {"folder without romfs",
         [&](const std::string &d) {
             fs::create_directories(d + "/" + addon_name(first) + "/other");
         },
         0,
         {}},
        {"link",
         [&](const std::string &d) {
             // The link points to the good image, so only its being a link can be the reason for
             // the refusal.
             fs::create_symlink(image, d + "/" + addon_name(first) + ".romfs");
         },
         0,
         {}},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both names get the same number, because the increment happens only in the second one.
        std::string d = t / ("in" + std::to_string(n)), out = t / ("out" + std::to_string(n++));
        fs::create_directories(d);
        r.fill(d);
        ::Setup s = make_setup(t);
        s.dlc_folder = d;
        EXPECT_EQ(import_extracted_dlcs(&s, out.c_str()), r.result);
        std::vector<std::string> names;
        // The iterator throws if the folder does not exist, and the test does not create it. The
        // import therefore has to leave an output folder behind even when it refuses the input.
        for (auto &e : fs::directory_iterator(out))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, r.installed); // no pending file is ever left
        for (const std::string &nm : r.installed)
            EXPECT_EQ(valid_romfs_image((out + "/" + nm).c_str()), 1) << nm;
    }
    // A pending file of an earlier run stops the import.
    ::Setup s = make_setup(t);
    // This input was imported with success in the first row, so the failure can only come from the
    // pending file. That file is empty: its name alone is enough.
    s.dlc_folder = t / "in0";
    fs::create_directories(t / "busy");
    ASSERT_TRUE(put_file(t / ("busy/" + addon_name(first) + ".incoming"), ""));
    EXPECT_EQ(import_extracted_dlcs(&s, (t / "busy").c_str()), 0);
}

// An NSO built by hand: three segments, text compressed, every segment hashed.
std::string make_nso(const std::string segs[3], bool compress_text)
{
    // The header takes 256 bytes and the segments follow without gaps. Segment i has its record at
    // 16 + 16i, its stored size at 96 + 4i and its hash at 160 + 32i, so the hash of the third
    // fills bytes 224 to 255, the end of the header.
    std::string h(256, '\0'), body;
    memcpy(&h[0], "NSO0", 4);
    // The bits of 0x38 say that the three segments have hashes to check, and bit 0 that the text
    // is compressed.
    uint32_t flags = 0x38 | (compress_text ? 1 : 0);
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            h[off + i] = (char)(v >> (8 * i));
    };
    put32(12, flags);
    for (int i = 0; i < 3; i++) {
        std::string stored = segs[i];
        if (i == 0 && compress_text) {
            // The buffer has LZ4's worst-case size, so the compression cannot run out of room; the
            // result is then cut to the length really written.
            std::string c(LZ4_compressBound((int)segs[i].size()), '\0');
            int n =
                LZ4_compress_default(segs[i].data(), c.data(), (int)segs[i].size(), (int)c.size());
            stored = c.substr(0, (size_t)n);
        }
        // The offset counts from the start of the file, header included, and has to be taken
        // before this segment is added to the body.
        put32(16 + i * 16, (uint32_t)(256 + body.size()));
        put32(24 + i * 16, (uint32_t)segs[i].size());
        put32(96 + i * 4, (uint32_t)stored.size());
        unsigned len = 0;
        // The hash covers the decompressed bytes, so it is the same whether the text is stored or
        // compressed.
        EVP_Digest(segs[i].data(), segs[i].size(), (unsigned char *)&h[160 + i * 32], &len,
                   EVP_sha256(), nullptr);
        body += stored;
    }
    return h + body;
}

TEST(SetupFiles, MainExecutableCheck)
{
    TmpDir t("setup-main");
    // A long run of one byte makes the text shrink well under LZ4, so its stored and decompressed
    // sizes clearly differ.
    const std::string segs[3] = {std::string(4096, '\x1f') + "text", std::string(300, 'r'),
                                 std::string(200, 'd')};
    std::string good = make_nso(segs, true);
    auto with = [&](size_t off, char v) {
        std::string b = good;
        b[off] = v;
        return b;
    };
    // The text has 4,100 bytes, 0x1004, so raising the low byte gives 4,101 without a carry. The
    // stored data and the hash stay those of the real text.
    std::string bad_size = good;
    bad_size[24] = (char)(bad_size[24] + 1); // text's decompressed size one more
    // Each bad file differs from the good one in a single respect. Flipping one bit of the hash is
    // sure to change it, and the last byte of the file belongs to the data segment, which is
    // stored last.
    struct Row {
        const char *name;
        std::string file;
        int result;
    } rows[] = {
        {"compressed and hashed", good, 2},
        {"stored segments", make_nso(segs, false), 2},
        {"text hash differs", with(160, (char)(good[160] ^ 1)), 0},
        {"text does not decompress to its size", bad_size, 0},
        {"not NSO0", with(3, '1'), 0},
        {"shorter than a header", good.substr(0, 255), 0},
        {"segment past the end", good.substr(0, good.size() - 1), 0},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string in = t / ("in" + std::to_string(n)), out = t / ("out" + std::to_string(n++));
        ASSERT_TRUE(put_file(in, r.file));
        EXPECT_EQ(launcher_prepare_main(in.c_str(), out.c_str()), r.result);
        // On success the output is the input byte for byte, with compressed text still compressed.
        // On failure no output file may remain, not even a partial one.
        if (r.result)
            EXPECT_EQ(get_file(out), r.file);
        else
            EXPECT_FALSE(fs::exists(out));
    }
    // in0 is the good file of the first row, so the refusal is due to the output that already
    // exists, and its content must survive.
    ASSERT_TRUE(put_file(t / "exists", "x"));
    EXPECT_EQ(launcher_prepare_main((t / "in0").c_str(), (t / "exists").c_str()), 0);
    EXPECT_EQ(get_file(t / "exists"), "x");
}

// An installed game and an update built beside it.
struct Publish : ::testing::Test {
    // The folder must be declared before base and data, whose initial values are made from its
    // path.
    TmpDir t{"setup-publish"};
    std::string base = t.path + "/", data = t / "new";
    // With -1 no move fails, since the count starts at 0 and only grows.
    int fail_at = -1; // the move that fails, counted from 0
    int moves = 0;
    static Publish *current;

    void SetUp() override
    {
        current = this;
        // The lambda captures nothing and reaches the counters of the running test through
        // current. It answers 1 for the move to fail and 0 for the others; the count matches
        // fail_at only once, so any later calls made while rolling back are let through.
        g_setup_move_hook = [](const char *, const char *) {
            return current->moves++ == current->fail_at ? 1 : 0;
        };
        fs::create_directories(t / "TROQ_data/exefs");
        fs::create_directories(t / "TROQ_data/save/user");
        fs::create_directories(t / "TROQ_data/translations/es");
        fs::create_directories(t / "TROQ_data/system/archives");
        put_file(t / "TROQ_data/exefs/main", "old main");
        put_file(t / "TROQ_data/romfs.bin", "old romfs");
        put_file(t / "TROQ_data/save/user/slot1", "my save");
        put_file(t / "TROQ_data/translations/es/romfs.bin", "es");
        put_file(t / "TROQ_data/system/archives/a.romfs", "old dlc");
        put_file(t / "TROQ_code.dll", "old code");
        put_file(t / "TROQ.ini", "[Display]\ndocked=0\n");
        fs::create_directories(data + "/exefs");
        put_file(data + "/exefs/main", "new main");
        put_file(data + "/romfs.bin", "new romfs");
        put_file(t / "code.dll", "new code");
    }
    // Without this the hook would outlive the fixture, and a later move would go through a pointer
    // to a destroyed object.
    void TearDown() override { g_setup_move_hook = nullptr; }

    int publish(const std::string &backup = "")
    {
        std::string b = backup.empty() ? t / "backup" : backup;
        return launcher_publish_update(base.c_str(), data.c_str(), (t / "code.dll").c_str(),
                                       b.c_str());
    }
    // The part of the snapshot whose paths start with TROQ, that is the installed game without the
    // update, the new code file and the backup folders beside it.
    std::map<std::string, std::string> installed()
    {
        auto m = snapshot(t.path);
        std::map<std::string, std::string> r;
        for (auto &[k, v] : m)
            if (k.rfind("TROQ", 0) == 0)
                r[k] = v;
        return r;
    }
};
Publish *Publish::current;

TEST_F(Publish, ExchangesTheChangedPartsOnly)
{
    // Add-ons are the optional fourth part of an update. The archives folder is exchanged as a
    // whole, so the old a.romfs ends up in the backup instead of staying beside b.romfs.
    fs::create_directories(data + "/system/archives");
    put_file(data + "/system/archives/b.romfs", "new dlc");
    EXPECT_EQ(publish(), 1);
    EXPECT_EQ(get_file(t / "TROQ_data/exefs/main"), "new main");
    EXPECT_EQ(get_file(t / "TROQ_data/romfs.bin"), "new romfs");
    EXPECT_EQ(get_file(t / "TROQ_code.dll"), "new code");
    EXPECT_EQ(get_file(t / "TROQ_data/system/archives/b.romfs"), "new dlc");
    EXPECT_EQ(get_file(t / "TROQ_data/save/user/slot1"), "my save");
    EXPECT_EQ(get_file(t / "TROQ_data/translations/es/romfs.bin"), "es");
    EXPECT_EQ(get_file(t / "TROQ.ini"), "[Display]\ndocked=0\n");
    // The old parts wait in the backup folder.
    EXPECT_EQ(get_file(t / "backup/0/main"), "old main");
    EXPECT_EQ(get_file(t / "backup/1"), "old romfs");
    EXPECT_EQ(get_file(t / "backup/2"), "old code");
    EXPECT_EQ(get_file(t / "backup/3/a.romfs"), "old dlc");
    // A second update into the same backup folder is refused before anything moves.
    auto before = installed();
    // The first publish moved the update's parts away, so the exefs folder, romfs.bin and code.dll
    // are put back. A missing part would by itself make the second call answer 0.
    fs::create_directories(data + "/exefs");
    put_file(data + "/romfs.bin", "newer");
    put_file(t / "code.dll", "newer");
    EXPECT_EQ(publish(), 0);
    EXPECT_EQ(installed(), before);
}

TEST_F(Publish, WithoutAddOnsTheInstalledOnesStay)
{
    EXPECT_EQ(publish(), 1);
    EXPECT_EQ(get_file(t / "TROQ_data/system/archives/a.romfs"), "old dlc");
    EXPECT_FALSE(fs::exists(t / "backup/3"));
}

TEST_F(Publish, MissingPartsMoveNothing)
{
    // First a part of the installed game is missing, then one of the update. The snapshots cover
    // the whole temporary folder, so even an empty backup folder left behind would fail the test.
    fs::remove(t / "TROQ_data/romfs.bin");
    auto before = snapshot(t.path);
    EXPECT_EQ(publish(), 0);
    EXPECT_EQ(snapshot(t.path), before);
    put_file(t / "TROQ_data/romfs.bin", "old romfs");
    fs::remove(data + "/romfs.bin");
    before = snapshot(t.path);
    EXPECT_EQ(publish(), 0);
    EXPECT_EQ(snapshot(t.path), before);
}

// A failure at any move restores the installed game byte for byte.
TEST_F(Publish, AFailedMoveRestoresTheInstallation)
{
    fs::create_directories(data + "/system/archives");
    put_file(data + "/system/archives/b.romfs", "new dlc");
    auto before = installed();
    auto update = snapshot(data);
    // Parts 0 to 2 take two moves each (exchange, then into the backup), part 3 one.
    for (int k = 0; k < 7; k++) {
        SCOPED_TRACE("move " + std::to_string(k));
        // The count goes on from the round before and has to restart, or fail_at would point at
        // the wrong move.
        moves = 0;
        fail_at = k;
        // Each round gets a backup folder of its own, so that nothing an earlier round left there
        // can cause the refusal.
        std::string backup = t / ("backup" + std::to_string(k));
        EXPECT_EQ(publish(backup), 0);
        EXPECT_EQ(installed(), before);
        // The update folder must be whole again as well, since the next round publishes from it.
        EXPECT_EQ(snapshot(data), update);
    }
}

} // namespace

namespace {

// Key copies a setup left when it was ended abruptly go at the next start; nothing else of
// the run folders does.
TEST(SetupFiles, SweepRemovesLeftKeyCopies)
{
    TmpDir t("setup-sweep");
    std::string run = t / "setup-work/0000000000001234-99";
    std::string dot = run + "/nsp-private/backend-home/.switch";
    fs::create_directories(dot);
    // All three files lie in the same folder, so the sweep has to choose by file name and cannot
    // simply remove the folder.
    for (const char *f : {"prod.keys", "title.keys", "other.txt"})
        ASSERT_TRUE(put_file(dot + "/" + f, f));
    ASSERT_TRUE(put_file(run + "/setup.log", "log"));
    launcher_setup_sweep((t.path + "/").c_str());
    EXPECT_FALSE(fs::exists(dot + "/prod.keys"));
    EXPECT_FALSE(fs::exists(dot + "/title.keys"));
    EXPECT_EQ(get_file(dot + "/other.txt"), "other.txt");
    EXPECT_EQ(get_file(run + "/setup.log"), "log");
}

} // namespace
