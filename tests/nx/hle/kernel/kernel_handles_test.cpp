// The handle table and kernel objects: handle encoding and generations, pseudo-handles,
// type checks, references and destruction, and the events services hand out.
#include <gtest/gtest.h>

#include <unistd.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"

namespace {

int g_destroyed;

struct Obj {
    KObj o;
};

Obj *new_obj(int type)
{
    Obj *p = new Obj();
    p->o.type = type;
    p->o.name = "test";
    p->o.destroy = [](KObj *o) {
        g_destroyed++;
        delete (Obj *)o;
    };
    return p;
}

// Needs a table nothing has used: it runs in a fresh copy of this program (the
// "threadsafe" death-test style starts the program again for this test alone), so test
// order and shuffling do not matter.
TEST(HandlesDeathTest, FirstHandleOfAFreshTableIsSlotOneGenerationOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Obj *a = new_obj(KO_EVENT);
            uint32_t h = h_new(&a->o);
            _exit(h == 0x8001u && h_close(h) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Handles, CloseAndReuseNeverResolveStaleValues)
{
    g_destroyed = 0;
    Obj *a = new_obj(KO_EVENT);
    uint32_t h = h_new(&a->o);
    EXPECT_EQ(h_get(h), &a->o);
    EXPECT_EQ(a->o.refs.load(), 1);
    EXPECT_EQ(h_close(h), 0u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(h_close(h), KRC_BAD_HANDLE);
    EXPECT_EQ(h_get(h), nullptr);

    // Fill the slots until the old one is used again: its new value differs.
    std::vector<uint32_t> hs;
    Obj *b = new_obj(KO_EVENT);
    kobj_ref(&b->o); // kept by the test
    uint32_t again = 0;
    for (int i = 0; i < H_SLOTS && !again; i++) {
        uint32_t n = h_new(&b->o);
        hs.push_back(n);
        if ((n & 0x7FFF) == (h & 0x7FFF))
            again = n;
    }
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, h);
    EXPECT_EQ(again >> 15, ((h >> 15) + 1) & 0x7FFF);
    EXPECT_EQ(h_get(h), nullptr);
    EXPECT_EQ(h_get(again), &b->o);
    for (uint32_t n : hs)
        EXPECT_EQ(h_close(n), 0u);
    EXPECT_EQ(b->o.refs.load(), 1);
    kobj_unref(&b->o);
    EXPECT_EQ(g_destroyed, 2);
}

TEST(Handles, InvalidValuesResolveToNothing)
{
    Obj *a = new_obj(KO_EVENT);
    uint32_t h = h_new(&a->o);
    const uint32_t bad[] = {
        0, 0x8000, h & 0x7FFF, h + (1u << 15), h | 1u << 30, 0x7FFF | 1u << 15, 0xFFFF8002};
    for (uint32_t b : bad) {
        EXPECT_EQ(h_get(b), nullptr) << std::hex << b;
        EXPECT_EQ(h_get_ref(b, 0), nullptr) << std::hex << b;
        EXPECT_EQ(h_close(b), KRC_BAD_HANDLE) << std::hex << b;
    }
    EXPECT_EQ(h_close(h), 0u);
}

TEST(Handles, TypesAndReferences)
{
    g_destroyed = 0;
    Obj *a = new_obj(KO_SESSION);
    uint32_t h = h_new(&a->o);
    EXPECT_EQ(h_get_type(h, KO_SESSION), &a->o);
    EXPECT_EQ(h_get_type(h, KO_EVENT), nullptr);
    EXPECT_EQ(h_get_ref(h, KO_EVENT), nullptr);
    EXPECT_EQ(a->o.refs.load(), 1);
    KObj *r = h_get_ref(h, KO_SESSION);
    ASSERT_EQ(r, &a->o);
    EXPECT_EQ(a->o.refs.load(), 2);
    // Closing the handle while a reference is held keeps the object alive.
    EXPECT_EQ(h_close(h), 0u);
    EXPECT_EQ(g_destroyed, 0);
    kobj_unref(r);
    EXPECT_EQ(g_destroyed, 1);
    kobj_ref(nullptr);
    kobj_unref(nullptr);
}

TEST(Handles, PseudoHandlesNameTheProcessAndTheCallingThread)
{
    EXPECT_EQ(h_get_type(H_CUR_PROCESS, KO_PROCESS), &g_process);
    EXPECT_EQ(h_get_ref(H_CUR_PROCESS, KO_THREAD), nullptr);
    KObj *p = h_get_ref(H_CUR_PROCESS, 0);
    EXPECT_EQ(p, &g_process);
    kobj_unref(p);
    EXPECT_EQ(g_process.refs.load(), 1);
    EXPECT_EQ(h_close(H_CUR_PROCESS), KRC_BAD_HANDLE);
    EXPECT_EQ(h_close(H_CUR_THREAD), KRC_BAD_HANDLE);
    // On a host thread that is no guest thread, the thread pseudo-handle names nothing.
    EXPECT_EQ(h_get_type(H_CUR_THREAD, KO_THREAD), nullptr);
}

TEST(Handles, TheTableRefusesThe4096th)
{
    EXPECT_DEATH(
        {
            Obj *a = new_obj(KO_EVENT);
            for (int i = 0; i < H_SLOTS; i++)
                h_new(&a->o);
        },
        "no free handles");
    // 4,095 handles fit.
    Obj *a = new_obj(KO_EVENT);
    kobj_ref(&a->o);
    std::vector<uint32_t> hs;
    for (int i = 0; i < H_SLOTS - 1; i++)
        hs.push_back(h_new(&a->o));
    EXPECT_EQ(a->o.refs.load(), H_SLOTS);
    for (uint32_t h : hs)
        EXPECT_EQ(h_close(h), 0u);
    kobj_unref(&a->o);
}

TEST(Events, ServiceEventsLiveAsLongAsTheirOwners)
{
    uint32_t h = 0;
    EXPECT_EQ(new_event(&h, "one", 1), 0u);
    KEvent *e = (KEvent *)h_get_type(h, KO_EVENT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->o.is_signaled(&e->o), 1);
    EXPECT_EQ(e->o.refs.load(), 1); // the handle owns the only reference
    kevent_clear(e);
    EXPECT_EQ(e->o.is_signaled(&e->o), 0);
    EXPECT_EQ(h_close(h), 0u); // frees it

    KEvent *o = owned_event("kept");
    uint32_t g = ev_handle(o);
    EXPECT_EQ(h_get_type(g, KO_EVENT), &o->o);
    EXPECT_EQ(h_close(g), 0u);
    EXPECT_EQ(o->o.refs.load(), 1); // the service's own reference survives
    kevent_signal(o);
    EXPECT_EQ(o->signaled, 1);
    kobj_unref(&o->o);
}

TEST(SharedMemory, PointsAtTheHostBufferUntilMapped)
{
    mem_init();
    KShmem *s = kshmem_new(0x1001, "shm");
    EXPECT_EQ(s->o.type, KO_SHMEM);
    EXPECT_EQ(s->size, 0x2000u);
    EXPECT_EQ(kshmem_ptr(s), s->host);
    EXPECT_EQ(s->host[0x1FFF], 0);
    s->gaddr = 0x20000000;
    EXPECT_EQ(kshmem_ptr(s), g_mem + 0x20000000);
    s->gaddr = 0;
    kobj_ref(&s->o);
    kobj_unref(&s->o);
}

} // namespace
