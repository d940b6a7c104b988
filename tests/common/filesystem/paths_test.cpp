// Path helpers: joins, parents, absolute forms, containment, tool search.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/filesystem/files.h"
#include "common/take.h"
#include "common/tmp_dir.h"

// Checks the path helpers against real folders, links and files as well as plain strings. Joining
// and parent lookup are tested as pure text work, while the absolute, containment and tool search
// tests build a fresh temporary folder and compare results with its resolved path. Results pass
// through take, and a helper that yields no path is expected as the text "<null>". The working
// folder and PATH belong to the whole process, so tests that change them put them back before
// ending.
TEST(Paths, JoinAndDirname)
{
    struct Case {
        const char *a, *b, *want;
    } joins[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"},
        {"", "b", "b"},    {"/", "x", "/x"},
    };
    for (const Case &c : joins)
        EXPECT_EQ(take(kiv_path_join(c.a, c.b)), c.want) << c.a << " + " << c.b;

    // Trailing separators go first, then the last name, then the separators before it: "a//"
    // becomes "a" and so ".", while "/a//b" gives "/a". A root is its own parent.
    struct Dir {
        const char *path, *want;
    } dirs[] = {
        {"C:\\a", "C:\\"}, {"C:/a/b", "C:/a"}, {"C:\\", "C:\\"}, {"/a", "/"},       {"/", "/"},
        {"a", "."},        {"", "."},          {"a/b/", "a"},    {"a/b", "a"},      {"a\\b", "a"},
        {"/a//b", "/a"},   {"a//", "."},       {"//a", "/"},     {"a/b\\c", "a/b"},
    };
    for (const Dir &c : dirs)
        EXPECT_EQ(take(kiv_dirname(c.path)), c.want) << "dirname of \"" << c.path << "\"";
}

TEST(Paths, AbsoluteFormsOfExistingAndMissingPaths)
{
    TmpDir d;
    // Expected values start from the resolved folder, since the temporary path may itself run
    // through a link.
    std::string t = real(d.path);
    ASSERT_EQ(mkdir((d / "real").c_str(), 0777), 0);
    // The relative target is resolved from the link's own folder, not the working folder.
    ASSERT_EQ(symlink("real", (d / "link").c_str()), 0);
    struct Case {
        const char *name;
        std::string path, want;
    } cases[] = {
        {"existing folder", d.path, t},
        {"a link is resolved", d / "link", t + "/real"},
        {"last two components missing", d / "link/new/deeper", t + "/real/new/deeper"},
        {"trailing separator", d / "real/", t + "/real"},
        {"dot-dot among the missing names", d / "new/../other", t + "/other"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(kiv_absolute(c.path.c_str())), c.want) << c.name;

    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    EXPECT_EQ(take(kiv_absolute("real/x")), t + "/real/x") << "relative to the working folder";
    EXPECT_EQ(take(kiv_absolute("")), "<null>");
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);

    // Climbs past the missing z, y and x to the nearest folder that exists.
    EXPECT_EQ(take(existing_folder((d / "real/x/y/z").c_str())), t + "/real");
    EXPECT_EQ(kiv_same_disk(d.path.c_str(), (d / "real/missing").c_str()), 1);
}

TEST(Paths, WithinComparesAbsoluteFormsWithoutCase)
{
    TmpDir d;
    ASSERT_EQ(kiv_mkdirs((d / "x/a/b").c_str()), 0);
    // As text, "x/a" is a prefix of "x/ab", so this sibling catches a comparison that ignores name
    // boundaries.
    ASSERT_EQ(kiv_mkdirs((d / "x/ab").c_str()), 0);
    struct Case {
        const char *name;
        std::string path, parent;
        int want;
    } cases[] = {
        {"sibling with a longer name", d / "x/ab", d / "x/a", 0},
        {"child, parent with trailing separator", d / "x/a/b", d / "x/a/", 1},
        {"the folder itself", d / "x/a", d / "x/a", 1},
        {"letters in another case", d / "X/A/b", d / "x/a", 1},
        {"a parent is not within its child", d / "x", d / "x/a", 0},
        {"dot-dot leaves the folder", d / "x/a/../ab", d / "x/a", 0},
        {"everything is within the root", d / "x", "/", 1},
        {"a path that cannot be made absolute counts as within", "", d / "x", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_path_within(c.path.c_str(), c.parent.c_str()), c.want) << c.name;
}

TEST(Paths, FindToolSearchesPathOnlyForBareNames)
{
    TmpDir d;
    std::string t = real(d.path);
    ASSERT_TRUE(put_file(d / "tool", "#!/bin/sh\n"));
    ASSERT_EQ(chmod((d / "tool").c_str(), 0755), 0);
    ASSERT_TRUE(put_file(d / "plain", "not runnable"));
    const char *old = getenv("PATH");
    // Copied because setenv may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(d.path.c_str()), 0);

    // The first entry does not exist, so a hit proves the search carries on to later entries.
    setenv("PATH", ("/nonexistent:" + d.path).c_str(), 1);
    EXPECT_EQ(take(kiv_find_tool("tool")), t + "/tool");
    EXPECT_EQ(take(kiv_find_tool("plain")), "<null>") << "not executable";
    EXPECT_EQ(take(kiv_find_tool("missing")), "<null>");
    setenv("PATH", "/nonexistent::/also-not", 1);
    EXPECT_EQ(take(kiv_find_tool("tool")), t + "/tool")
        << "an empty entry means the working folder";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(take(kiv_find_tool("tool")), "<null>");
    // PATH still holds only "/nonexistent", so this hit can come only from the working folder.
    EXPECT_EQ(take(kiv_find_tool("./tool")), t + "/tool")
        << "a name with a separator is not searched";
    // Folders usually carry execute permission too, so that bit alone cannot identify a tool.
    EXPECT_EQ(take(kiv_find_tool(d.path.c_str())), "<null>") << "a folder is no tool";

    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(take(kiv_executable(nullptr)), real("/proc/self/exe"));
}
