// Command-list words turned into method calls: every header mode with its edge values (the
// largest counts, count 0 in each mode), no-op and odd words, batches that run on into the
// next GPFIFO entry, a walk stopped by a call and resumed, and the odd-header log line with
// only the words that exist around the header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/pushbuf.h"

namespace {

struct Call {
    uint32_t sub, method, value;
    int last;
    // The comparison includes last, so matching a list of calls also checks which word was
    // reported as the end of its batch.
    bool operator==(const Call &o) const
    {
        return sub == o.sub && method == o.method && value == o.value && last == o.last;
    }
};

// Lets gtest print the calls when two lists differ. Method and value come out in hex, and the
// stream goes back to decimal before last.
std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << "{" << c.sub << ", " << std::hex << c.method << ", " << c.value << std::dec << ", "
              << c.last << "}";
}

struct Recorder {
    std::vector<Call> calls;
    size_t stop_after = SIZE_MAX; // answer "parked" after this many calls
};

int record(void *ctx, uint32_t sub, uint32_t method, uint32_t value, int last)
{
    Recorder *r = (Recorder *)ctx;
    r->calls.push_back({sub, method, value, last});
    // This tests for equality, so only one call parks: with stop_after 2 the second call returns 1
    // and the third returns 0 again.
    return r->calls.size() == r->stop_after;
}

// Headers from their fields, as the format defines them.
uint32_t hdr(uint32_t mode, uint32_t count, uint32_t sub, uint32_t method)
{
    // Nothing is masked, so a count above 0x1FFF would spill into the mode bits. For example,
    // hdr(4, 0x1ABC, 5, 0x60) gives 0x9ABCA060.
    return mode << 29 | count << 16 | sub << 13 | method;
}

// Walks one whole list from an empty batch. The index check makes sure that words giving no call,
// such as no-ops at the end, are consumed too.
std::vector<Call> walk(const std::vector<uint32_t> &w)
{
    Recorder r;
    PbBatch b = {};
    uint32_t i = 0;
    pb_walk_words(&b, w.data(), (uint32_t)w.size(), &i, record, &r, 1, 1);
    EXPECT_EQ(i, w.size());
    return r.calls;
}

TEST(CommandList, HeadersBecomeTheirMethodCalls)
{
    std::vector<uint32_t> big(1 + 0x1FFF);
    big[0] = hdr(3, 0x1FFF, 2, 0x123);
    std::vector<Call> big_calls;
    for (uint32_t k = 0; k < 0x1FFF; k++) {
        // Each data word holds its own position, so a lost, repeated or reordered word shows up as
        // a wrong value. Only the word at 0x1FFE, the last of 0x1FFF, has last set.
        big[1 + k] = k;
        big_calls.push_back({2, 0x123, k, k == 0x1FFE});
    }
    // In the first case count 1 takes only 0xA, and 0xB is then read as a mode 0 header that gives
    // no call. With count 0, modes 1, 3 and 5 take no words, while mode 4 still makes one call
    // because its count field is the value itself.
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        std::vector<Call> calls;
    } cases[] = {
        {"0x20010000: one word, then the next is a header again (here an odd one)",
         {0x20010000 | 3 << 13 | 0x40, 0xA, 0xB, 0},
         {{3, 0x40, 0xA, 1}}},
        {"incrementing, two words",
         {hdr(1, 2, 3, 0x40), 0xA, 0xB},
         {{3, 0x40, 0xA, 0}, {3, 0x41, 0xB, 1}}},
        {"non-incrementing",
         {hdr(3, 3, 1, 0x50), 1, 2, 3},
         {{1, 0x50, 1, 0}, {1, 0x50, 2, 0}, {1, 0x50, 3, 1}}},
        {"immediate", {hdr(4, 0x1ABC, 5, 0x60)}, {{5, 0x60, 0x1ABC, 1}}},
        {"immediate, largest value", {hdr(4, 0x1FFF, 7, 0xFFF)}, {{7, 0xFFF, 0x1FFF, 1}}},
        {"increment once",
         {hdr(5, 3, 0, 0x70), 1, 2, 3},
         {{0, 0x70, 1, 0}, {0, 0x71, 2, 0}, {0, 0x71, 3, 1}}},
        {"increment once, one word", {hdr(5, 1, 0, 0x70), 9}, {{0, 0x70, 9, 1}}},
        {"count 0 in each mode: no words, and the immediate's value 0",
         {hdr(1, 0, 0, 0x80), hdr(3, 0, 0, 0x81), hdr(4, 0, 0, 0x82), hdr(5, 0, 0, 0x83),
          hdr(1, 1, 0, 0x84), 7},
         {{0, 0x82, 0, 1}, {0, 0x84, 7, 1}}},
        {"0x20020000: two words to method 0 and 1",
         {0x20020000, 5, 6},
         {{0, 0, 5, 0}, {0, 1, 6, 1}}},
        {"no-op words and odd headers are skipped",
         {0, 1, hdr(2, 1, 0, 0x40), 0, hdr(6, 1, 0, 0x40), hdr(7, 0x1FFF, 7, 0xFFF),
          hdr(4, 1, 0, 0x90)},
         {{0, 0x90, 1, 1}}},
        {"an incrementing batch past method 0xFFF wraps to 0",
         {hdr(1, 2, 0, 0xFFF), 1, 2},
         {{0, 0xFFF, 1, 0}, {0, 0, 2, 1}}},
        {"the largest count", big, big_calls},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.words), c.calls);
    }
}

