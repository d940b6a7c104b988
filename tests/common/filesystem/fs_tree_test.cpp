// The host directory mirror against real temporary folders: names, the path syntax,
// refused host entries, every operation and its errors, handles that outlive their
// entries, and a random run of operations checked against a fresh scan after each step.
#include "common/filesystem/fs_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/tmp_dir.h"

namespace {

// Ties an FsTree to a scope, so a mirror built for one comparison is destroyed at the end of its
// block. The result of the init is kept in rc instead of being asserted, because several tests
// expect it to fail; a test that needs the tree checks rc first. guest_root chooses between the
// two init functions.
struct Tree {
    FsTree t{};
    FsTreeResult rc;
    explicit Tree(const std::string &dir, bool guest_root = true)
    {
        rc = guest_root ? fs_tree_init(&t, dir.c_str()) : fs_tree_init_directory(&t, dir.c_str());
    }
    ~Tree() { fs_tree_destroy(&t); }
    // Turns every lookup error into null, so tests that care which error it was call
    // fs_tree_lookup themselves. Without a scope the path is resolved from the tree as a whole.
    FsNode *find(const char *path, FsNode *scope = nullptr)
    {
        FsNode *n = nullptr;
        return fs_tree_lookup(&t, scope, path, &n) == FS_TREE_OK ? n : nullptr;
    }
};

// Every real (non-virtual) entry below a node as "path/" or "path=size", in tree order.
void describe(const FsNode *n, const std::string &prefix, std::vector<std::string> &out)
{
    for (const FsNode *c = n->children; c; c = c->next) {
        // Skipping a virtual folder also skips all that lies below it. A real file is therefore
        // listed only when its parent folders are real too, which checks that creating it turned
        // them into host folders.
        if (c->is_virtual)
            continue;
        std::string p = prefix + c->name;
        out.push_back(c->is_dir ? p + "/" : p + "=" + std::to_string(c->size));
        if (c->is_dir)
            describe(c, p + "/", out);
    }
}

// Starts at the root with an empty prefix, so the entries are relative to the mirrored folder, as
// in "save/data=10".
std::vector<std::string> describe(const FsTree &t)
{
    std::vector<std::string> v;
    describe(t.root, "", v);
    return v;
}

// A failed stat gives the largest 64-bit value, which no test expects as a size, so a missing file
// cannot pass for an empty one.
uint64_t host_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (uint64_t)st.st_size : ~0ull;
}

} // namespace

TEST(FsTree, Names)
{
    // Device names are refused in either letter case and with an extension (con, Aux.txt), but
    // only when they are the whole part before the dot: CONSOLE and con_x pass. After COM and LPT
    // the superscript digits C2 B9 and C2 B3 count like 1 and 3, while 0 and the accent C2 B4 do
    // not.
    struct Case {
        std::string name;
        int valid;
    } cases[] = {
        {"con", 0},
        {"Aux.txt", 0},
        {"COM7", 0},
        {"lpt1.log", 0},
        {"a.", 0},
        {"a ", 0},
        {"NUL", 0},
        {"conin$", 0},
        {"CONOUT$.x", 0},
        {"COM\xC2\xB9", 0},
        {"lpt\xC2\xB3.a", 0},
        {"COM\xC2\xB4", 1},
        {"COM0", 1},
        {"LPT0", 1},
        {"CONSOLE", 1},
        {"con_x", 1},
        {"a:b", 0},
        {"a\\b", 0},
        {"a*", 0},
        {"a\"b", 0},
        {"a\tb", 0},
        {"", 0},
        {".a", 1},
        {"caf\xC3\xA9", 1},
        {std::string(4095, 'x'), 1},
        {std::string(4096, 'x'), 0},
    };
    // The length goes in beside the pointer, so the empty name is a length of 0. The last two
    // cases mark the limit: 4,095 bytes pass and 4,096 do not.
    for (auto &c : cases)
        EXPECT_EQ(fs_tree_valid_name(c.name.data(), c.name.size()), c.valid) << c.name;
}

