// The piecewise guest-buffer helpers: what a fill or a drain delivers when the host side
// stops early or fails, and when the guest range ends in unmapped memory part of the way.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nx/hle/services/guest_buf.h"
#include "nx/memory/memory.h"

namespace {

// Mapped: [X, X + 0x20000), two pieces; unmapped after it.
constexpr uint64_t X = 0x30000000, MAPPED = 2 * GUEST_PIECE;

struct Row {
    const char *name;
    uint64_t at, n;    // the guest range, relative to X
    int64_t host_stop; // the host side takes this many bytes, then stops (-1: never)
    bool host_fails;   // ... and fails there instead of stopping
    int64_t want;      // the answer
    bool gone;
};

const Row kRows[] = {
    {"all mapped", 0x100, 0x18000, -1, false, 0x18000, false},
    {"empty", 0, 0, -1, false, 0, false},
    {"runs into the hole after one piece", GUEST_PIECE, MAPPED, -1, false, GUEST_PIECE, true},
    {"starts in the hole", MAPPED, 0x100, -1, false, GUEST_GONE, true},
    {"host side stops inside the second piece", 0, MAPPED, GUEST_PIECE + 5, false, GUEST_PIECE + 5,
     false},
    {"host side fails at once", 0, MAPPED, 0, true, GUEST_HOST_FAILED, false},
    {"host side fails in the second piece", 0, MAPPED, GUEST_PIECE, true, GUEST_PIECE, false},
};

uint8_t pattern(uint64_t i)
{
    return (uint8_t)(i * 7 + (i >> 9) + 1);
}

class GuestBuf : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(X, MAPPED, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override { ASSERT_TRUE(guest_zero(X, MAPPED)); }
};

// The host side of a row over offsets [at, at + len): how many bytes it takes, or -1.
int64_t host_part(const Row &r, uint64_t at, uint64_t len)
{
    if (r.host_stop < 0 || at + len <= (uint64_t)r.host_stop)
        return (int64_t)len;
    if (r.host_fails)
        return -1;
    return r.host_stop > (int64_t)at ? r.host_stop - (int64_t)at : 0;
}

TEST_F(GuestBuf, FillDeliversWhatTheHostProducedUpToTheHole)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(guest_zero(X, MAPPED));
        bool gone = !r.gone;
        int64_t got = guest_fill(
            X + r.at, r.n,
            [&](uint8_t *piece, uint64_t at, uint64_t len) -> int64_t {
                int64_t k = host_part(r, at, len);
                for (int64_t i = 0; i < k; i++)
                    piece[i] = pattern(at + (uint64_t)i);
                return k;
            },
            &gone);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(gone, r.gone);
        std::vector<uint8_t> mem(MAPPED);
        ASSERT_TRUE(guest_read(X, mem.data(), MAPPED));
        uint64_t delivered = got > 0 ? (uint64_t)got : 0;
        for (uint64_t i = 0; i < MAPPED; i++) {
            bool in = i >= r.at && i - r.at < delivered;
            ASSERT_EQ(mem[i], in ? pattern(i - r.at) : 0) << "at " << i;
        }
    }
}

TEST_F(GuestBuf, DrainHandsOverWhatIsMappedUntilTheHostStops)
{
    std::vector<uint8_t> src(MAPPED);
    for (uint64_t i = 0; i < MAPPED; i++)
        src[i] = pattern(i);
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(guest_write(X, src.data(), MAPPED));
        std::vector<uint8_t> got_bytes;
        bool gone = !r.gone;
        int64_t got = guest_drain(
            X + r.at, r.n,
            [&](const uint8_t *piece, uint64_t at, uint64_t len) -> int64_t {
                int64_t k = host_part(r, at, len);
                if (k > 0)
                    got_bytes.insert(got_bytes.end(), piece, piece + k);
                return k;
            },
            &gone);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(gone, r.gone);
        uint64_t delivered = got > 0 ? (uint64_t)got : 0;
        ASSERT_EQ(got_bytes.size(), delivered);
        for (uint64_t i = 0; i < delivered; i++)
            ASSERT_EQ(got_bytes[i], src[r.at + i]) << "at " << i;
    }
}

} // namespace
