// The virtual RomFS and the packer: a hand-made image pins the format; packed trees are
// read back through the test's own reader of the format (tables, hash chains, data) and
// through the running RomFS; mods are applied over images and folders in manifest order;
// the packer leaves nothing behind when it fails.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nx/hle/filesystem/fs_fixture.h"

namespace {

// The tests follow one path: host files are written with put or GameDir, GameDir::start and then
// romfs_init set up the global fsp, served reads the whole image through romfs_read, and Image
// turns the bytes back into maps of paths that can be compared. Image gathers structural faults in
// a string instead of asserting, so a test checks that string before the maps. Packer tests take
// the same bytes from an output file through get_file. Because fsp and the environment are shared
// by the whole process, a second start in one test follows fs_reset, and TROQ_LANGUAGE is unset
// after use.
constexpr uint32_t NONE = 0xFFFFFFFF;

// An independent reader of the RomFS format.
struct Image {
    // The whole image. Header words and table offsets are positions in it, while links inside the
    // tables are relative to the start of their table.
    std::vector<uint8_t> b;
    std::map<std::string, std::string> files; // path -> bytes
    std::set<std::string> dirs;               // "path/"
    // Most entries visited to find one name, the name itself included. A value above 1 means that
    // at least one bucket really held a collision.
    int longest_chain = 0;
    // Stays empty while nothing is wrong. walk and check_chain append to it and carry on, so one
    // run can report several faults.
    std::string error;

    // A read past the end gives 0, not NONE, so a short image yields zero fields instead of stray
    // memory.
    uint32_t r32(uint64_t o) const
    {
        uint32_t v = 0;
        if (o + 4 <= b.size())
            memcpy(&v, &b[o], 4);
        return v;
    }
    uint64_t r64(uint64_t o) const
    {
        uint64_t v = 0;
        if (o + 8 <= b.size())
            memcpy(&v, &b[o], 8);
        return v;
    }
    // The header is ten 64-bit words: 0 is its own size, 1 and 2 the folder buckets (offset,
    // size), 3 and 4 the folder table, 5 and 6 the file buckets, 7 and 8 the file table, 9 the
    // start of the data.
    uint64_t h(int i) const { return r64(8 * i); }
    // The seed is the offset of the parent's entry, so equal names in different folders usually
    // land in different buckets. The bytes must be taken as unsigned: a UTF-8 byte such as 0xC3
    // would otherwise be sign-extended and spoil the upper bits.
    static uint32_t hash(uint32_t parent, const std::string &name)
    {
        uint32_t v = parent ^ 123456789u;
        for (unsigned char c : name)
            v = ((v >> 5) | (v << 27)) ^ c;
        return v;
    }
    // The entry must be reachable through its bucket's chain.
    void check_chain(uint64_t hash_off, uint64_t hash_size, uint64_t table, int next_at,
                     uint32_t parent, const std::string &name, uint32_t entry)
    {
        // A bucket is one 32-bit offset, so 12 bytes of buckets make a count of 3. The size must
        // be at least 4, since the count is used as a divisor.
        uint32_t buckets = (uint32_t)(hash_size / 4);
        uint32_t at = r32(hash_off + 4 * (hash(parent, name) % buckets));
        int n = 0;
        // The limit ends the search if a chain loops without meeting the entry; the comparison
        // after the loop then records the fault.
        while (at != NONE && at != entry && n < 100000) {
            // next_at is where an entry keeps its chain link: 24 in a file entry, 16 in a folder
            // entry.
            at = r32(table + at + next_at);
            n++;
        }
        longest_chain = std::max(longest_chain, n + 1);
        if (at != entry)
            error += "not in its hash chain: " + name + "\n";
    }
    // Follows the child and sibling links from one folder, not the tables in storage order, so an
    // entry that nothing links to is missing from the results. The recursion expects a tree
    // without cycles.
    void walk(uint32_t dir, const std::string &prefix)
    {
        uint64_t dt = h(3), ft = h(7), data = h(9);
        uint64_t e = dt + dir;
        // A folder entry holds its first file at 12 and its first child folder at 8. Both kinds of
        // entry keep the next sibling at 4.
        for (uint32_t f = r32(e + 12); f != NONE; f = r32(ft + f + 4)) {
            uint64_t fe = ft + f;
            // The name follows the fixed part of the entry, 32 bytes for a file and 24 for a
            // folder. It has no terminator, so the stored length decides where it ends.
            std::string name((const char *)&b[fe + 32], r32(fe + 28));
            if (r32(fe) != dir)
                error += "wrong parent: " + name + "\n";
            // File offsets count from the data section (header word 9), not from the start of the
            // image.
            uint64_t off = data + r64(fe + 8), size = r64(fe + 16);
            files[prefix + name] = std::string((const char *)&b[off], size);
            check_chain(h(5), h(6), ft, 24, dir, name, f);
        }
        for (uint32_t c = r32(e + 8); c != NONE; c = r32(dt + c + 4)) {
            std::string name((const char *)&b[dt + c + 24], r32(dt + c + 20));
            dirs.insert(prefix + name + "/");
            check_chain(h(1), h(2), dt, 16, dir, name, c);
            walk(c, prefix + name + "/");
        }
    }
    // A short buffer or an unexpected header size leaves both collections empty and sets error.
    // Otherwise the walk starts at offset 0, where the root entry lies.
    explicit Image(std::vector<uint8_t> bytes) : b(std::move(bytes))
    {
        if (b.size() < 80 || h(0) != 80) {
            error = "no header";
            return;
        }
        walk(0, "");
    }
};

// What the running RomFS serves, read whole.
std::vector<uint8_t> served()
{
    // The size comes from fsp.rtotal, so romfs_init must have run first. A failed read is reported
    // but the buffer is still returned, and the caller's comparison then fails too.
    std::vector<uint8_t> v(fsp.rtotal);
    EXPECT_EQ(romfs_read(0, v.data(), v.size()), 0);
    return v;
}

// Creates the parent folders first, so a test can name a nested path directly. The ASSERT leaves
// this helper only; the calling test is marked failed but goes on.
void put(const std::string &path, const std::string &text)
{
    char *parent = kiv_dirname(path.c_str());
    kiv_mkdirs(parent);
    // kiv_dirname hands over an allocated string, which is released here.
    free(parent);
    ASSERT_TRUE(put_file(path, text)) << path;
}

// Packs without a cancel flag, progress callback or callback argument, and returns the bytes of
// the finished file.
std::string pack(const std::string &folder, const std::string &out)
{
    EXPECT_EQ(fs_pack_romfs_directory(folder.c_str(), out.c_str(), nullptr, nullptr, nullptr), 0);
    return get_file(out);
}

} // namespace