TEST(FsTree, PathSyntaxAndScopes)
{
    TmpDir d("fstree");
    mkdir((d / "save").c_str(), 0755);
    mkdir((d / "a").c_str(), 0755);
    mkdir((d / "a/b").c_str(), 0755);
    // With the one created further down there are three files called x: in save, at the top and in
    // root. The host path of a result therefore shows from which place the lookup started.
    ASSERT_TRUE(put_file(d / "save/x", "1"));
    ASSERT_TRUE(put_file(d / "x", "22"));
    Tree t(d.path);
    ASSERT_EQ(t.rc, FS_TREE_OK);
    // The guest root is a virtual folder until something is created in it.
    FsNode *groot = t.find("/");
    ASSERT_TRUE(groot);
    EXPECT_TRUE(groot->is_virtual);
    // A leading slash without a scope means the guest root, which is the subfolder root on the
    // host. Creating /x makes that folder first, and the node found before stays the same one and
    // merely stops being virtual.
    ASSERT_EQ(fs_tree_create(&t.t, nullptr, "/x", 0, 3, nullptr), FS_TREE_OK);
    EXPECT_FALSE(groot->is_virtual);
    EXPECT_EQ(host_size(d / "root/x"), 3u);

    FsNode *scope = t.find("a");
    // Without a scope, "save:/x" starts at the top-level folder save, "/x" at the guest root and
    // "x" at the mirrored folder itself. With a scope, "b" and "/b" both start at the scope and a
    // colon is refused. ".." may go back up to the start but not above it: "a/b/../b" is fine,
    // while "a/../.." is invalid.
    struct Case {
        const char *path;
        bool scoped;
        FsTreeResult rc;
        const char *node; // the host path below the folder that the path names
    } cases[] = {
        {"save:/x", false, FS_TREE_OK, "save/x"},
        {"save:", false, FS_TREE_OK, "save"},
        {":/x", false, FS_TREE_INVALID, nullptr},
        {"save:x", false, FS_TREE_INVALID, nullptr},
        {"nope:/x", false, FS_TREE_NOTFOUND, nullptr},
        {"x:/", false, FS_TREE_NOTFOUND, nullptr}, // a file, not a folder
        {"/x", false, FS_TREE_OK, "root/x"},
        {"\\x", false, FS_TREE_OK, "root/x"},
        {"x", false, FS_TREE_OK, "x"},
        {"a/../..", false, FS_TREE_INVALID, nullptr},
        {"a//./b", false, FS_TREE_OK, "a/b"},
        {"a\\b", false, FS_TREE_OK, "a/b"},
        {"a/b/../b", false, FS_TREE_OK, "a/b"},
        {"A/b", false, FS_TREE_NOTFOUND, nullptr}, // letter case counts
        {"a/con", false, FS_TREE_INVALID, nullptr},
        {"b", true, FS_TREE_OK, "a/b"},
        {"/b", true, FS_TREE_OK, "a/b"},
        {"", true, FS_TREE_OK, "a"},
        {"..", true, FS_TREE_INVALID, nullptr},
        {"b/../..", true, FS_TREE_INVALID, nullptr},
        {"save:/x", true, FS_TREE_INVALID, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.scoped ? " (scoped)" : ""));
        FsNode *n = nullptr;
        EXPECT_EQ(fs_tree_lookup(&t.t, c.scoped ? scope : nullptr, c.path, &n), c.rc);
        // The refused cases name no host path and leave n null, so only the result code is checked
        // for them.
        if (c.node && n) {
            char host[4096];
            ASSERT_EQ(fs_tree_path(&t.t, n, host, sizeof host), FS_TREE_OK);
            EXPECT_EQ(std::string(host), d / c.node);
        }
    }
    // The name does not exist either, but the length is what gets reported: TOOLONG, not NOTFOUND.
    std::string long_path(5000, 'a');
    EXPECT_EQ(fs_tree_lookup(&t.t, nullptr, long_path.c_str(), nullptr), FS_TREE_TOOLONG);
    char small[8];
    // Eight bytes cannot hold the full host path, which starts with the path of the temporary
    // folder. The call has to report this instead of giving a shortened path.
    EXPECT_EQ(fs_tree_path(&t.t, t.find("a/b"), small, sizeof small), FS_TREE_TOOLONG);
}

