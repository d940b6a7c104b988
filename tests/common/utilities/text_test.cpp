// Allocation and text helpers, the font's code page and the build facts.
#include <gtest/gtest.h>

#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/take.h"
#include "common/utilities/alloc.h"
#include "common/utilities/build_info.h"
#include "common/utilities/cp437.h"

// These tests check the small helpers against fixed values, and the upper half of the code page
// also against the C library's own converter. Helpers that return allocated text are mostly read
// through take(), which hands back a string to compare. Expected failures show as a null pointer
// in the conversions, as empty text in the formatter, as '?' for a glyph, and as the end of the
// process when memory runs out.
TEST(Alloc, BlocksAndFormattedText)
{
    void *p = kiv_alloc(0);
    EXPECT_NE(p, nullptr) << "size 0 still gives a block";
    // The C library's realloc may free the block and return null for size 0; the wrapper must
    // still return a block, which replaces the old pointer.
    p = kiv_realloc(p, 0);
    EXPECT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(take(kiv_strdup("copy")), "copy");
    EXPECT_EQ(take(kiv_format("%s-%04d", "n", 42)), "n-0042");
    std::string big(10000, 'q');
    EXPECT_EQ(take(kiv_format("%s!", big.c_str())), big + "!")
        << "exactly the needed size, however long";
    // A lone surrogate has no multibyte form, so the C library's formatter reports an error
    // instead of a length.
    EXPECT_EQ(take(kiv_format("%ls", L"\xDC00")), "") << "an encoding error gives empty text";
}

TEST(AllocDeath, OutOfMemoryEndsWithStatusOne)
{
    EXPECT_EXIT(kiv_alloc(SIZE_MAX / 2), testing::ExitedWithCode(1), "TROQRecomp: out of memory");
}

TEST(Text, Utf8AndWideConversions)
{
    struct Case {
        const char *name;
        const char *utf8;
        std::wstring wide; // empty with ok false: invalid
        bool ok;
    } cases[] = {
        {"ASCII", "abc", L"abc", true},
        {"two bytes", "\xc3\xa9", L"\u00e9", true},
        {"three bytes", "\xe2\x82\xac", L"\u20ac", true},
        {"four bytes", "\xf0\x9f\x8e\xae", L"\U0001F3AE", true},
        {"empty", "", L"", true},
        {"overlong slash", "\xc0\xaf", L"", false},
        {"overlong three-byte", "\xe0\x80\x80", L"", false},
        {"surrogate", "\xed\xa0\x80", L"", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", L"", false},
        {"lone continuation byte", "a\x80", L"", false},
        {"cut sequence", "a\xe2\x82", L"", false},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", L"", false},
    };
    for (const Case &c : cases) {
        wchar_t *w = wide(c.utf8);
        if (!c.ok) {
            EXPECT_EQ(w, nullptr) << c.name;
            EXPECT_EQ(kiv_host_wpath(c.utf8), nullptr) << c.name;
            // w is null here unless the check above has failed, and freeing null does nothing.
            free(w);
            continue;
        }
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(std::wstring(w), c.wide) << c.name;
        EXPECT_EQ(take(utf8(w)), c.utf8) << c.name << ": round trip";
        free(w);
    }
    // wchar_t has 32 bits on Linux, so one element can hold a surrogate or a value above U+10FFFF,
    // and neither may be encoded.
    const wchar_t bad_surrogate[] = {L'a', (wchar_t)0xD800, 0};
    const wchar_t too_big[] = {(wchar_t)0x110000, 0};
    EXPECT_EQ(utf8(bad_surrogate), nullptr);
    EXPECT_EQ(utf8(too_big), nullptr);
}

TEST(Glyphs, CodePage437AgreesWithTheSystemsTable)
{
    // The upper half against the C library's own CP437 converter.
    iconv_t cv = iconv_open("UTF-32LE", "CP437");
    ASSERT_NE(cv, (iconv_t)-1);
    // The converter reads bytes below 0x20 as control codes, so the pictures at those positions
    // are checked by the table further down.
    for (int b = 0x80; b < 0x100; b++) {
        char in = (char)b;
        // Naming the byte order keeps iconv from writing a byte order mark, which would use up the
        // four bytes of room.
        uint32_t cp = 0;
        char *ip = &in, *op = (char *)&cp;
        size_t il = 1, ol = 4;
        ASSERT_NE(iconv(cv, &ip, &il, &op, &ol), (size_t)-1) << b;
        EXPECT_EQ(gui_glyph(cp), b) << "U+" << std::hex << cp;
    }
    iconv_close(cv);

    struct Case {
        const char *name;
        uint32_t cp;
        int want;
    } cases[] = {
        {"ASCII is itself", 'A', 'A'},
        {"control codes are themselves", 0x07, 0x07},
        {"DEL is itself", 0x7F, 0x7F},
        {"white smiley", 0x263A, 0x01},
        {"black down triangle", 0x25BC, 0x1F},
        {"house", 0x2302, 0x7F},
        {"not in the code page", 0x4E00, '?'},
        {"beyond Unicode", 0x110000, '?'},
        {"Latin-1 without a glyph", 0x00C0, '?'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gui_glyph(c.cp), c.want) << c.name;
}

TEST(BuildInfo, NamesProgramCommitCompilerAndPlatform)
{
    std::string info = take(kiv_build_info());
    std::string commit = take(kiv_build_commit());
    EXPECT_FALSE(commit.empty());
    EXPECT_EQ(info.rfind("TROQRecomp ", 0), 0u) << info;
    EXPECT_NE(info.find(" " + commit + " ("), std::string::npos) << info;
    // The expected ending is 15 characters long; substr would throw if the whole text were
    // shorter.
    EXPECT_EQ(info.substr(info.size() - 15), ", Linux x86-64)") << info;
    EXPECT_EQ(info.find('\n'), std::string::npos) << "one line";
    EXPECT_GE(kiv_cpu_count(), 1);
    double a = kiv_seconds(), b = kiv_seconds();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0.0);
}