TEST(RomFS, FolderOfOneFileHasTheConsoleLayout)
{
    GameDir g;
    g.put("romfs/a.txt", "hello");
    g.start();
    romfs_init();
    // Starting from zeros means the padding between the end of the tables and the data is compared
    // as well.
    std::vector<uint8_t> want(517, 0);
    auto w32 = [&](size_t o, uint32_t v) { memcpy(&want[o], &v, 4); };
    auto w64 = [&](size_t o, uint64_t v) { memcpy(&want[o], &v, 8); };
    // The sections follow one another: 80 + 12 = 92, + 24 = 116, + 12 = 128, and 128 + 40 = 168.
    // The data starts at 512. The file entry takes 40 bytes because its fixed 32 are followed by a
    // 5-byte name padded to 8.
    const uint64_t hdr[10] = {80, 80, 12, 92, 24, 116, 12, 128, 40, 512};
    for (int i = 0; i < 10; i++)
        w64(8 * i, hdr[i]);
    // Folder buckets: the root hashes to bucket 0 (0x75BCD15 % 3).
    w32(80, 0), w32(84, NONE), w32(88, NONE);
    // Root entry: parent 0, no sibling, no child, first file 0, no chain, empty name.
    w32(92, 0), w32(96, NONE), w32(100, NONE), w32(104, 0), w32(108, NONE), w32(112, 0);
    // File buckets: "a.txt" under offset 0 hashes to 0x70BC9AF4, bucket 2.
    w32(116, NONE), w32(120, NONE), w32(124, 0);
    // File entry: parent 0, no sibling, data at 0, 5 bytes, no chain, name.
    w32(128, 0), w32(132, NONE), w64(136, 0), w64(144, 5), w32(152, NONE), w32(156, 5);
    memcpy(&want[160], "a.txt", 5);
    memcpy(&want[512], "hello", 5);
    EXPECT_EQ(fsp.rtotal, 517u);
    EXPECT_EQ(served(), want);
}

