// The shared-font service over a real game folder: where each of the six fonts lands in the
// block with the game's own files (plain TrueType or the scrambled container) and without,
// what goes wrong with damaged or oversized files, and the service's commands.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "nx/hle/filesystem/fs_fixture.h"
#include "nx/hle/services/font.h"
#include "nx/hle/services/svc_call.h"
#include "nx/hle/services/truetype.h"

namespace {

using namespace svccall;

// Rounds v up to a multiple of a, which needn't be a power of two: up(1001, 4) is 1004, and a
// multiple stays as it is.
uint64_t up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// Where an entry whose data starts at off with len file bytes lets the next data start.
uint64_t after(uint64_t off, uint64_t len)
{
    // The added 8 bytes are the next entry's header, so data keeps starting 8 past a multiple of
    // 16. For 1001 bytes at offset 8: 8 + 1004 = 1012, rounded up to 1024, and the next data is at
    // 1032.
    return up(off + up(len, 4), 16) + 8;
}

std::string bytes(const uint8_t *p, size_t n)
{
    // Built with an explicit length, so zero bytes inside a font are kept and compared too.
    return std::string((const char *)p, n);
}

// Made-up font bytes, distinct per seed.
std::string blob(size_t n, uint8_t seed)
{
    std::string s(n, 0);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each further block, so data copied
    // from the wrong block doesn't compare equal.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + i * 7 + (i >> 8));
    return s;
}

// The console's container around plain bytes (whole words) with the given key.
std::string bfttf(const std::string &plain, uint32_t key, uint32_t declared)
{
    std::string f(8 + plain.size(), 0);
    auto put = [&](size_t at, uint32_t v) { memcpy(&f[at], &v, 4); };
    // The first word is a known constant XORed with the key, which lets a reader recover the key
    // from the file itself.
    put(0, FONT_KEY_WORD ^ key);
    // The declared length is passed apart from the data, so a case can declare less than the file
    // holds, or far more.
    put(4, __builtin_bswap32(declared) ^ key);
    // Copies four bytes per step, so the length of plain must be a multiple of 4. Each word is
    // byte-swapped first and XORed with the key afterwards.
    for (size_t i = 0; i < plain.size(); i += 4) {
        uint32_t w;
        memcpy(&w, &plain[i], 4);
        put(8 + i, __builtin_bswap32(w) ^ key);
    }
    return f;
}

// The service's state, pl, is global, so it is reset before and after each test; otherwise a block
// built from one test's folder would still be there in the next.
class Fonts : public ::testing::Test {
  protected:
    void SetUp() override
    {
        map_guest();
        g_opt_auto_stub_ipc = 1;
        pl_reset();
    }
    void TearDown() override { pl_reset(); }
    // Indexes the game folder and builds the block through the first request.
    void start()
    {
        g.put("exefs/main", "code");
        g.start();
        // The session is needed just to trigger the build. The block and its tables stay in pl
        // after the session is released, which is where the tests read them.
        KSession *s = open(new_pl());
        EXPECT_EQ(call(s, req(0, {0, 0, 0, 0})).rc, 0u);
        kobj_unref(&s->o);
    }
    // Valid only after start(), since the shared memory is reached through pl.
    const uint8_t *block() { return kshmem_ptr(pl.font_shm); }
    // The entry header in front of a font's data.
    void expect_entry(int type, uint64_t file_len)
    {
        SCOPED_TRACE(g_font_names[type]);
        uint32_t magic, size_word;
        // An absent font has offset 0, and stepping back 8 bytes from there would leave the block.
        ASSERT_GE(pl.font_off[type], 8u);
        memcpy(&magic, block() + pl.font_off[type] - 8, 4);
        memcpy(&size_word, block() + pl.font_off[type] - 4, 4);
        EXPECT_EQ(magic, FONT_ENTRY_MAGIC);
        // The header stores the file's length rounded up to whole words, XORed with a constant and
        // then byte-swapped. For a container, file_len includes its own 8 bytes, so it differs
        // from the font's size.
        EXPECT_EQ(size_word, __builtin_bswap32((uint32_t)up(file_len, 4) ^ FONT_SIZE_WORD));
        EXPECT_EQ(pl.font_off[type] % 16, 8u);
    }