TEST(FsTree, RefusedHostEntries)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // folder it has to fill as its argument.
        void (*make)(const std::string &dir);
        FsTreeResult rc;
    } cases[] = {
        {"symbolic link to a file",
         [](const std::string &d) {
             put_file(d + "/f", "x");
             symlink("f", (d + "/l").c_str());
         },
         FS_TREE_INVALID},
        {"symbolic link to a folder in a subfolder",
         [](const std::string &d) {
             mkdir((d + "/s").c_str(), 0755);
             // The link lies one level down, so the scan has to enter subfolders to find it.
             symlink("/tmp", (d + "/s/l").c_str());
         },
         FS_TREE_INVALID},
        {"hard-linked file",
         [](const std::string &d) {
             put_file(d + "/f", "x");
             // f and g are now two names of one regular file. By type nothing sets them apart from
             // plain files; the link count of 2 does.
             link((d + "/f").c_str(), (d + "/g").c_str());
         },
         FS_TREE_INVALID},
        {"FIFO", [](const std::string &d) { mkfifo((d + "/p").c_str(), 0600); }, FS_TREE_INVALID},
        {"socket",
         [](const std::string &d) {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", d.c_str());
             bind(s, (sockaddr *)&a, sizeof a);
             // Closing the socket leaves the entry that bind made in the folder, and that entry is
             // what the scan meets.
             close(s);
         },
         FS_TREE_INVALID},
        {"name with a backslash", [](const std::string &d) { put_file(d + "/a\\b", "x"); },
         FS_TREE_INVALID},
        {"device name", [](const std::string &d) { put_file(d + "/aux.txt", "x"); },
         FS_TREE_INVALID},
        {"top-level file named root", [](const std::string &d) { put_file(d + "/root", "x"); },
         FS_TREE_INVALID},
        {"plain files and folders",
         [](const std::string &d) {
             mkdir((d + "/s").c_str(), 0755);
             put_file(d + "/s/f", "x");
             put_file(d + "/S", "xy"); // differs only in case: both kept
         },
         FS_TREE_OK},
    };
    // Each case gets a new folder, so an entry refused in one case cannot cause the refusal in the
    // next.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TmpDir d("fstree");
        c.make(d.path);
        Tree t(d.path);
        EXPECT_EQ(t.rc, c.rc);
        // A refused entry is named for the error message.
        if (c.rc != FS_TREE_OK && strcmp(c.what, "top-level file named root") != 0) {
            EXPECT_TRUE(t.t.fail != nullptr);
        }
    }
    TmpDir d("fstree");
    // The mirrored folder has rules of its own: a missing one is an I/O error, while a file or a
    // link in its place is invalid.
    EXPECT_EQ(Tree(d / "missing").rc, FS_TREE_IO);
    put_file(d / "file", "x");
    EXPECT_EQ(Tree(d / "file").rc, FS_TREE_INVALID);
    symlink(d.path.c_str(), (d / "link").c_str());
    EXPECT_EQ(Tree(d / "link").rc, FS_TREE_INVALID);

    // A backslash in the mirrored folder's own name is part of that name, not a separator.
    mkdir((d / "a\\b").c_str(), 0755);
    // a/b exists beside the folder named with a backslash, so reading that character as a
    // separator would quietly mirror the wrong folder. The file mine exists only in the right one.
    mkdir((d / "a").c_str(), 0755);
    mkdir((d / "a/b").c_str(), 0755);
    put_file(d / "a\\b/mine", "x");
    Tree t(d / "a\\b");
    ASSERT_EQ(t.rc, FS_TREE_OK);
    EXPECT_EQ(std::string(t.t.base), d / "a\\b");
    EXPECT_TRUE(t.find("mine"));
}

