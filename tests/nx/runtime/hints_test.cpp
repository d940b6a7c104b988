// The hints set and file: order across runs, malformed lines, unchanged saves, failed
// saves, growth of the set, and concurrent hints while saving.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/hints_fixture.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

TEST(Hints, FirstReachedOrderAcrossRunsEachAddressOnce)
{
    std::string path = fresh_hints("order");
    std::ofstream(path) << "a0\n10\n";
    load_hints();
    EXPECT_EQ(g_hints.dirty, 0);
    for (uint64_t a : {0x20ull, 0x10ull, 0x20ull, 0ull, 0xa0ull, 0x7fffffffcull})
        rt_note_hint(a);
    save_hints();
    EXPECT_EQ(get_file(path), "a0\n10\n20\n7fffffffc\n");
}

TEST(Hints, MalformedLinesAreSkipped)
{
    std::string path = fresh_hints("malformed");
    // Blank, non-hex and zero lines give nothing; a line longer than the read piece is
    // taken in pieces.
    std::ofstream(path) << "\n  \nzz\n0\n1f\n000030\nxyz\n" << std::string(63, '0') << "44\n";
    load_hints();
    EXPECT_EQ(g_hints.count, 3u);
    EXPECT_EQ(g_hints.dirty, 0);
    rt_note_hint(0x50);
    save_hints();
    EXPECT_EQ(get_file(path), "1f\n30\n44\n50\n");
}

TEST(Hints, NothingNewMeansNothingWritten)
{
    std::string path = fresh_hints("unchanged");
    rt_note_hint(0x1000);
    save_hints();
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
    rt_note_hint(0x1000); // already known
    save_hints();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(get_file(path), "1000\n");
}

TEST(Hints, FailedSaveStaysDirtyAndLeavesNoTemporaryFile)
{
    std::string path = fresh_hints("failed");
    fs::path dir = fs::path(path).parent_path();
    // A folder in the file's place makes the final rename fail.
    fs::create_directories(path + "/in_the_way");
    rt_note_hint(0x1234);
    save_hints();
    EXPECT_EQ(g_hints.dirty, 1);
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(dir))
        entries += e.path() != fs::path(path);
    EXPECT_EQ(entries, 0u);
    fs::remove_all(path);
    save_hints();
    EXPECT_EQ(g_hints.dirty, 0);
    EXPECT_EQ(get_file(path), "1234\n");
}

TEST(Hints, SetGrowsAtHalfFullOnTheNextCall)
{
    fresh_hints("grow");
    pm_lock(&g_hint_lock);
    for (uint64_t i = 1; i <= 512; i++)
        ASSERT_EQ(hset_add(i * 4), 1);
    EXPECT_EQ(g_hints.cap, 1024u);
    EXPECT_EQ(hset_add(4), 0); // a known address still triggers the growth
    EXPECT_EQ(g_hints.cap, 2048u);
    for (uint64_t i = 1; i <= 512; i++)
        EXPECT_EQ(hset_add(i * 4), 0) << i;
    EXPECT_EQ(hset_add(513 * 4), 1);
    pm_unlock(&g_hint_lock);
    EXPECT_EQ(g_hints.count, 513u);
}

TEST(Hints, ConcurrentHintsAndSavesKeepEveryAddressOnce)
{
    std::string path = fresh_hints("threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Every thread reaches the same addresses plus some of its own.
            for (uint64_t i = 1; i <= 2000; i++)
                rt_note_hint(i * 4);
            for (uint64_t i = 1; i <= 500; i++)
                rt_note_hint(0x100000 * (t + 1) + i * 4);
        });
    for (int i = 0; i < 20; i++)
        save_hints();
    for (auto &t : threads)
        t.join();
    save_hints();
    std::istringstream in(get_file(path));
    std::set<uint64_t> seen;
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        seen.insert(strtoull(line.c_str(), nullptr, 16));
        lines++;
    }
    EXPECT_EQ(lines, 4000u);
    EXPECT_EQ(seen.size(), 4000u);
}

} // namespace

// A FIFO where the hints file should be: start-up neither waits on it nor replaces it, and
// the hints stay waiting for a save that can succeed.
TEST(Hints, FifoInPlaceOfTheFileIsNeitherReadNorReplaced)
{
    std::string path = fresh_hints("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    finishes_within_10s(load_hints, [&] { release_fifo(path); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hints: " + path + " is not a regular file, so it is not read\n");
    rt_note_hint(0x40);
    save_hints();
    EXPECT_EQ(g_hints.dirty, 1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(path);
}
