// The fatal box's texts without SDL: wrapping, UTF-8 to glyphs (malformed bytes included),
// the hints, the log as a file: URL, the shared log (its last 4 MiB), and the box's layout:
// which paragraphs give up rows first on a small screen, where the link and the choices are.
#include "nx/runtime/platform/fatal_box.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/ui_quads.h"
#include "common/utilities/cp437.h"

namespace {

// Returns the rows that fatal_wrap stored, as strings that can be compared. count receives the
// number of rows the whole text needs, which can be larger than max.
std::vector<std::string> wrap(const char *text, int cols, int max = DIALOG_VISIBLE,
                              int *count = nullptr)
{
    // One table serves all calls and the next call overwrites it, so the rows are copied out
    // before returning.
    static DialogRows rows;
    int n = fatal_wrap(text, cols, rows, max);
    if (count)
        *count = n;
    std::vector<std::string> out;
    // Both bounds matter: when the text needs 6 rows and max is 2, rows[2] onwards would be
    // whatever an earlier call left there.
    for (int i = 0; i < n && i < max; i++)
        out.push_back(rows[i]);
    return out;
}

TEST(FatalBox, Wrapping)
{
    struct Row {
        const char *name, *text;
        // Width in characters, not bytes: three two-byte letters fill 3 columns. At 0 columns a
        // row still takes one character, otherwise the wrapping would never advance.
        int cols;
        std::vector<std::string> want;
    } rows[] = {
        {"at the last space", "the quick brown fox", 10, {"the quick", "brown fox"}},
        {"a word longer than the row is cut", "abcdefghijkl xy", 5, {"abcde", "fghij", "kl xy"}},
        {"spaces between rows are skipped", "ab    cd", 3, {"ab", "cd"}},
        {"a row that ends just before a space", "abc def", 3, {"abc", "def"}},
        {"UTF-8 counts one per character",
         "\xC3\xA9\xC3\xA9\xC3\xA9 x",
         3,
         {"\xC3\xA9\xC3\xA9\xC3\xA9", "x"}},
        {"malformed bytes are one character each", "\xFF\xFE\xC3", 2, {"\xFF\xFE", "\xC3"}},
        {"only spaces", "    ", 4, {}},
        {"no room at all still ends", "abc", 0, {"a", "b", "c"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(wrap(r.text, r.cols), r.want);
    }
    int count = 0;
    EXPECT_EQ(wrap("a b c d e f", 1, 2, &count), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(count, 6) << "rows beyond max are counted";
    // At 4,000 columns the first row would be 4,000 characters long, so what cuts it here is the
    // size of a stored row, not the width.
    std::string huge(5000, 'x');
    std::vector<std::string> one = wrap(huge.c_str(), 4000, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 1023u) << "a stored row holds at most 1,023 bytes";
}

// Each byte that is not part of a valid sequence becomes its own '?'. So E2 96 88 is one glyph
// (U+2588), while E2 96 with its last byte cut off gives two question marks. Overlong forms and
// surrogates are refused too: C0 AF does not turn into '/'.
TEST(FatalBox, Glyphs)
{
    struct Row {
        const char *name, *text;
        // The buffer size passed to fatal_cp437, with the terminating zero included; it must stay
        // within the 32 bytes of out.
        size_t size;
        std::string want;
    } rows[] = {
        {"ASCII", "Ok 1", 16, "Ok 1"},
        {"code page 437", "\xC3\xA9\xE2\x96\x88", 16,
         std::string{(char)gui_glyph(0xE9), (char)gui_glyph(0x2588)}},
        {"a stray continuation byte", "a\x80z", 16, "a?z"},
        {"a cut sequence at the end", "ab\xE2\x96", 16, "ab??"},
        {"an overlong encoding", "\xC0\xAF", 16, "??"},
        {"a surrogate", "\xED\xA0\x80", 16, "???"},
        {"cut to size - 1 glyphs", "abcdef", 4, "abc"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char out[32];
        // A nonzero fill, so that a missing terminator shows up as extra 'U' characters instead of
        // being hidden by a zero that was already there.
        memset(out, 0x55, sizeof out);
        fatal_cp437(r.text, out, r.size);
        EXPECT_EQ(std::string(out), r.want);
    }
}

TEST(FatalBox, Hints)
{
    EXPECT_NE(std::string(fatal_hint("vulkan: the GPU device was lost (-4)")).find("GPU stopped"),
              std::string::npos);
    EXPECT_NE(std::string(fatal_hint("Unsupported instruction 0x1234")).find("translate"),
              std::string::npos);
    EXPECT_NE(std::string(fatal_hint("needs Vulkan 1.3")).find("Vulkan 1.3"), std::string::npos);
    // Both spellings, at the start or further in, lead to the same hint.
    EXPECT_STREQ(fatal_hint("nvmap: out of memory"), fatal_hint("Out of memory in x"));
    // Without a matching hint the result is null, not an empty string, so a caller has to test for
    // it before using the text.
    EXPECT_EQ(fatal_hint("something else"), nullptr);
    EXPECT_EQ(fatal_hint(nullptr), nullptr);
}

// Only absolute paths become links: a drive followed by a separator, a \\host\share path, or a
// leading slash. "C:x.log" is refused because it depends on the drive's current folder. Escaping
// works byte by byte, so a two-byte letter becomes %C3%A9.
TEST(FatalBox, LogLinks)
{
    struct Row {
        const char *path;
        int ok;
        const char *want;
    } rows[] = {
        {"C:\\a b\\x.log", 1, "file:///C:/a%20b/x.log"},
        {"\\\\host\\share\\x.log", 1, "file://host/share/x.log"},
        {"/home/u/TROQ \xC3\xA9.log", 1, "file:///home/u/TROQ%20%C3%A9.log"},
        {"/a/b~c-d_e.f", 1, "file:///a/b~c-d_e.f"},
        {"/x/100%:?#", 1, "file:///x/100%25%3A%3F%23"},
        {"state/TROQ.log", 0, ""},
        {"\\single", 0, ""},
        {"C:x.log", 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        // Starts with text so that the refused paths prove the buffer is emptied on failure.
        char out[256] = "junk";
        EXPECT_EQ(fatal_log_url(r.path, out, sizeof out), r.ok);
        EXPECT_STREQ(out, r.want);
    }
    char small[23] = "junk"; // "file:///C:/a%20b/x.log" needs 23 bytes with its zero
    EXPECT_EQ(fatal_log_url("C:\\a b\\x.log", small, sizeof small), 1);
    // One more letter needs 24 bytes. The call fails and leaves an empty string, never a shortened
    // link that would point to another file.
    EXPECT_EQ(fatal_log_url("C:\\a b\\xy.log", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST(FatalBox, SharedLog)
{
    TmpDir dir("fatal-share");
    char saved[1300];

    // A log over 4 MiB is shared by its last 4 MiB.
    std::string big(4194304 + 100, 'a');
    // Marks exactly the 100 bytes that lie before the last 4 MiB. Both replacements keep the
    // length, so the file stays 100 bytes over the limit.
    big.replace(0, 100, std::string(100, 'B'));
    big.replace(big.size() - 5, 5, "TAIL.");
    std::string game = dir / "TROQ.log";
    ASSERT_TRUE(put_file(game, big));
    ASSERT_EQ(fatal_share_log(dir.path.c_str(), "TROQRecomp 0.1.0", "it broke", game.c_str(), saved,
                              sizeof saved),
              0);
    EXPECT_EQ(std::string(saved), dir / "TROQRecomp.log");
    std::string shared = get_file(saved);
    std::string head = "TROQRecomp 0.1.0\nMessage: it broke\n\n== " + game + " ==\n";
    EXPECT_EQ(shared.substr(0, head.size()), head);
    // The extra byte is the newline that follows the log's text.
    EXPECT_EQ(shared.size(), head.size() + 4194304 + 1);
    // Past the head, whose folder name is random and may hold a 'B' of its own.
    EXPECT_EQ(shared.find('B', head.size()), std::string::npos)
        << "the first 100 bytes are left out";
    EXPECT_EQ(shared.substr(shared.size() - 6), "TAIL.\n");

    // No log yet, no build line, no message.
    ASSERT_EQ(fatal_share_log(dir.path.c_str(), nullptr, nullptr, (dir / "none.log").c_str(), saved,
                              sizeof saved),
              0);
    // The exact match also shows that the earlier 4 MiB file was replaced, not appended to. A log
    // that does not exist keeps its path in the heading; a null path gets a heading of its own.
    EXPECT_EQ(get_file(saved),
              "\nMessage: \n\n== " + (dir / "none.log") + " ==\n(not written yet)\n");
    ASSERT_EQ(fatal_share_log(dir.path.c_str(), "b", "m", nullptr, saved, sizeof saved), 0);
    EXPECT_EQ(get_file(saved), "b\nMessage: m\n\n== no game log ==\n(not written yet)\n");

    // A folder that cannot be written: failure, with the path that was tried.
    std::string missing = dir / "no/such/folder";
    EXPECT_EQ(fatal_share_log(missing.c_str(), "b", "m", game.c_str(), saved, sizeof saved), 1);
    EXPECT_EQ(std::string(saved), missing + "/TROQRecomp.log");
    // With no folder there is no path to report, so the one left in saved by the previous call
    // must be cleared.
    EXPECT_EQ(fatal_share_log(nullptr, "b", "m", game.c_str(), saved, sizeof saved), 1);
    EXPECT_STREQ(saved, "");
}

TEST(FatalBox, Layout)
{
    std::string msg = "Unsupported instruction at 0x7100001234: the game stopped. ";
    // Six doublings make 64 copies of the sentence, nearly 3,800 characters.
    for (int i = 0; i < 6; i++)
        msg += msg; // many rows
    KivOverlayError e = {};
    e.name = "TROQ GAME";
    // e only points into msg, so this has to come after the loop: appending can move the string's
    // storage.
    e.msg = msg.c_str();
    e.how = "The game's log has what ran last: ";
    e.log = "/home/user/.local/share/TROQRecomp/state/TROQ.log";
    e.focus = KIV_OVERLAY_ERROR_CLOSE;

    // A large screen shows every paragraph; the link is underlined and reported.
    UiQuads big;
    // Drawing also fills in e.link and e.items, the rectangles that the hit tests and the checks
    // below use.
    overlay_error_draw(&big.list, 1920, 1080, &e);
    EXPECT_TRUE(big.has_text("TROQRecomp  /  STOPPED"));
    EXPECT_TRUE(big.has_text("TROQ GAME"));
    EXPECT_TRUE(big.find_text("The game ran an instruction"));
    EXPECT_TRUE(big.has_text("The game's log has what ran last:"));
    float lx, ly;
    ASSERT_TRUE(big.find_text("/home/user/", &lx, &ly));
    EXPECT_TRUE(overlay_error_hit(&e.link, lx + 1, ly + 1));
    EXPECT_FALSE(big.fills(0xFF3A4145).empty());
    for (int i = 0; i < 3; i++)
        EXPECT_GT(e.items[i].w, 0) << i;
    EXPECT_TRUE(big.has_text("\xFE Share log"));
    EXPECT_TRUE(big.has_text("\xFE Close"));
    // The focused choice sits on a dark fill of its row.
    bool dark = false;
    for (const KivUiQuad &k : big.fills(0xFF3A4145))
        dark |= k.y == e.items[2].y && k.h == e.items[2].h;
    EXPECT_TRUE(dark);

    // A small screen: the message loses rows last of all, the how sentence first.
    UiQuads small;
    // This replaces the rectangles in e with those of the small screen.
    overlay_error_draw(&small.list, 640, 360, &e);
    EXPECT_TRUE(small.has_text("TROQ GAME")) << "the title paragraph is never shortened";
    EXPECT_FALSE(small.find_text("The game's log")) << small.all_text();
    EXPECT_FALSE(small.find_text("The game ran an instruction")) << "the hint goes second";
    EXPECT_TRUE(small.find_text("Unsupported instruction"));
    EXPECT_TRUE(small.has_text("\xFE Close"));
    for (const KivUiQuad &k : small)
        EXPECT_LE(k.y + k.h, 360.0f) << "the box fits the screen";

    // Laid out without a list, the same rectangles.
    KivOverlayError again = e;
    overlay_error_draw(nullptr, 1920, 1080, &again);
    overlay_error_draw(&big.list, 1920, 1080, &e);
    EXPECT_EQ(memcmp(&again.items, &e.items, sizeof e.items), 0);
    EXPECT_EQ(memcmp(&again.link, &e.link, sizeof e.link), 0);

    // Position, then size: x from 10 up to but not including 40, y from 20 up to but not including
    // 60.
    KivOverlayRect r = {10, 20, 30, 40};
    EXPECT_TRUE(overlay_error_hit(&r, 10, 20));
    EXPECT_FALSE(overlay_error_hit(&r, 40, 30)) << "the right edge is outside";
    EXPECT_FALSE(overlay_error_hit(&r, 20, 60)) << "the bottom edge is outside";
    // With no width, not even its own corner is inside, so a rectangle left at zero cannot be hit.
    KivOverlayRect empty = {0, 0, 0, 10};
    EXPECT_FALSE(overlay_error_hit(&empty, 0, 0));
}

} // namespace