TEST(RomFS, EmptyArchiveImage)
{
    // The buffer is left uninitialised, so the header and links that Image follows must come from
    // romfs_fill_empty.
    uint8_t e[512];
    romfs_fill_empty(e);
    Image img(std::vector<uint8_t>(e, e + 512));
    EXPECT_EQ(img.error, "");
    EXPECT_TRUE(img.files.empty());
    EXPECT_TRUE(img.dirs.empty());
    // The data start equals the size of the buffer, which leaves no room for file data.
    EXPECT_EQ(img.h(9), 512u);
}

TEST(RomFS, PackedTreeReadsBackExactly)
{
    TmpDir d("romfs-pack");
    std::string src = d / "src";
    std::map<std::string, std::string> want;
    // Parents are listed separately because walk records each level, with the trailing slash used
    // here. "deep/er/empty too/" and "empty/" hold no file, so they survive only if the packer
    // stores folders for their own sake.
    std::set<std::string> want_dirs = {"deep/",  "deep/er/",           "deep/er/est/",
                                       "empty/", "deep/er/empty too/", "\xC3\xA9t\xC3\xA9/",
                                       "many/"};
    for (auto &dir : want_dirs)
        kiv_mkdirs((src + "/" + dir).c_str());
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4);
    // The extra 7 bytes keep the length off a 16-byte boundary.
    std::string big(3 * 1024 * 1024 + 7, 0);
    for (char &c : big)
        c = (char)rng();
    want["big.bin"] = big;
    want["zero"] = "";
    want["deep/er/est/leaf.txt"] = "leaf";
    want["deep/er/zero too"] = "";
    want["\xC3\xA9t\xC3\xA9/\xE3\x81\x82.txt"] = "kana";
    // Lengths run from 0 to 36 and then start again: f30 holds 30 times 'e' (30 % 26 = 4), while
    // f0 and f37 are empty. So many names in one folder also make shared buckets likely.
    for (int i = 0; i < 300; i++)
        want["many/f" + std::to_string(i)] = std::string((size_t)(i % 37), (char)('a' + i % 26));
    for (auto &[p, bytes] : want)
        put(src + "/" + p, bytes);

    // The callback is a plain function pointer and its lambda captures nothing, so the vector
    // reaches it through the user argument.
    std::vector<uint64_t> progress;
    std::string out = d / "romfs.bin";
    ASSERT_EQ(
        fs_pack_romfs_directory(
            src.c_str(), out.c_str(), nullptr,
            [](uint64_t done, uint64_t, void *u) { ((std::vector<uint64_t> *)u)->push_back(done); },
            &progress),
        0);
    EXPECT_EQ(fsp.tree.root, nullptr); // the service state is left as it was found
    std::string packed = get_file(out);
    ASSERT_FALSE(progress.empty());
    // Progress counts output bytes, header and tables included, since the last report must equal
    // the size of the whole file.
    EXPECT_EQ(progress.back(), packed.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    Image img(std::vector<uint8_t>(packed.begin(), packed.end()));
    EXPECT_EQ(img.error, "");
    EXPECT_EQ(img.dirs, want_dirs);
    // The equal count rules out extra files, which the loop over the wanted names would not
    // notice. The loop prints just the path of a mismatch, not megabytes of data.
    EXPECT_EQ(img.files.size(), want.size());
    for (auto &[p, bytes] : want)
        EXPECT_TRUE(img.files.count(p) && img.files[p] == bytes) << p;
    EXPECT_GT(img.longest_chain, 1); // some names share a bucket

    // Served as the game's image, through the virtual RomFS.
    GameDir g;
    put(g.at("romfs.bin"), packed);
    g.start();
    romfs_init();
    EXPECT_EQ(fsp.rtotal, packed.size());
    std::vector<uint8_t> s = served();
    EXPECT_EQ(std::string(s.begin(), s.end()), packed);
    // Built from the same folder at run time, it is the same image byte for byte.
    fs_reset();
    // With the image removed, the copied folder is the source. Equal bytes then show that the
    // run-time builder and the packer agree on order, hashing and padding.
    kiv_remove_tree(g.at("romfs.bin").c_str());
    kiv_copy_tree(src.c_str(), g.at("romfs").c_str());
    g.start();
    romfs_init();
    s = served();
    EXPECT_EQ(std::string(s.begin(), s.end()), packed);
}