    GameDir g;
};

TEST_F(Fonts, BuiltInFontsAreTrueType)
{
    EXPECT_TRUE(is_truetype(kiv_font_standard, kiv_font_standard_size));
    EXPECT_TRUE(is_truetype(kiv_font_extended, kiv_font_extended_size));
}

TEST_F(Fonts, WithoutAFontsFolderTheBuiltInFontsServe)
{
    start();
    const uint64_t std_len = kiv_font_standard_size, ext_len = kiv_font_extended_size;
    // The first five types share a single copy of the standard font at offset 8, right after the
    // block's first header. Type 5 has data of its own behind it.
    for (int t = 0; t < 5; t++) {
        EXPECT_EQ(pl.font_off[t], 8u) << t;
        EXPECT_EQ(pl.font_size[t], std_len) << t;
    }
    expect_entry(0, std_len);
    EXPECT_EQ(pl.font_off[5], after(8, std_len));
    EXPECT_EQ(pl.font_size[5], ext_len);
    expect_entry(5, ext_len);
    EXPECT_EQ(bytes(block() + 8, std_len), bytes(kiv_font_standard, std_len));
    EXPECT_EQ(bytes(block() + pl.font_off[5], ext_len), bytes(kiv_font_extended, ext_len));
    EXPECT_TRUE(is_truetype(block() + pl.font_off[5], pl.font_size[5]));
}

TEST_F(Fonts, TheGamesOwnFiles)
{
    const uint64_t S = kiv_font_standard_size;
    // 1001 is no multiple of 4 or 16, so the case exercises both roundings in after().
    const std::string korean = blob(1001, 3), plain = blob(4000, 9);
    // The offsets follow from two rules: a type with a file of its own gets its own entry, and the
    // standard types without one share a single built-in copy, placed when the first of them needs
    // it.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; // under fonts/
        // Data offset and size of each type; a size of ~0 means the built-in standard size.
        uint64_t off[6], size[6];
        std::string data0; // the data of type 0 when it is not the built-in
        // Space is reserved by the file's length, not the font's: a container of 4000 data bytes
        // takes 4008, so the next data starts at up(8 + 4008, 16) + 8 = 4024 even when it declares
        // 3999.
        uint64_t len0;     // and the length of the file it came from
        const char *log;
    } cases[] = {
        {"a TrueType file for the Korean font only",
         {{"FontKorean.ttf", korean}},
         {8, 8, 8, 8, after(8, S), after(after(8, S), 1001)},
         {~0ull, ~0ull, ~0ull, ~0ull, 1001, kiv_font_extended_size},
         "",
         0,
         "pl: FontKorean <- fonts/FontKorean.ttf\n"},
        {"the container for the standard font",
         {{"FontStandard.bfttf", bfttf(plain, 0x49621806, 3999)}},
         {8, after(8, 4008), after(8, 4008), after(8, 4008), after(8, 4008),
          after(after(8, 4008), S)},
         {3999, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         plain.substr(0, 3999),
         4008,
         "pl: FontStandard <- fonts/FontStandard.bfttf\n"},
        {"a container that declares more than it holds",
         {{"FontStandard.bfttf", bfttf(plain, 0x12345678, 0x7FFFFFFF)}},
         {8, after(8, 4008), after(8, 4008), after(8, 4008), after(8, 4008),
          after(after(8, 4008), S)},
         {4000, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         plain,
         4008,
         ""},
        {"a container of 8 bytes is an empty font",
         {{"FontStandard.bfttf", bfttf("", 0x49621806, 0)}},
         {8, 24, 24, 24, 24, after(24, S)},
         {0, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         "",
         8,
         ""},
        {"a container under 8 bytes leaves its type absent",
         {{"FontStandard.bfttf", "12345"}},
         {0, 8, 8, 8, 8, after(8, S)},
         {0, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         "",
         0,
         "pl: fonts/FontStandard.bfttf is not a BFTTF font\n"},
        {"an empty container gives way to the TrueType file",
         {{"FontStandard.bfttf", ""}, {"FontStandard.ttf", korean}},
         {8, after(8, 1001), after(8, 1001), after(8, 1001), after(8, 1001),
          after(after(8, 1001), S)},
         {1001, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         korean,
         1001,
         "pl: FontStandard <- fonts/FontStandard.ttf\n"},
        {"the container wins over the TrueType file",
         {{"FontStandard.bfttf", bfttf(plain, 7, 4000)}, {"FontStandard.ttf", korean}},
         {8, after(8, 4008), after(8, 4008), after(8, 4008), after(8, 4008),
          after(after(8, 4008), S)},
         {4000, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         plain,
         4008,
         ""},
        {"a font larger than the block does not fit",
         {{"FontStandard.ttf", std::string(PL_FONT_SHM_SIZE, 'x')}},
         {0, 8, 8, 8, 8, after(8, S)},
         {0, ~0ull, ~0ull, ~0ull, ~0ull, kiv_font_extended_size},
         "",
         0,
         "pl: font FontStandard does not fit\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the old block and the previous case's font files must
        // both go before the next build.
        pl_reset();
        kiv_remove_tree(g.at("fonts").c_str());
        for (auto &[name, data] : c.files)
            g.put("fonts/" + name, data);
        // Must exist before start(), because the lines about the fonts are logged while the block
        // is built.
        LogCapture log;
        start();
        for (int t = 0; t < 6; t++) {
            SCOPED_TRACE(g_font_names[t]);
            EXPECT_EQ(pl.font_off[t], c.off[t]);
            EXPECT_EQ(pl.font_size[t], c.size[t] == ~0ull ? S : c.size[t]);
        }
        if (!c.data0.empty()) {
            EXPECT_EQ(bytes(block() + pl.font_off[0], pl.font_size[0]), c.data0);
        }
        // Holds just in the case where the Korean font has a file: elsewhere type 4 has the
        // built-in's size.
        if (pl.font_off[4] != 8 && pl.font_size[4] == 1001) {
            EXPECT_EQ(bytes(block() + pl.font_off[4], 1001), korean);
        }
        // Every placed font has its entry header; the built-ins are intact wherever they went.
        for (int t = 0; t < 6; t++) {
            // Offset 0 marks an absent font, which has no header to check. An empty font is
            // different: its size is 0, but it has an offset and an entry.
            if (!pl.font_off[t])
                continue;
            // The built-in standard font is recognised by its size, so no test file that gets
            // placed may be exactly S bytes long.
            bool builtin = t == 5 || pl.font_size[t] == S;
            if (builtin || (t == 4 && pl.font_size[4] == 1001) || (t == 0 && c.len0))
                expect_entry(t, builtin ? pl.font_size[t] : t == 4 ? 1001 : c.len0);
            if (builtin) {
                const uint8_t *want = t == 5 ? kiv_font_extended : kiv_font_standard;
                EXPECT_EQ(bytes(block() + pl.font_off[t], pl.font_size[t]),
                          bytes(want, pl.font_size[t]))
                    << t;
            }
        }
        if (*c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        }
    }
}

TEST_F(Fonts, Commands)
{
    start();
    KSession *s = open(new_pl());
    auto type = [](uint32_t t) {
        std::vector<uint8_t> v(4);
        memcpy(v.data(), &t, 4);
        return v;
    };
    EXPECT_EQ(call(s, req(1, type(3))).u32(), 1u);
    EXPECT_EQ(call(s, req(2, type(5))).u32(), pl.font_size[5]);
    EXPECT_EQ(call(s, req(3, type(5))).u32(), pl.font_off[5]);
    // A type beyond the six is the standard font.
    EXPECT_EQ(call(s, req(2, type(9))).u32(), pl.font_size[0]);
    EXPECT_EQ(call(s, req(3, type(6))).u32(), pl.font_off[0]);
    // Without the four bytes of the type the command is refused.
    EXPECT_EQ(call(s, req(2)).rc, 0x3480Bu);

    // Every handle names the one block.
    for (int i = 0; i < 2; i++) {
        // Each call hands out a handle, closed again below; both must lead to the same object as
        // pl.font_shm.
        Answer a = call(s, req(4));
        ASSERT_EQ(a.copy.size(), 1u);
        EXPECT_EQ((KShmem *)h_get_type(a.copy[0], KO_SHMEM), pl.font_shm);
        EXPECT_EQ(pl.font_shm->size, PL_FONT_SHM_SIZE);
        h_close(a.copy[0]);
    }

    // The lists in priority order, each as far as whole entries fit.
    for (uint32_t cmd : {5u, 6u}) {
        struct Case {
            const char *name;
            // Bytes for the three lists: types, offsets and sizes. Entries are 4 bytes, so 10
            // bytes hold two, 3 hold none, and 30 or 64 are capped at the six fonts.
            uint64_t size[3];
            bool null_second;
        } cases[] = {{"10-byte buffers", {10, 10, 10}, false},
                     {"full buffers", {24, 24, 24}, false},
                     {"a buffer at address 0", {24, 0, 24}, true},
                     {"larger buffers", {64, 3, 30}, false}};
        for (auto &c : cases) {
            SCOPED_TRACE(std::to_string(cmd) + ": " + c.name);
            // Refilled for each case, so entries from an earlier, larger answer can't pass for new
            // ones, and the byte after the last entry can be checked.
            fill_guest(BUF, 0xAA, 0x3000);
            Req r = req(cmd, std::vector<uint8_t>(8));
            r.b = {{BUF_A, c.size[0]}, {c.null_second ? 0 : BUF_B, c.size[1]}, {BUF_C, c.size[2]}};
            Answer a = call(s, r);
            ASSERT_EQ(a.rc, 0u);
            EXPECT_EQ(a.args[0], 1);
            // The count answered is six even when the buffers hold fewer entries.
            EXPECT_EQ(a.u32(4), 6u);
            const uint32_t *want[3] = {nullptr, pl.font_off, pl.font_size};
            for (int b = 0; b < 3; b++) {
                uint64_t at = b == 0 ? BUF_A : b == 1 ? BUF_B : BUF_C;
                uint64_t n = std::min<uint64_t>(c.size[b] / 4, 6);
                if (b == 1 && c.null_second)
                    n = 0;
                for (uint64_t i = 0; i < n; i++) {
                    uint32_t v;
                    memcpy(&v, g_mem + at + 4 * i, 4);
                    // The first list holds the types themselves, 0 to 5 in order, so the other two
                    // can be compared index by index with the service's tables.
                    EXPECT_EQ(v, b == 0 ? (uint32_t)i : want[b][i]) << b << "/" << i;
                }
                // The byte after the last whole entry is untouched: in a 10-byte buffer that is
                // byte 8, so the two spare bytes don't receive part of an entry.
                EXPECT_EQ(g_mem[at + 4 * n], 0xAA) << b;
            }
        }
    }
    EXPECT_EQ(call(s, req(5, std::vector<uint8_t>(8))).rc, 0x3480Bu); // no buffers
    EXPECT_EQ(call(s, req(7)).rc, 0u);
    kobj_unref(&s->o);
}

} // namespace
