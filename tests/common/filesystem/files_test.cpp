// File and folder helpers: creation, listing, removal, whole-file writes that leave no
// partial result, copies, temporary folders and fitness checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "nx/runtime/platform/platform.h"

// Keeps the names in the order kiv_list_dir gives them, so a comparison checks the order as well
// as the content. A failed call becomes the single entry "<failed>", which tells it apart from an
// empty folder, whose result is an empty vector.
static std::vector<std::string> listing(const std::string &path)
{
    char **names;
    size_t n;
    std::vector<std::string> v;
    if (kiv_list_dir(path.c_str(), &names, &n) != 0)
        return {"<failed>"};
    for (size_t i = 0; i < n; i++)
        v.push_back(names[i]);
    // The names have been copied into strings by now; the array goes back with the same count that
    // the listing reported.
    kiv_free_strings(names, n);
    return v;
}

// stat follows links, so a link gives the inode of the file it names, and a failure gives 0. Tests
// compare the number before and after a call to tell a file left in place from one replaced under
// the same name.
static ino_t inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
// with st_mode 0100640 gives 0640. A failed stat gives 0.
static mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Files, KindsAndFolders)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "f", "x"));
    // The link's target does not exist, so a check that followed the link would find nothing; both
    // kiv_is_link and kiv_path_exists have to look at the link itself.
    ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
    EXPECT_EQ(kiv_is_file((d / "f").c_str()), 1);
    EXPECT_EQ(kiv_is_dir((d / "f").c_str()), 0);
    EXPECT_EQ(kiv_is_dir(d.path.c_str()), 1);
    EXPECT_EQ(kiv_is_link((d / "dangling").c_str()), 1);
    EXPECT_EQ(kiv_path_exists((d / "dangling").c_str()), 1);
    EXPECT_EQ(kiv_path_exists((d / "none").c_str()), 0);

    // Neither a nor a/b exists yet, so this one call has to make three levels.
    EXPECT_EQ(kiv_mkdirs((d / "a/b/c").c_str()), 0);
    EXPECT_EQ(kiv_is_dir((d / "a/b/c").c_str()), 1);
    EXPECT_EQ(kiv_mkdirs((d / "a/b/c").c_str()), 0) << "an existing folder is success";
    EXPECT_EQ(kiv_mkdirs((d / "f/sub").c_str()), 1) << "below a file";
}

TEST(Files, ListingIsSortedByBytesWithoutDotEntries)
{
    TmpDir d;
    // Created out of order on purpose. By unsigned bytes the order is '.' (0x2E), 'B' (0x42), 'a'
    // (0x61), and the name starting with 0xC3 comes last; a comparison of signed bytes would put
    // that one first.
    for (const char *n : {"b", "B", "a", ".x", "\xc3\xa9"})
        ASSERT_TRUE(put_file(d / n, ""));
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0777), 0);
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{".x", "B", "a", "b", "sub", "\xc3\xa9"}));
    EXPECT_EQ(listing(d / "none"), std::vector<std::string>{"<failed>"});
}

TEST(Files, RemoveTreeNeverFollowsLinks)
{
    TmpDir d;
    ASSERT_EQ(kiv_mkdirs((d / "keep").c_str()), 0);
    ASSERT_TRUE(put_file(d / "keep/precious", "1"));
    ASSERT_EQ(kiv_mkdirs((d / "tree/x/y").c_str()), 0);
    ASSERT_TRUE(put_file(d / "tree/x/y/f", "1"));
    // Both links hold absolute paths to keep, so they resolve from wherever they lie. One is met
    // while tree is walked, the other is removed by its own name; following either would delete
    // precious, which is read again after each removal.
    ASSERT_EQ(symlink((d / "keep").c_str(), (d / "tree/x/link").c_str()), 0);
    // Named with a trailing separator, the link is still the thing removed.
    ASSERT_EQ(symlink((d / "keep").c_str(), (d / "tree/slash").c_str()), 0);
    EXPECT_EQ(kiv_is_link((d / "tree/slash/").c_str()), 1);
    EXPECT_EQ(kiv_remove_tree((d / "tree/slash/").c_str()), 0);
    EXPECT_EQ(kiv_path_exists((d / "tree/slash").c_str()), 0);
    EXPECT_EQ(get_file(d / "keep/precious"), "1");
    EXPECT_EQ(kiv_remove_tree((d / "tree").c_str()), 0);
    EXPECT_EQ(kiv_path_exists((d / "tree").c_str()), 0);
    EXPECT_EQ(get_file(d / "keep/precious"), "1");
    EXPECT_EQ(kiv_remove_tree((d / "tree").c_str()), 0) << "nothing there is success";
    EXPECT_EQ(kiv_remove_tree((d / "keep/precious").c_str()), 0) << "a single file";
    EXPECT_EQ(kiv_path_exists((d / "keep/precious").c_str()), 0);
}