TEST(FsTree, Operations)
{
    TmpDir d("fstree");
    mkdir((d / "save").c_str(), 0755);
    mkdir((d / "ro").c_str(), 0755);
    ASSERT_TRUE(put_file(d / "ro/f", "shared"));
    ASSERT_TRUE(put_file(d / "save/data", "0123456789"));
    Tree t(d.path);
    ASSERT_EQ(t.rc, FS_TREE_OK);
    unsigned shared = 0, failed = 0;
    // Sharing counts the one file in ro and makes the folder read-only in the tree, which is what
    // the READONLY results for ro below rest on. The host permissions play no part in it.
    ASSERT_EQ(fs_tree_share(&t.t, t.find("ro"), &shared, &failed), FS_TREE_OK);
    EXPECT_EQ(shared, 1u);
    // This also makes the virtual folders v, v/a and v/a/b. Nothing of it is on the host yet, so
    // base does not list v.
    ASSERT_EQ(fs_tree_add_virtual(&t.t, "v/a/b/virt", "abc", 3, nullptr), FS_TREE_OK);
    // Looked up once and handed to every step as the scope. The pointer stays good because no step
    // removes save itself; cleaning it only empties it.
    FsNode *save = t.find("save");

    // The steps build on each other: each starts from the folder and tree the one before left
    // behind. A step added, dropped or moved changes the expected list of every step after it. A
    // refused step repeats the list before it, since it must change nothing.
    struct Step {
        const char *what;
        FsTreeResult (*op)(FsTree *t, FsNode *save);
        FsTreeResult rc;
        std::vector<std::string> after; // the host folder afterwards (real entries)
    };
    using V = std::vector<std::string>;
    const V base = {"ro/", "ro/f=6", "save/", "save/data=10"};
    // Adds the extra entries to a copy of base and sorts the whole strings, which gives tree order
    // for the names used here. With "save/n=5" the new entry lands after "save/data=10" and base
    // stays as it was.
    auto with = [&](V extra) {
        V v = base;
        v.insert(v.end(), extra.begin(), extra.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    // Steps that pass nullptr name their paths from the top, those that pass s from save. As the
    // results show, the last three arguments of fs_tree_remove say that the path is a folder, that
    // its content goes too, and that the folder itself stays: 1, 0, 0 on dir gives NOTEMPTY, while
    // 1, 1, 1 empties save and keeps it.
    const Step steps[] = {
        {"create a file of 5 bytes",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "save:/n", 0, 5, nullptr); },
         FS_TREE_OK, with({"save/n=5"})},
        {"create it again",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "save:/n", 0, 0, nullptr); },
         FS_TREE_EXISTS, with({"save/n=5"})},
        {"negative size",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "save:/m", 0, -1, nullptr); },
         FS_TREE_INVALID, with({"save/n=5"})},
        {"above 1 TiB",
         [](FsTree *t, FsNode *) {
             return fs_tree_create(t, nullptr, "save:/m", 0, (int64_t)FS_TREE_SIZE_MAX + 1,
                                   nullptr);
         },
         FS_TREE_INVALID, with({"save/n=5"})},
        {"a folder with a size",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "save:/m", 1, 1, nullptr); },
         FS_TREE_INVALID, with({"save/n=5"})},
        {"under a read-only folder",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "ro/g", 0, 0, nullptr); },
         FS_TREE_READONLY, with({"save/n=5"})},
        {"under a file",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "save:/n/x", 0, 0, nullptr); },
         FS_TREE_NOTFOUND, with({"save/n=5"})},
        {"create a folder in a scope",
         [](FsTree *t, FsNode *s) { return fs_tree_create(t, s, "dir", 1, 0, nullptr); },
         FS_TREE_OK, with({"save/n=5", "save/dir/"})},
        {"the scope itself as a folder",
         [](FsTree *t, FsNode *s) { return fs_tree_create(t, s, "/", 1, 0, nullptr); },
         FS_TREE_EXISTS, with({"save/n=5", "save/dir/"})},
        {"escape the scope",
         [](FsTree *t, FsNode *s) { return fs_tree_create(t, s, "../esc", 0, 0, nullptr); },
         FS_TREE_INVALID, with({"save/n=5", "save/dir/"})},
        {"under virtual folders: they are made on the host first",
         [](FsTree *t, FsNode *) { return fs_tree_create(t, nullptr, "v/a/c", 0, 2, nullptr); },
         FS_TREE_OK, with({"save/n=5", "save/dir/", "v/", "v/a/", "v/a/c=2"})},
        {"move a file into a folder",
         [](FsTree *t, FsNode *s) { return fs_tree_rename(t, s, "n", "dir/n2", 0); }, FS_TREE_OK,
         with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"rename onto an existing name",
         [](FsTree *t, FsNode *s) { return fs_tree_rename(t, s, "dir/n2", "data", 0); },
         FS_TREE_EXISTS, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"rename a file as a folder",
         [](FsTree *t, FsNode *s) { return fs_tree_rename(t, s, "data", "d2", 1); },
         FS_TREE_NOTFOUND, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"a folder into itself",
         [](FsTree *t, FsNode *s) { return fs_tree_rename(t, s, "dir", "dir/sub", 1); },
         FS_TREE_NOTRENAMABLE, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"a folder onto its parent",
         [](FsTree *t, FsNode *) { return fs_tree_rename(t, nullptr, "v/a", "v", 1); },
         FS_TREE_NOTRENAMABLE, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"a read-only file",
         [](FsTree *t, FsNode *) { return fs_tree_rename(t, nullptr, "ro/f", "ro2", 0); },
         FS_TREE_READONLY, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"delete a folder that is not empty",
         [](FsTree *t, FsNode *s) { return fs_tree_remove(t, s, "dir", 1, 0, 0); },
         FS_TREE_NOTEMPTY, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"delete the scope", [](FsTree *t, FsNode *s) { return fs_tree_remove(t, s, "", 1, 1, 0); },
         FS_TREE_NOTDELETABLE, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"delete the guest root",
         [](FsTree *t, FsNode *) { return fs_tree_remove(t, nullptr, "/", 1, 1, 0); },
         FS_TREE_NOTDELETABLE, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"a file named as a folder",
         [](FsTree *t, FsNode *s) { return fs_tree_remove(t, s, "data", 1, 0, 0); },
         FS_TREE_NOTFOUND, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"delete a read-only tree",
         [](FsTree *t, FsNode *) { return fs_tree_remove(t, nullptr, "ro", 1, 1, 0); },
         FS_TREE_READONLY, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"delete a folder recursively",
         [](FsTree *t, FsNode *) { return fs_tree_remove(t, nullptr, "v", 1, 1, 0); },
         // The virtual file in v/a/b is read-only: the removal stops there, and what it did
         // not reach (v/a/c) stays.
         FS_TREE_READONLY, with({"save/dir/", "save/dir/n2=5", "v/", "v/a/", "v/a/c=2"})},
        {"clean the scope", [](FsTree *t, FsNode *s) { return fs_tree_remove(t, s, "/", 1, 1, 1); },
         FS_TREE_OK, V({"ro/", "ro/f=6", "save/", "v/", "v/a/", "v/a/c=2"})},
        {"make folders from the top",
         [](FsTree *t, FsNode *) { return fs_tree_mkdirs(t, "save/user/deep", nullptr); },
         FS_TREE_OK,
         V({"ro/", "ro/f=6", "save/", "save/user/", "save/user/deep/", "v/", "v/a/", "v/a/c=2"})},
        {"mkdirs through a colon",
         [](FsTree *t, FsNode *) { return fs_tree_mkdirs(t, "save:/x", nullptr); }, FS_TREE_INVALID,
         V({"ro/", "ro/f=6", "save/", "save/user/", "save/user/deep/", "v/", "v/a/", "v/a/c=2"})},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.op(&t.t, save), s.rc);
        EXPECT_EQ(describe(t.t), s.after);
        // The list is checked against the tree in memory and against a new scan of the host, so a
        // change made on only one side is caught. The new tree does not have the virtual file
        // added above, but describe leaves virtual entries out of both.
        Tree fresh(d.path);
        ASSERT_EQ(fresh.rc, FS_TREE_OK);
        EXPECT_EQ(describe(fresh.t), s.after);
    }

    // Resizing and times.
    FsNode *f = nullptr;
    ASSERT_EQ(fs_tree_create(&t.t, nullptr, "save:/r", 0, 0, &f), FS_TREE_OK);
    EXPECT_EQ(fs_tree_resize(&t.t, f, 4096), FS_TREE_OK);
    // The size is read from the host, as the resize has to reach the file and not just the node.
    EXPECT_EQ(host_size(d / "save/r"), 4096u);
    EXPECT_EQ(fs_tree_resize(&t.t, f, FS_TREE_SIZE_MAX + 1), FS_TREE_INVALID);
    // Resizing a shared file gives INVALID, where creating, renaming or removing under a read-only
    // folder gives READONLY. A folder cannot be resized either.
    EXPECT_EQ(fs_tree_resize(&t.t, t.find("ro/f"), 1), FS_TREE_INVALID);
    EXPECT_EQ(fs_tree_resize(&t.t, t.find("save"), 1), FS_TREE_INVALID);
    int64_t ms = 0;
    EXPECT_EQ(fs_tree_mtime(&t.t, f, &ms), FS_TREE_OK);
    // The bound is in milliseconds: a time given in seconds would be about a thousand times
    // smaller and fall below it.
    EXPECT_GT(ms, 1600000000000ll);
    EXPECT_EQ(fs_tree_mtime(&t.t, t.find("v/a/b/virt"), &ms), FS_TREE_INVALID);
    // Opening: host files only.
    FILE *h = fs_tree_open(&t.t, t.find("ro/f"), "rb");
    ASSERT_TRUE(h);
    fclose(h);
    // A virtual file has its content in memory and no host file to open, so fs_tree_open gives
    // null, as it does for a folder.
    EXPECT_EQ(fs_tree_open(&t.t, t.find("v/a/b/virt"), "rb"), nullptr);
    EXPECT_EQ(fs_tree_open(&t.t, t.find("save"), "rb"), nullptr);
}

