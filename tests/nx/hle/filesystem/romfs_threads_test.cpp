// RomFS reads from many threads at once through host files (not mapped), so the open-file
// cache is shared, evicted and refilled while other threads read: every read must return
// the files' bytes. Rerun by the ThreadSanitizer pass.
#include <gtest/gtest.h>

#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include "nx/hle/filesystem/fs_fixture.h"

namespace {

struct Shared {
    std::vector<std::string> files; // the bytes of file i
    std::vector<uint64_t> offsets;  // where file i starts in the RomFS
    int bad = 0;
    pthread_mutex_t lk = PTHREAD_MUTEX_INITIALIZER;
};

void *reader(void *arg)
{
    Shared *s = (Shared *)arg;
    std::mt19937 rng((unsigned)(uintptr_t)pthread_self());
    for (int k = 0; k < 400; k++) {
        size_t i = rng() % s->files.size();
        const std::string &want = s->files[i];
        std::string got(want.size(), '\0');
        int rc = romfs_read(s->offsets[i], got.data(), got.size());
        if (rc != 0 || got != want) {
            pthread_mutex_lock(&s->lk);
            s->bad++;
            pthread_mutex_unlock(&s->lk);
        }
    }
    return nullptr;
}

} // namespace

TEST(RomFSThreads, ConcurrentHostReadsShareTheOpenFileCache)
{
    TmpDir d("romfs-threads");
    Shared s;
    // More files than the cache has slots.
    for (int i = 0; i < 100; i++) {
        std::string bytes(100 + (size_t)i * 7, (char)('A' + i % 26));
        s.files.push_back(bytes);
        ASSERT_TRUE(put_file(d / ("f" + std::to_string(1000 + i)), bytes));
    }
    fs_reset();
    ASSERT_EQ(fs_tree_init_directory(&fsp.tree, d.path.c_str()), FS_TREE_OK);
    pm_lock(&fsp.tree.lock);
    add_dir("", 0, 0);
    scan(fsp.tree.root, 0, &fsp.tree);
    romfs_tables();
    pm_unlock(&fsp.tree.lock);
    ASSERT_EQ(fsp.nrfiles, 100);
    for (int i = 0; i < fsp.nrfiles; i++) {
        ASSERT_EQ(fsp.rfiles[i].node->map, nullptr); // read through the host
        s.offsets.push_back(fsp.rfiles[i].off);
    }
    pthread_t t[6];
    for (auto &th : t)
        ASSERT_EQ(pthread_create(&th, nullptr, reader, &s), 0);
    for (auto &th : t)
        pthread_join(th, nullptr);
    EXPECT_EQ(s.bad, 0);
    fs_reset();
}