TEST(Files, ReadFileTerminatesAndRefusesFolders)
{
    TmpDir d;
    // The explicit length 3 is needed because a string built from the bare literal would stop at
    // its zero byte.
    ASSERT_TRUE(put_file(d / "f", std::string("a\0b", 3)));
    size_t n = 99;
    char *p = kiv_read_file((d / "f").c_str(), &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 3u);
    // The terminator lies just after the 3 counted bytes and is not part of n. As the content has
    // a zero byte of its own, strlen would give 1 here, so n is the length to use.
    EXPECT_EQ(p[3], 0);
    free(p);
    EXPECT_EQ(kiv_read_file(d.path.c_str(), &n), nullptr);
    EXPECT_EQ(kiv_read_file((d / "none").c_str(), &n), nullptr);
    // n held 3 from the successful read, so this 0 shows that a failed read clears the size.
    EXPECT_EQ(n, 0u);
    // Files that report no size are read to their end.
    p = kiv_read_file("/proc/self/status", &n);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(n, 0u);
    free(p);
}

TEST(Files, WholeFileWritesReplaceInOneStep)
{
    TmpDir d;
    std::string f = d / "f";
    ASSERT_EQ(kiv_write_file(f.c_str(), "first", 5), 0);
    EXPECT_EQ(get_file(f), "first");
    // A new file gets 0644 under the common umask of 022, so finding 0640 after the rewrite means
    // the mode was carried over from the old file.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(kiv_write_file(f.c_str(), "second", 6), 0);
    EXPECT_EQ(get_file(f), "second");
    EXPECT_EQ(mode_of(f), 0640u) << "a rewrite keeps the file's permissions";

    // A link stays a link; the file it names gets the new content.
    ASSERT_EQ(symlink("f", (d / "link").c_str()), 0);
    ASSERT_EQ(kiv_write_file((d / "link").c_str(), "third", 5), 0);
    EXPECT_EQ(kiv_is_link((d / "link").c_str()), 1);
    EXPECT_EQ(get_file(f), "third");

    // Unchanged content is not rewritten (the file keeps its identity); changed content is.
    ino_t before = inode(f);
    ASSERT_EQ(kiv_write_changed(f.c_str(), "third", 5), 0);
    EXPECT_EQ(inode(f), before);
    ASSERT_EQ(kiv_write_changed(f.c_str(), "fourth", 6), 0);
    EXPECT_EQ(get_file(f), "fourth");
    // Dot names are listed too, so a temporary file left by any write above would show up here as
    // a third entry.
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"f", "link"}));
}

TEST(Files, FailedWritesLeaveTheOldContentAndNoTemporaryFile)
{
    TmpDir d;
    // The subfolder makes target non-empty, and finding it again at the end shows that no failed
    // write cleared the folder away.
    ASSERT_EQ(kiv_mkdirs((d / "target/inside").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"the target is a folder", d / "target"},
        {"the folder is missing", d / "missing/f"},
    };
    // The folder is listed after both writers have failed: neither a temporary file nor a newly
    // made "missing" folder may stand beside target.
    for (const Case &c : cases) {
        EXPECT_EQ(kiv_write_file(c.path.c_str(), "data", 4), 1) << c.name;
        EXPECT_EQ(kiv_write_changed(c.path.c_str(), "data", 4), 1) << c.name;
        EXPECT_EQ(listing(d.path), std::vector<std::string>{"target"}) << c.name;
    }
    EXPECT_EQ(kiv_is_dir((d / "target/inside").c_str()), 1);
    ASSERT_TRUE(put_file(d / "src", "abc"));
    EXPECT_EQ(kiv_copy_file((d / "src").c_str(), (d / "target").c_str()), 1);
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"src", "target"}));
}