TEST(FsTree, HandlesOutliveDeleteAndRename)
{
    TmpDir d("fstree");
    mkdir((d / "s").c_str(), 0755);
    ASSERT_TRUE(put_file(d / "s/f", "hello"));
    Tree t(d.path);
    ASSERT_EQ(t.rc, FS_TREE_OK);
    FsNode *f = t.find("s/f"), *s = t.find("s");
    // These references keep both nodes allocated through the delete below, after which their
    // fields are still read. Each one is matched by a release further down.
    fs_tree_retain(f);
    fs_tree_retain(s);
    FILE *h = fs_tree_open(&t.t, f, "rb+");
    ASSERT_TRUE(h);

    // A rename keeps the node: the handle now names the new path.
    ASSERT_EQ(fs_tree_rename(&t.t, nullptr, "s/f", "s/g", 0), FS_TREE_OK);
    // Comparing pointers shows that the node itself was moved, not removed and made anew under the
    // new name.
    EXPECT_EQ(t.find("s/g"), f);
    EXPECT_STREQ(f->name, "g");
    char host[4096];
    ASSERT_EQ(fs_tree_path(&t.t, f, host, sizeof host), FS_TREE_OK);
    EXPECT_EQ(std::string(host), d / "s/g");

    // Deleted while held: detached but alive, still readable through its host file.
    ASSERT_EQ(fs_tree_remove(&t.t, nullptr, "s", 1, 1, 0), FS_TREE_OK);
    EXPECT_FALSE(f->attached);
    EXPECT_FALSE(s->attached);
    // A detached node no longer has a place in the tree, so no host path can be built for it and
    // it cannot be resized, though its memory is still valid.
    EXPECT_EQ(fs_tree_path(&t.t, f, host, sizeof host), FS_TREE_NOTFOUND);
    EXPECT_EQ(fs_tree_resize(&t.t, f, 1), FS_TREE_INVALID);
    char buf[6] = {};
    // The host keeps the data of a deleted file until its last open handle is closed. Five bytes
    // are read into a zeroed buffer of six, so the last byte ends the string for the comparison.
    EXPECT_EQ(plat_pread(h, buf, 5, 0), 5);
    EXPECT_STREQ(buf, "hello");
    fclose(h);
    // Creating beneath a detached scope finds nothing.
    EXPECT_EQ(fs_tree_create(&t.t, s, "x", 0, 0, nullptr), FS_TREE_NOTFOUND);
    fs_tree_release(f);
    fs_tree_release(s);

    // Destroying the tree leaves held nodes allocated until their last release.
    ASSERT_EQ(fs_tree_create(&t.t, nullptr, "k", 0, 1, &f), FS_TREE_OK);
    // f now points to the new node k. Without this reference the destroy would free it, and the
    // two checks that follow would read freed memory.
    fs_tree_retain(f);
    fs_tree_destroy(&t.t);
    EXPECT_FALSE(f->attached);
    EXPECT_STREQ(f->name, "k");
    fs_tree_release(f);
    // The Tree destructor calls fs_tree_destroy once more at the end of the test, so a destroyed
    // tree has to be left in a state that can be destroyed again; the cleared pointers are part of
    // that.
    EXPECT_EQ(t.t.root, nullptr);
    EXPECT_EQ(t.t.base, nullptr);
}

