// The font block is built by whichever request comes first: threads asking at once must
// all get the one block and the same answers. Rerun by the ThreadSanitizer pass.
#include <gtest/gtest.h>

#include <pthread.h>

#include <vector>

#include "nx/hle/filesystem/fs_fixture.h"
#include "nx/hle/services/font.h"
#include "nx/hle/services/svc_call.h"

namespace {

using namespace svccall;

struct Seen {
    KShmem *shm = nullptr;
    uint32_t off5 = 0, size0 = 0;
};

void *ask(void *arg)
{
    Seen *s = (Seen *)arg;
    KSession *pl_s = open(new_pl());
    s->size0 = call(pl_s, req(2, {0, 0, 0, 0})).u32();
    s->off5 = call(pl_s, req(3, {5, 0, 0, 0})).u32();
    Answer a = call(pl_s, req(4));
    if (a.copy.size() == 1) {
        s->shm = (KShmem *)h_get_type(a.copy[0], KO_SHMEM);
        h_close(a.copy[0]);
    }
    kobj_unref(&pl_s->o);
    return nullptr;
}

} // namespace

TEST(FontThreads, TheFirstRequestsBuildOneBlock)
{
    map_guest();
    GameDir g;
    g.put("exefs/main", "code");
    g.start();
    pl_reset();
    std::vector<Seen> seen(8);
    std::vector<pthread_t> th(seen.size());
    for (size_t i = 0; i < th.size(); i++)
        ASSERT_EQ(pthread_create(&th[i], nullptr, ask, &seen[i]), 0);
    for (pthread_t t : th)
        pthread_join(t, nullptr);
    ASSERT_TRUE(pl.font_shm);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.shm, pl.font_shm);
        EXPECT_EQ(s.size0, kiv_font_standard_size);
        EXPECT_EQ(s.off5, pl.font_off[5]);
        EXPECT_NE(s.off5, 0u);
    }
    pl_reset();
}