TEST(CommandList, BatchesRunOnIntoTheNextEntry)
{
    // The header in e1 asks for three words but only one follows it. The other two must come from
    // e2, so b has to live across both walks.
    Recorder r;
    PbBatch b = {};
    std::vector<uint32_t> e1 = {hdr(1, 3, 1, 0x100), 1}, e2 = {2, 3, hdr(4, 5, 0, 0x200)};
    uint32_t i = 0;
    LogCapture log;
    EXPECT_EQ(pb_walk_words(&b, e1.data(), 2, &i, record, &r, 9, 0), 0);
    // The line names the method the batch began at, 100 in hex, although the next word goes to
    // 0x101.
    EXPECT_NE(log.text().find("gpu: method batch continues in the next GPFIFO entry (sub 1 method "
                              "100 mode 1, 1 of 3 words done)\n"),
              std::string::npos)
        << log.text();
    // The index counts within one entry and starts over for e2, while b keeps its state. Clearing
    // b here would make the words 2 and 3 be read as headers.
    i = 0;
    EXPECT_EQ(pb_walk_words(&b, e2.data(), 3, &i, record, &r, 9, 0), 0);
    EXPECT_EQ(r.calls,
              (std::vector<Call>{
                  {1, 0x100, 1, 0}, {1, 0x101, 2, 0}, {1, 0x102, 3, 1}, {0, 0x200, 5, 1}}));

    // A call that parks stops the walk after it; the walk resumes at the next word.
    Recorder s;
    s.stop_after = 2;
    b = {};
    i = 0;
    std::vector<uint32_t> w = {hdr(3, 3, 0, 0x10), 1, 2, 3, hdr(4, 1, 0, 0x11)};
    EXPECT_EQ(pb_walk_words(&b, w.data(), 5, &i, record, &s, 9, 1), 1);
    // The header and two data words are consumed, including the word whose call parked. Resuming
    // with the same i and b therefore does not repeat that call.
    EXPECT_EQ(i, 3u);
    s.stop_after = SIZE_MAX;
    EXPECT_EQ(pb_walk_words(&b, w.data(), 5, &i, record, &s, 9, 1), 0);
    EXPECT_EQ(s.calls, (std::vector<Call>{
                           {0, 0x10, 1, 0}, {0, 0x10, 2, 0}, {0, 0x10, 3, 1}, {0, 0x11, 1, 1}}));
}

TEST(CommandList, OddHeadersAreLoggedWithTheWordsThatExist)
{
    // The mode is the top three bits: 0xC0000002 >> 29 is 6. The middle case also fixes the
    // window's end: eight words follow the header, but only seven are printed.
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        const char *line;
    } cases[] = {
        {"at word 0 of 3",
         {0x40000001, 0, 0},
         "gpu: odd command header 40000001 (mode 2) at word 0 of 3 in channel 21; words around: "
         "*40000001 00000000 00000000\n"},
        {"in the middle",
         {0, 0, 0, 0, 0, 0xC0000002, 0, 0, 0, 0, 0, 0, 0, 0},
         "gpu: odd command header c0000002 (mode 6) at word 5 of 14 in channel 21; words around: "
         "00000000 00000000 00000000 00000000 *c0000002 00000000 00000000 00000000 00000000 "
         "00000000 00000000 00000000\n"},
        {"the last word",
         {0, 0, 0x00000003},
         "gpu: odd command header 00000003 (mode 0) at word 2 of 3 in channel 21; words around: "
         "00000000 00000000 *00000003\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Recorder r;
        PbBatch b = {};
        uint32_t i = 0;
        pb_walk_words(&b, c.words.data(), (uint32_t)c.words.size(), &i, record, &r, 21, 0);
        // An odd header must not reach the callback, even though a warning is logged for it.
        EXPECT_TRUE(r.calls.empty());
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
}

} // namespace