TEST(FsTree, SubsetMirrorsOnlyTheNamedEntries)
{
    TmpDir d("fstree");
    mkdir((d / "good").c_str(), 0755);
    mkdir((d / "bad").c_str(), 0755);
    put_file(d / "good/f", "x");
    symlink("/etc/passwd", (d / "bad/link").c_str());
    FsTree t{};
    // 7 is neither -1 nor an index into the names, so the -1 checked below must have been written
    // by the call.
    int failed = 7;
    // The name absent is not on the host and is passed over without an error. The folder bad is
    // not named here, so the link in it does not make this mirror fail.
    const char *good[] = {"good", "absent"};
    ASSERT_EQ(fs_tree_init_subset(&t, d.path.c_str(), good, 2, &failed), FS_TREE_OK);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(describe(t), (std::vector<std::string>{"good/", "good/f=1"}));
    fs_tree_destroy(&t);
    const char *both[] = {"good", "bad"};
    EXPECT_EQ(fs_tree_init_subset(&t, d.path.c_str(), both, 2, &failed), FS_TREE_INVALID);
    // The result is an index into the array passed in: both[1] is "bad", the entry that could not
    // be mirrored.
    EXPECT_EQ(failed, 1);
    fs_tree_destroy(&t);
}

// A few thousand random operations through the tree; after each one the tree must
// describe the host folder exactly as a fresh scan does.
TEST(FsTree, RandomOperationsMatchAFreshScan)
{
    TmpDir d("fstree-random");
    Tree t(d.path, false);
    ASSERT_EQ(t.rc, FS_TREE_OK);
    // The fixed seed gives the same sequence on every run, so a step named in a failure message
    // comes up again at the same place.
    std::mt19937 rng(26);
    // Five names at one to three levels make 5 + 25 + 125 = 155 paths, few enough that 3,000 steps
    // often hit entries that exist already. "a" and "A" differ only in case and must stay two
    // entries.
    const char *names[] = {"a", "b", "A", "c.d", "caf\xC3\xA9"};
    auto pick_path = [&]() {
        std::string p;
        int depth = 1 + (int)(rng() % 3);
        for (int i = 0; i < depth; i++)
            p += std::string(i ? "/" : "") + names[rng() % 5];
        return p;
    };
    std::vector<FsNode *> held;
    int ok = 0;
    for (int step = 0; step < 3000; step++) {
        std::string p = pick_path(), q = pick_path();
        FsTreeResult r;
        // Refusals are expected and not checked one by one: the file-or-folder flag is random, and
        // q may exist already or lie inside p. Whatever the result, the tree and the host have to
        // agree after the step.
        switch (rng() % 7) {
        case 0: r = fs_tree_create(&t.t, nullptr, p.c_str(), 0, rng() % 3000, nullptr); break;
        case 1: r = fs_tree_create(&t.t, nullptr, p.c_str(), 1, 0, nullptr); break;
        case 2: r = fs_tree_remove(&t.t, nullptr, p.c_str(), (int)(rng() % 2), 1, 0); break;
        case 3: r = fs_tree_rename(&t.t, nullptr, p.c_str(), q.c_str(), (int)(rng() % 2)); break;
        case 4: {
            FsNode *n = t.find(p.c_str());
            r = n ? fs_tree_resize(&t.t, n, rng() % 5000) : FS_TREE_NOTFOUND;
            break;
        }
        case 5: r = fs_tree_mkdirs(&t.t, p.c_str(), nullptr); break;
        default: {
            // Hold a node across later deletes and renames.
            FsNode *n = t.find(p.c_str());
            if (n) {
                // A later step may remove this node, and without the reference the pointer in held
                // would dangle. A node picked twice is retained twice and stands in the list
                // twice, so the releases at the end match.
                fs_tree_retain(n);
                held.push_back(n);
            }
            r = n ? FS_TREE_OK : FS_TREE_NOTFOUND;
            break;
        }
        }
        // Adds 1 for each step that succeeded, so a run in which nearly every operation was
        // refused does not pass unnoticed.
        ok += r == FS_TREE_OK;
        Tree fresh(d.path, false);
        ASSERT_EQ(fresh.rc, FS_TREE_OK);
        // Stopping at the first difference keeps the message on the step that caused it, before
        // later steps build on a tree that no longer matches.
        ASSERT_EQ(describe(t.t), describe(fresh.t)) << "step " << step << ": " << p << " " << q;
    }
    EXPECT_GT(ok, 500); // the run did change the folder
    for (FsNode *n : held)
        fs_tree_release(n);
}