TEST(Files, CopyFileAndTree)
{
    TmpDir d;
    std::string big(200000, 0);
    // i * 31 alone repeats every 256 bytes, so i / 65536 adds 1 per 64 KiB block: byte 0 is 0 and
    // byte 65536 is 1. A copy that repeats or swaps such blocks therefore differs from the source.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31 + i / 65536);
    ASSERT_TRUE(put_file(d / "src", big));
    ASSERT_EQ(chmod((d / "src").c_str(), 0750), 0);
    ASSERT_EQ(kiv_copy_file((d / "src").c_str(), (d / "dst").c_str()), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200,000 bytes.
    EXPECT_TRUE(get_file(d / "dst") == big);
    EXPECT_EQ(mode_of(d / "dst"), 0750u);
    ino_t before = inode(d / "dst");
    ASSERT_EQ(kiv_copy_file((d / "src").c_str(), (d / "dst").c_str()), 0);
    EXPECT_EQ(inode(d / "dst"), before) << "identical content is left untouched";
    EXPECT_EQ(kiv_copy_file((d / "none").c_str(), (d / "dst2").c_str()), 1);

    ASSERT_EQ(kiv_mkdirs((d / "tree/a/b").c_str()), 0);
    ASSERT_TRUE(put_file(d / "tree/a/b/f", "deep"));
    ASSERT_TRUE(put_file(d / "tree/top", "top"));
    ASSERT_EQ(kiv_copy_tree((d / "tree").c_str(), (d / "copy").c_str()), 0);
    EXPECT_EQ(get_file(d / "copy/a/b/f"), "deep");
    EXPECT_EQ(get_file(d / "copy/top"), "top");

    // The capture surrounds just this call, so the whole message is compared. GetCapturedStderr
    // ends it, which has to happen before the next capture starts.
    testing::internal::CaptureStderr();
    // The destination lies below the source, where a copy would meet its own output. The refusal
    // has to come before inner is made, as the check after the message shows.
    EXPECT_EQ(kiv_copy_tree((d / "tree").c_str(), (d / "tree/a/inner").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TROQRecomp: copy destination is inside source: " + (d / "tree/a/inner") + "\n");
    EXPECT_EQ(kiv_path_exists((d / "tree/a/inner").c_str()), 0);

    // The link resolves to a real file inside the tree and is refused all the same. It is added
    // after the successful copy, since tree cannot be copied from here on.
    ASSERT_EQ(symlink("top", (d / "tree/link").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kiv_copy_tree((d / "tree").c_str(), (d / "copy2").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TROQRecomp: invalid copy tree: " + (d / "tree/link") + "\n");

    // A target that is a link is refused even when named with a trailing separator.
    ASSERT_EQ(kiv_mkdirs((d / "plain/a").c_str()), 0);
    ASSERT_TRUE(put_file(d / "plain/a/f", "f"));
    ASSERT_EQ(kiv_mkdirs((d / "elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", (d / "to-elsewhere").c_str()), 0);
    testing::internal::CaptureStderr();
    // Path lookup follows a link named with a trailing slash, so to-elsewhere/ would look like the
    // plain folder elsewhere. The message repeats the path as given, slash included, and nothing
    // may have been copied through the link.
    EXPECT_EQ(kiv_copy_tree((d / "plain").c_str(), (d / "to-elsewhere/").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TROQRecomp: invalid copy tree: " + (d / "to-elsewhere/") + "\n");
    EXPECT_EQ(kiv_path_exists((d / "elsewhere/a").c_str()), 0);
}

TEST(Files, LinksMovesAndModes)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "a", "A"));
    ASSERT_EQ(kiv_link_file((d / "a").c_str(), (d / "hard").c_str()), 0);
    // The same inode means a second name for one file, not a copy of it.
    EXPECT_EQ(inode(d / "hard"), inode(d / "a"));
    EXPECT_EQ(kiv_link_file((d / "a").c_str(), (d / "hard").c_str()), 1) << "the target exists";

    ASSERT_TRUE(put_file(d / "b", "B"));
    // Unlike linking, replacing accepts a target that exists: a takes the content of b, and the
    // name b is gone.
    ASSERT_EQ(kiv_replace((d / "b").c_str(), (d / "a").c_str()), 0);
    EXPECT_EQ(get_file(d / "a"), "B");
    EXPECT_EQ(kiv_path_exists((d / "b").c_str()), 0);

    // Starting from 0600 shows that group and others gain read as well as execute; adding the
    // execute bits alone would give 0711.
    ASSERT_EQ(chmod((d / "a").c_str(), 0600), 0);
    EXPECT_EQ(kiv_make_executable((d / "a").c_str()), 0);
    EXPECT_EQ(mode_of(d / "a"), 0755u);
    EXPECT_EQ(kiv_make_executable((d / "none").c_str()), 1);

    EXPECT_EQ(kiv_file_size((d / "a").c_str()), 1u);
    // A missing file and an empty one both give 0, so the size cannot be used to test whether a
    // file exists.
    EXPECT_EQ(kiv_file_size((d / "none").c_str()), 0u);
    EXPECT_GT(kiv_free_space(d.path.c_str()), 0u);
    EXPECT_EQ(kiv_free_space((d / "none").c_str()), 0u);
}

TEST(Files, TemporaryFoldersAndFitness)
{
    TmpDir d;
    char *t = kiv_temp_dir(d.path.c_str());
    ASSERT_NE(t, nullptr);
    std::string name = t;
    free(t);
    // For process 42 the prefix is ".kiv-42-" inside the given parent. Only this part is compared,
    // as the rest of the name is free to vary.
    std::string prefix = d / (".kiv-" + std::to_string(getpid()) + "-");
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_EQ(mode_of(name), 0700u) << "only its owner may enter";
    char *t2 = kiv_temp_dir(d.path.c_str());
    ASSERT_NE(t2, nullptr);
    // The first folder still exists at this point, so a name used twice would collide with it.
    EXPECT_NE(name, t2) << "a second folder gets a new name";
    free(t2);
    EXPECT_EQ(kiv_temp_dir((d / "missing").c_str()), nullptr);

    ASSERT_TRUE(put_file(d / "file", ""));
    struct Case {
        std::string folder;
        const char *want;
    } cases[] = {
        {d.path, nullptr},
        {d / "missing", "is not there"},
        {d / "file", "is not a folder"},
        {"/proc", "cannot be written"}, // refused even to root
    };
    // nullptr means the folder is fit. EXPECT_STREQ takes a null pointer as equal only to another
    // null pointer, so a fit folder must give no reason at all.
    for (const Case &c : cases) {
        const char *got = kiv_folder_unfit(c.folder.c_str());
        EXPECT_STREQ(got, c.want) << c.folder;
    }
    // The three entries are the two temporary folders and "file".
    EXPECT_EQ(listing(d.path).size(), 3u) << "the check leaves nothing behind";
}

TEST(Files, OpenedStreamsAreNotInherited)
{
    TmpDir d;
    FILE *f = kiv_fopen((d / "f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // With this flag the descriptor closes on exec, so a program started by this process does not
    // keep the file open.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    EXPECT_EQ(kiv_fopen((d / "missing/f").c_str(), "rb"), nullptr);
}

TEST(Files, UserFileReaderTakesOnlyRegularFilesUpToTheirCap)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "small", "12345"));
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (d / "zero").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        // The cap is in bytes and inclusive: the 5-byte file is read with a cap of 5 and refused
        // with EFBIG at 4.
        uint64_t max;
        int err; // 0: read
    } cases[] = {
        {"a regular file within its cap", d / "small", 5, 0},
        {"one byte over the cap", d / "small", 4, EFBIG},
        {"a FIFO (opening it for reading would wait for a writer)", d / "fifo", 1 << 20, EINVAL},
        {"a link to an endless device", d / "zero", 1 << 20, EINVAL},
        {"a folder", d.path, 1 << 20, EISDIR},
        {"nothing there", d / "none", 1 << 20, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both n and errno are reset for each case, so the values checked below must come from
        // this call and not from the case before.
        size_t n = 99;
        errno = 0;
        char *p = kiv_read_user_file(c.path.c_str(), c.max, &n);
        if (c.err == 0) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(p, n), "12345");
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(n, 0u);
        }
        // p is null in the refused cases, where free does nothing, so both branches can share this
        // line.
        free(p);
    }
    EXPECT_STREQ(plat_open_refusal(EINVAL), "is not a regular file");
    // The plain reader refuses the same things, whatever their size.
    size_t n;
    // There is no cap here, and /dev/zero never ends, so the refusal has to rest on the kind of
    // file and not on how much was read.
    EXPECT_EQ(kiv_read_file((d / "fifo").c_str(), &n), nullptr);
    EXPECT_EQ(kiv_read_file((d / "zero").c_str(), &n), nullptr);
}

TEST(Files, RewritesKeepModesLinksAndNeverReplaceOddFiles)
{
    TmpDir d;
    // A private file reached through a link: the link stays, the file it names is replaced
    // and stays private.
    ASSERT_TRUE(put_file(d / "real", "old"));
    ASSERT_EQ(chmod((d / "real").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0777), 0);
    // The text "../real" counts from sub, the folder that holds the link. A writer that resolved
    // it from the working directory would miss the file.
    ASSERT_EQ(symlink("../real", (d / "sub/link").c_str()), 0);
    ASSERT_EQ(kiv_write_file((d / "sub/link").c_str(), "new", 3), 0);
    EXPECT_EQ(kiv_is_link((d / "sub/link").c_str()), 1);
    EXPECT_EQ(get_file(d / "real"), "new");
    EXPECT_EQ(mode_of(d / "real"), 0600u);
    // A link to a name that does not exist yet creates that name.
    ASSERT_EQ(symlink("later", (d / "dangling").c_str()), 0);
    ASSERT_EQ(kiv_write_file((d / "dangling").c_str(), "x", 1), 0);
    EXPECT_EQ(get_file(d / "later"), "x");
    EXPECT_EQ(kiv_is_link((d / "dangling").c_str()), 1);

    // A FIFO (or a link to a device) where the file should be is neither opened nor replaced.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", (d / "null").c_str()), 0);
    for (const char *name : {"fifo", "null"}) {
        KivNewFile nf;
        errno = 0;
        EXPECT_EQ(kiv_new_file(&nf, (d / name).c_str()), 1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    struct stat st;
    // lstat looks at the name itself, without opening the FIFO or following a link; a regular file
    // here would mean the FIFO had been replaced.
    ASSERT_EQ(lstat((d / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(listing(d.path),
              (std::vector<std::string>{"dangling", "fifo", "later", "null", "real", "sub"}));

    // A stream placed at once (the log) is the file at its name while it is written.
    KivNewFile nf;
    ASSERT_EQ(kiv_new_file(&nf, (d / "log").c_str()), 0);
    FILE *f;
    ASSERT_EQ(kiv_new_file_place(&nf, &f), 0);
    fputs("line\n", f);
    // Without the flush the line could still sit in the stream's buffer, and the read through the
    // file's name would not see it while f is open.
    fflush(f);
    EXPECT_EQ(get_file(d / "log"), "line\n");
    fclose(f);
}

// Writers that replace one file at the same time each use a temporary of their own: a reader
// only ever sees one whole version, and no writer's replace fails because of another.
TEST(Files, ConcurrentRewritesOfOneFileNeverShowAPartialFile)
{
    TmpDir d;
    std::string path = d / "shared.ini";
    std::string versions[2];
    // Both versions come to 68,890 bytes and differ in the tag on every line. A cut file or a mix
    // of the two equals neither, although the size alone would not reveal a mix.
    for (int v = 0; v < 2; v++)
        for (int i = 0; i < 5000; i++)
            versions[v] += "[" + std::to_string(v) + "] line " + std::to_string(i) + "\n";
    // One whole version is in place before any thread starts, so the reader's first read already
    // has something valid to find.
    ASSERT_EQ(kiv_write_file(path.c_str(), versions[0].data(), versions[0].size()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // v is captured by value because it changes with the loop. The rest is captured by reference
    // and outlives the threads, which are joined below.
    for (int v = 0; v < 2; v++)
        writers.emplace_back([&, v] {
            for (int i = 0; i < 50; i++)
                if (kiv_write_file(path.c_str(), versions[v].data(), versions[v].size()) != 0)
                    failures++;
        });
    // Plain integers are enough: the reader thread alone changes them, and they are read after its
    // join. stop and failures are used by several threads at once and are atomic.
    int partial = 0, reads = 0;
    std::thread reader([&] {
        while (!stop) {
            std::string got = get_file(path);
            reads++;
            if (got != versions[0] && got != versions[1])
                partial++;
        }
    });
    // The writers are joined first so that the reader runs through all 100 rewrites. stop must be
    // set before the reader is joined, or that join would never return.
    for (auto &t : writers)
        t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(listing(d.path), std::vector<std::string>{"shared.ini"});
}