TEST(RomFS, ReadsAcrossFilesGetZerosInTheGaps)
{
    GameDir g;
    g.put("romfs/a", "AAAAA");
    g.put("romfs/b", "BB");
    g.start();
    romfs_init();
    // The 0xEE filling makes a gap byte that was never written differ from the expected zero.
    std::vector<uint8_t> buf(20, 0xEE);
    // "a" covers 512 to 517 and "b" starts at the next multiple of 16, 528, so the image ends at
    // 530. The request runs to 532, two bytes past the end, and still succeeds; the bytes beyond
    // the end are not checked.
    ASSERT_EQ(romfs_read(512, buf.data(), buf.size()), 0);
    std::string want = "AAAAA" + std::string(11, '\0') + "BB";
    want.resize(18);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 18), want);
    EXPECT_EQ(fsp.rtotal, 530u);
}

TEST(RomFS, ModsInManifestOrder)
{
    TmpDir base_dir("romfs-base");
    std::string src = base_dir / "src";
    put(src + "/x.txt", "base-x");
    put(src + "/y.txt", "base-y");
    put(src + "/only.txt", "base-only");
    put(src + "/d/z.txt", "base-z");
    std::string image = pack(src, base_dir / "romfs.bin");
    ASSERT_FALSE(image.empty());

    struct Case {
        const char *what;
        bool folder_base; // the base is a romfs folder instead of an image
        const char *manifest;
        std::map<std::string, std::string> files;
    };
    const std::map<std::string, std::string> base = {
        {"x.txt", "base-x"}, {"y.txt", "base-y"}, {"only.txt", "base-only"}, {"d/z.txt", "base-z"}};
    // Lays the changes over a copy of the base: an existing path is replaced and a new one added.
    // Untouched files such as only.txt must therefore still be served.
    auto with = [&](std::map<std::string, std::string> changes) {
        auto m = base;
        for (auto &[k, v] : changes)
            m[k] = v;
        return m;
    };
    // The mod listed first wins. With "A\nB\n", x.txt is in both and comes from A, while y.txt is
    // in B but not in A, so B replaces the base file. The "B first" case also has CRLF line ends,
    // which must not become part of the mod names.
    const Case cases[] = {
        {"no manifest line", false, "", base},
        {"A first: A wins where both touch a file, B adds and replaces the rest", false, "A\nB\n",
         with({{"x.txt", "A-x"}, {"y.txt", "B-y"}, {"new/n.txt", "A-n"}, {"d/w.txt", "B-w"}})},
        {"B first", false, "B\r\nA\r\n",
         with({{"x.txt", "B-x"}, {"y.txt", "B-y"}, {"new/n.txt", "A-n"}, {"d/w.txt", "B-w"}})},
        {"blank lines do not count", false, "\n\nB\n\n",
         with({{"x.txt", "B-x"}, {"y.txt", "B-y"}, {"d/w.txt", "B-w"}})},
        {"over a folder RomFS", true, "A\n", with({{"x.txt", "A-x"}, {"new/n.txt", "A-n"}})},
        {"a damaged mod that is not enabled changes nothing", false, "A\n",
         with({{"x.txt", "A-x"}, {"new/n.txt", "A-n"}})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        GameDir g;
        if (c.folder_base)
            kiv_copy_tree(src.c_str(), g.at("romfs").c_str());
        else
            put(g.at("romfs.bin"), image);
        // Both mods are on disk in each case, whatever the manifest says, so the results also show
        // that an unlisted mod is ignored.
        put(g.game + "mods/A/romfs/x.txt", "A-x");
        put(g.game + "mods/A/romfs/new/n.txt", "A-n");
        put(g.game + "mods/B/romfs/x.txt", "B-x");
        put(g.game + "mods/B/romfs/y.txt", "B-y");
        put(g.game + "mods/B/romfs/d/w.txt", "B-w");
        kiv_mkdirs((g.game + "mods/Broken/romfs").c_str());
        // The symbolic link is what makes this mod damaged. No manifest here lists Broken; the
        // death test enables the same kind of mod and expects the start to stop.
        symlink("/etc/passwd", (g.game + "mods/Broken/romfs/link").c_str());
        put(g.game + "mods/active.txt", c.manifest);
        g.start();
        romfs_init();
        std::vector<uint8_t> s = served();
        // Bytes can be compared with the image when no mod is enabled. A merged RomFS has a layout
        // of its own, so the other cases are compared by path and content.
        if (!*c.manifest && !c.folder_base) {
            EXPECT_EQ(std::string(s.begin(), s.end()), image); // served unchanged
        }
        Image img(s);
        EXPECT_EQ(img.error, "");
        EXPECT_EQ(img.files, c.files);
    }
}

TEST(RomFSDeathTest, SetUpProblemsStopTheStartWithTheirReason)
{
    // In this style the child runs the test again from its beginning up to the statement under
    // test, so the set-up code must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TmpDir base_dir("romfs-base");
    std::string src = base_dir / "src";
    put(src + "/d/z.txt", "base-z");
    std::string image = pack(src, base_dir / "romfs.bin");
    struct Case {
        const char *what;
        const char *manifest;
        void (*mods)(const std::string &mods);
        // A regular expression searched for in the child's error output, which is why the
        // parenthesis in the first case is escaped.
        const char *message;
    } cases[] = {
        {"a damaged enabled mod", "Broken\n",
         [](const std::string &m) {
             kiv_mkdirs((m + "Broken/romfs").c_str());
             symlink("/etc/passwd", (m + "Broken/romfs/link").c_str());
         },
         "Could not index mod Broken \\(error 4"},
        {"a missing enabled mod", "Gone\n", [](const std::string &) {},
         "Enabled mod is missing: Gone"},
        {"a file where the base has a folder", "F\n",
         [](const std::string &m) { put(m + "F/romfs/d", "file"); },
         "Mod file conflicts with a base directory: d"},
        {"a folder where the base has a file", "F\n",
         [](const std::string &m) { kiv_mkdirs((m + "F/romfs/d/z.txt").c_str()); },
         "Mod directory conflicts with a base file: z.txt"},
        {"a manifest line ..", "..\n", [](const std::string &) {}, "Invalid mod manifest"},
        {"a manifest line with a separator", "a/b\n", [](const std::string &) {},
         "Invalid mod manifest"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        GameDir g;
        put(g.at("romfs.bin"), image);
        c.mods(g.game + "mods/");
        put(g.game + "mods/active.txt", c.manifest);
        // _exit(0) is reached if the start accepts the bad set-up. The status is then 0 instead of
        // the expected 1, and the case fails.
        EXPECT_EXIT(
            {
                g.start();
                romfs_init();
                _exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
    // Damaged base images are refused when mods are to be merged into them.
    struct Damage {
        const char *what;
        // Changes the packed image in place. The edits that need field positions parse the image
        // first, while it is still sound, because Image follows its links as they stand.
        void (*edit)(std::string &img);
        const char *message;
    } damages[] = {
        {"a name longer than 255 bytes",
         [](std::string &img) {
             Image i(std::vector<uint8_t>(img.begin(), img.end()));
             uint32_t len = 300;
             memcpy(&img[i.h(7) + 28], &len, 4); // the first file entry's name length
         },
         "Invalid base RomFS name for mods"},
        {"a folder that is its own child",
         [](std::string &img) {
             Image i(std::vector<uint8_t>(img.begin(), img.end()));
             uint32_t self = 0;
             memcpy(&img[i.h(3) + 8], &self, 4); // the root's first child: the root
         },
         "Cyclic or excessively deep RomFS"},
        {"data beyond the image",
         [](std::string &img) {
             Image i(std::vector<uint8_t>(img.begin(), img.end()));
             // 1 << 40 bytes is far larger than the image. The field at 16 in a file entry is its
             // size.
             uint64_t size = 1ull << 40;
             memcpy(&img[i.h(7) + 16], &size, 8);
         },
         "Invalid base RomFS payload"},
        {"a table beyond the image",
         [](std::string &img) {
             // Byte 24 is header word 3, the offset of the folder table. It is moved one byte past
             // the end of the image.
             uint64_t off = img.size() + 1;
             memcpy(&img[24], &off, 8);
         },
         "Invalid base RomFS table for mods"},
    };
    for (auto &c : damages) {
        SCOPED_TRACE(c.what);
        GameDir g;
        // A fresh copy for each case, so the damages do not add up.
        std::string bad = image;
        c.edit(bad);
        put(g.at("romfs.bin"), bad);
        put(g.game + "mods/M/romfs/new.txt", "new");
        put(g.game + "mods/active.txt", "M\n");
        EXPECT_EXIT(
            {
                g.start();
                romfs_init();
                _exit(0);
            },
            testing::ExitedWithCode(1), c.message);
    }
    // 129 enabled mods are one too many.
    GameDir g;
    put(g.at("romfs.bin"), image);
    std::string lines;
    for (int i = 0; i < 129; i++)
        lines += "m" + std::to_string(i) + "\n";
    // None of m0 to m128 exists, yet the expected message is about the manifest and not about a
    // missing mod, so the count has to be refused before the mods are looked up.
    put(g.game + "mods/active.txt", lines);
    EXPECT_EXIT(
        {
            g.start();
            romfs_init();
            _exit(0);
        },
        testing::ExitedWithCode(1), "Invalid mod manifest");
    // The translation image must be there when it is chosen.
    setenv("TROQ_LANGUAGE", "es", 1);
    // The folder still holds the oversized manifest, so this message also shows that the missing
    // image is noticed before the manifest is judged.
    EXPECT_EXIT(
        {
            g.start();
            romfs_init();
            _exit(0);
        },
        testing::ExitedWithCode(1), "The Spanish translation image is missing");
    unsetenv("TROQ_LANGUAGE");
}

TEST(RomFSPacker, FailuresLeaveNoOutput)
{
    TmpDir d("romfs-pack");
    put(d / "one/empty", "");
    // 3 MiB, so that there is still data to write when the first progress report asks for
    // cancellation.
    put(d / "big/f", std::string(3 << 20, 'x'));
    kiv_mkdirs((d / "linked").c_str());
    symlink("/etc/passwd", (d / "linked/l").c_str());
    // Names directly inside the temporary folder. The final check compares this list with a sorted
    // one, so it relies on kiv_list_dir returning names in sorted order.
    auto entries = [&]() {
        char **names;
        size_t n;
        std::vector<std::string> v;
        if (kiv_list_dir(d.path.c_str(), &names, &n) == 0) {
            for (size_t i = 0; i < n; i++)
                v.push_back(names[i]);
            kiv_free_strings(names, n);
        }
        return v;
    };
    // Taken once the sources exist, so later differences come from the packer or from keep.bin.
    const auto before = entries();

    // One empty file: metadata only.
    ASSERT_EQ(fs_pack_romfs_directory((d / "one").c_str(), (d / "one.bin").c_str(), nullptr,
                                      nullptr, nullptr),
              0);
    // An empty file adds no data, so the output ends where the data section would start.
    EXPECT_EQ(kiv_file_size((d / "one.bin").c_str()), 512u);
    // Never over an existing file.
    put(d / "keep.bin", "mine");
    EXPECT_EQ(fs_pack_romfs_directory((d / "one").c_str(), (d / "keep.bin").c_str(), nullptr,
                                      nullptr, nullptr),
              -1);
    EXPECT_EQ(get_file(d / "keep.bin"), "mine");
    // Cancelled after the first chunk; a folder with a link; a missing folder.
    volatile int cancel = 0;
    // The callback receives the cancel flag as its argument and sets it on the first report, so
    // the packer has to read the flag again while it is writing.
    EXPECT_EQ(fs_pack_romfs_directory((d / "big").c_str(), (d / "big.bin").c_str(), &cancel,
                                      [](uint64_t, uint64_t, void *u) { *(volatile int *)u = 1; },
                                      (void *)&cancel),
              -1);
    EXPECT_EQ(fs_pack_romfs_directory((d / "linked").c_str(), (d / "linked.bin").c_str(), nullptr,
                                      nullptr, nullptr),
              -1);
    EXPECT_EQ(fs_pack_romfs_folder((d / "one").c_str(), (d / "nofolder.bin").c_str(), nullptr), -1);
    // One packed image and the file that was there before are the expected additions; big.bin,
    // linked.bin and nofolder.bin must be absent.
    auto after = before;
    after.push_back("keep.bin");
    after.push_back("one.bin");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(entries(), after); // no partial image, no temporary file
}

TEST(AddOnIndex, ArchivesOfThisGame)
{
    GameDir g;
    // 80 bytes is the smallest size that counts, and the archive of 79 bytes is left out. The
    // content is no RomFS header, so size and name decide.
    const std::string body(80, 'r');
    // Title 0x0100AAAA00000000: add-on ids are 0x0100AAAA00001000 + index.
    g.put("system/archives/0100aaaa00001003.romfs", body);
    g.put("system/archives/0100aaaa00001001.romfs", body);
    g.put("system/archives/0100AAAA00001002.romfs", body); // upper case: not counted
    g.put("system/archives/0100aaaa00001004.romfs", std::string(79, 'r'));
    // One digit short of the 16 that an archive name needs.
    g.put("system/archives/0100aaaa0000100.romfs", body);
    g.put("system/archives/0100bbbb00001005.romfs", body); // another game's
    g.put("system/archives/0100aaaa00001fff.romfs", body);
    g.start(0x0100AAAA00000000ull);
    uint32_t v[8] = {};
    // Three of the seven files count, and their indices come back in ascending order although 3
    // was written before 1.
    ASSERT_EQ(fs_addon_indices(v, 8), 3);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 3u);
    EXPECT_EQ(v[2], 0xFFFu);
    // The result is the number of indices stored, limited by the capacity, not the number that
    // exist.
    ASSERT_EQ(fs_addon_indices(v, 1), 1);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(fs_addon_indices(v, 0), 0);
}

TEST(GameFolder, ReadFunctionsAndTheImageChoice)
{
    struct Lang {
        const char *value; // null: unset
        const char *path;
    } langs[] = {{nullptr, "romfs.bin"},   {"es", "translations/es/romfs.bin"},
                 {"ES", "romfs.bin"},      {"es ", "romfs.bin"},
                 {"esp", "romfs.bin"},     {"", "romfs.bin"},
                 {"original", "romfs.bin"}};
    // The value must match exactly: other case, a trailing space or a longer word all select the
    // default image.
    for (auto &l : langs) {
        l.value ? setenv("TROQ_LANGUAGE", l.value, 1) : unsetenv("TROQ_LANGUAGE");
        EXPECT_STREQ(selected_romfs_path(), l.path) << (l.value ? l.value : "(unset)");
    }
    unsetenv("TROQ_LANGUAGE");

    GameDir g;
    g.put("romfs/r.txt", "in romfs");
    g.put("exefs/main.npdm", "META....");
    g.put("fonts/f.ttf", "font");
    testing::internal::CaptureStderr();
    g.start();
    std::string log = testing::internal::GetCapturedStderr();
    // The two are romfs/r.txt and exefs/main.npdm; the font is not counted.
    EXPECT_NE(log.find("fs: 2 RomFS/ExeFS files mapped for the whole run\n"), std::string::npos);
    EXPECT_EQ(std::string(g_datadir), g.data + "/");

    PFileMap m;
    ASSERT_EQ(fs_map_file("romfs/r.txt", &m), 0);
    // A borrowed map points into the mapping kept for the whole run, while the font below gets a
    // map of its own. Callers unmap both in the same way.
    EXPECT_EQ(m.borrowed, 1);
    EXPECT_EQ(std::string((const char *)m.data, m.size), "in romfs");
    plat_file_unmap(&m);
    ASSERT_EQ(fs_map_file("fonts/f.ttf", &m), 0);
    EXPECT_EQ(m.borrowed, 0);
    EXPECT_EQ(std::string((const char *)m.data, m.size), "font");
    plat_file_unmap(&m);
    EXPECT_EQ(fs_map_file("fonts", &m), -1);
    EXPECT_EQ(fs_map_file("nothing", &m), -1);

    uint64_t size = 9;
    // The caller owns the returned buffer and frees it.
    void *b = fs_read_file("fonts/f.ttf", &size);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string((char *)b, size), "font");
    free(b);
    // size still holds 4 from the call before, so the 0 checked next must have been written by the
    // failing call.
    EXPECT_EQ(fs_read_file("fonts", &size), nullptr);
    EXPECT_EQ(size, 0u);
    FILE *f = fs_open_read("exefs/main.npdm", &size);
    ASSERT_TRUE(f);
    EXPECT_EQ(size, 8u);
    fclose(f);
    ASSERT_EQ(fs_add_virtual_file("v/x", "vv", 2), 0);
    b = fs_read_file("v/x", &size);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string((char *)b, size), "vv");
    free(b);
    EXPECT_EQ(fs_open_read("v/x", &size), nullptr); // virtual: no host file
    // Shared content is read-only for the guest.
    FsNode *n;
    ASSERT_EQ(fs_tree_lookup(&fsp.tree, nullptr, "romfs/r.txt", &n), FS_TREE_OK);
    EXPECT_TRUE(n->readonly);
}