TEST(FsTree, DepthAndLengthLimits)
{
    TmpDir d("fstree-deep");
    Tree t(d.path, false);
    ASSERT_EQ(t.rc, FS_TREE_OK);
    // p starts with one level and the loop adds FS_TREE_DIR_DEPTH - 1 more, which brings it to the
    // limit exactly.
    std::string p = "d";
    for (int i = 1; i < FS_TREE_DIR_DEPTH; i++)
        p += "/d";
    FsNode *deepest = nullptr;
    ASSERT_EQ(fs_tree_mkdirs(&t.t, p.c_str(), &deepest), FS_TREE_OK); // 256 levels
    // The limit counts folders: a file may still lie in the deepest folder, while one more folder
    // there is refused.
    EXPECT_EQ(fs_tree_create(&t.t, deepest, "f", 0, 1, nullptr), FS_TREE_OK);
    EXPECT_EQ(fs_tree_create(&t.t, deepest, "e", 1, 0, nullptr), FS_TREE_TOOLONG);
    ASSERT_EQ(fs_tree_mkdirs(&t.t, "m/n", nullptr), FS_TREE_OK);
    ASSERT_EQ(fs_tree_create(&t.t, nullptr, "m/n/f", 0, 0, nullptr), FS_TREE_OK);
    // Moving a subtree two levels deep under level 255 would put its file at level 258.
    std::string at255 = p.substr(0, p.size() - 2);
    EXPECT_EQ(fs_tree_rename(&t.t, nullptr, "m", (at255 + "/m").c_str(), 1), FS_TREE_TOOLONG);
    // The refused move must leave the subtree whole at its old place, so the depth has to be
    // checked before anything is moved.
    EXPECT_TRUE(t.find("m/n/f"));
    // A tree one level deeper than allowed on the host cannot be mirrored.
    kiv_mkdirs((d / p + "/x/y").c_str());
    EXPECT_EQ(Tree(d.path, false).rc, FS_TREE_TOOLONG);

    // Host paths: 4,095 characters at most.
    TmpDir l("fstree-long");
    Tree lt(l.path, false);
    // 255 bytes is the longest single name that common Linux file systems take, so the path grows
    // quickly while each name stays valid.
    std::string name(255, 'n');
    std::string longp;
    FsTreeResult r = FS_TREE_OK;
    // Each round adds one folder below the last until the first refusal. With a temporary folder
    // of 30 characters, 15 levels give a path of 3,870 characters and the 16th would give 4,126,
    // so that one is refused.
    while (r == FS_TREE_OK) {
        longp += (longp.empty() ? "" : "/") + name;
        r = fs_tree_create(&lt.t, nullptr, longp.c_str(), 1, 0, nullptr);
    }
    EXPECT_EQ(r, FS_TREE_TOOLONG);
    // refused is the full host path: the temporary folder, a slash and longp. Taking off 256, one
    // name and its slash, gives the path of the last folder that was made; the two lengths have to
    // lie on either side of the limit.
    size_t refused = l.path.size() + 1 + longp.size(), made = refused - 256;
    EXPECT_GT(refused, 4095u);
    EXPECT_LE(made, 4095u);
    EXPECT_TRUE(lt.find(longp.substr(0, longp.size() - 256).c_str()));
}

// Kept apart from the other refused entries because making a device node needs a privilege that
// they do not. Without it the test fails instead of being skipped, so a run that cannot check this
// is noticed.
TEST(FsTree, DeviceFilesAreRefused)
{
    TmpDir d("fstree-dev");
    // Needs the right to make device nodes (CI runs as root).
    if (mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_FAIL() << "cannot make a device node here (the tests run as root)";
    EXPECT_EQ(Tree(d.path).rc, FS_TREE_INVALID);
}
