// The UI draw list and its atlas on the CPU: quads from the append primitives (rectangles,
// atlas sources, tints, turns, sampling; what is refused; a full list), and the atlas made
// from a picture (premultiplied colours, the font grid and the white block over it, the
// generation that moves exactly when a new picture is set).
#include "nx/runtime/platform/ui.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "common/utilities/cp437.h"

namespace {

// A draw list with room for eight quads. The list points into the vector's buffer, so q is
// declared first and must not be resized; a copy's list would still point at the original's quads.
struct Quads {
    std::vector<KivUiQuad> q = std::vector<KivUiQuad>(8);
    KivUiList list{q.data(), 0, 8};
};

// Positions and sizes are floats and may differ by rounding; atlas coordinates, colour and flags
// must match exactly.
void expect_quad(const KivUiQuad &got, const KivUiQuad &want)
{
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
    EXPECT_FLOAT_EQ(got.w, want.w);
    EXPECT_FLOAT_EQ(got.h, want.h);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
    EXPECT_EQ(got.uw, want.uw);
    EXPECT_EQ(got.vh, want.vh);
    EXPECT_EQ(got.rgba, want.rgba);
    EXPECT_EQ(got.turn, want.turn);
    EXPECT_EQ(got.sharp, want.sharp);
}

TEST(UiList, AppendPrimitivesGiveTheirQuads)
{
    struct Case {
        const char *name;
        void (*draw)(KivUiList *);
        std::vector<KivUiQuad> want;
    };
    // Expected quads list x, y, w, h, then the atlas rectangle u, v, uw, vh, then rgba, turn and
    // sharp. Alpha is the top byte of the colour: 128 gives 0x80FFFFFF. A glyph's cell is its code
    // modulo 16 across and divided by 16 down: 'A' is 0x41, column 1, row 4. At scale 2 each byte
    // advances 16, so the 'b' after the space starts at 100 + 32. Byte 0xDB must be read as
    // unsigned to reach column 11, row 13.
    const Case cases[] = {
        {"a sprite: its atlas rectangle, white at the alpha, smooth",
         [](KivUiList *l) { ui_sprite(l, 0, 10, 20, 30, 40, 128, 0); },
         {{10, 20, 30, 40, 661, 755, 155, 155, 0x80FFFFFF, 0, 0}}},
        {"the turn is taken modulo four",
         [](KivUiList *l) { ui_sprite(l, 30, 0, 0, 5, 5, 255, 5); },
         {{0, 0, 5, 5, 2, 404, 333, 333, 0xFFFFFFFF, 1, 0}}},
        {"the last sprite",
         [](KivUiList *l) { ui_sprite(l, 33, 1, 2, 3, 4, 1, 0); },
         {{1, 2, 3, 4, 2, 2, 398, 398, 0x01FFFFFF, 0, 0}}},
        {"sprites refused: alpha 0, empty, unknown",
         [](KivUiList *l) {
             // Each call breaks one rule. The ids 34 and -1 lie just outside the valid 0 to 33.
             ui_sprite(l, 1, 0, 0, 5, 5, 0, 0);
             ui_sprite(l, 1, 0, 0, 0, 5, 255, 0);
             ui_sprite(l, 1, 0, 0, 5, -1, 255, 0);
             ui_sprite(l, 34, 0, 0, 5, 5, 255, 0);
             ui_sprite(l, -1, 0, 0, 5, 5, 255, 0);
         },
         {}},
        {"a fill samples the white block's inside, sharp",
         [](KivUiList *l) { ui_fill(l, 5, 6, 7, 8, 0xFF102030); },
         {{5, 6, 7, 8, 989, 3, 2, 2, 0xFF102030, 0, 1}}},
        {"an empty fill", [](KivUiList *l) { ui_fill(l, 5, 6, 0, 8, 0xFFFFFFFF); }, {}},
        {"text: glyphs from the font grid, spaces only advance",
         [](KivUiList *l) { ui_text(l, 100, 50, 2, "A b", 0xFF00FF00); },
         {{100, 50, 16, 32, 741 + 1 * 8, 2 + 4 * 16, 8, 16, 0xFF00FF00, 0, 1},
          {132, 50, 16, 32, 741 + 2 * 8, 2 + 6 * 16, 8, 16, 0xFF00FF00, 0, 1}}},
        {"text bytes above 127 are glyph numbers",
         [](KivUiList *l) { ui_text(l, 0, 0, 1, "\xDB", 0xFFFFFFFF); },
         {{0, 0, 8, 16, 741 + 11 * 8, 2 + 13 * 16, 8, 16, 0xFFFFFFFF, 0, 1}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Quads q;
        k.draw(&q.list);
        // Asserted before the loop, which pairs quads by index and would otherwise compare entries
        // that were never written.
        ASSERT_EQ(q.list.n, (int)k.want.size());
        for (size_t i = 0; i < k.want.size(); i++)
            expect_quad(q.q[i], k.want[i]);
    }
}

TEST(UiList, TextWidthCountsEveryByteEvenWhenNothingFits)
{
    Quads q;
    // The buffer still holds eight; only the list's limit is lowered.
    q.list.max = 2;
    // Five bytes at 8 * 1.5 make 60, the space included, although only the first two glyphs fit.
    EXPECT_FLOAT_EQ(ui_text(&q.list, 0, 0, 1.5f, "abc d", 0xFFFFFFFF), 8 * 1.5f * 5);
    EXPECT_EQ(q.list.n, 2); // a full list drops the rest silently
    ui_fill(&q.list, 0, 0, 1, 1, 0xFFFFFFFF);
    ui_sprite(&q.list, 3, 0, 0, 1, 1, 255, 0);
    EXPECT_EQ(q.list.n, 2);
    EXPECT_FLOAT_EQ(ui_text(&q.list, 0, 0, 1, "", 0xFFFFFFFF), 0);
    Quads r;
    EXPECT_FLOAT_EQ(ui_text(&r.list, 0, 0, 0, "abc", 0xFFFFFFFF), 0);
    EXPECT_EQ(r.list.n, 0) << "a scale of 0 draws nothing";
}

// A picture whose every pixel says where it is.
std::vector<uint8_t> picture(uint8_t alpha)
{
    std::vector<uint8_t> p((size_t)UI_ATLAS_W * UI_ATLAS_H * 4);
    // Red and green follow the pixel's index and wrap at 256: pixel 1000 gets 1000 - 768 = 232 and
    // 1000 / 7 = 142. A shifted or swapped copy therefore shows. The alpha tells one test picture
    // from another.
    for (size_t i = 0; i < p.size(); i += 4) {
        p[i] = (uint8_t)(i / 4);
        p[i + 1] = (uint8_t)(i / 4 / 7);
        p[i + 2] = 200;
        p[i + 3] = alpha;
    }
    return p;
}

const uint8_t *pixel(const uint8_t *a, int x, int y)
{
    return a + ((size_t)y * UI_ATLAS_W + x) * 4;
}

TEST(UiAtlas, PictureFontAndWhiteBlock)
{
    std::vector<uint8_t> p = picture(100);
    ui_atlas_set(p.data(), UI_ATLAS_W, UI_ATLAS_H);
    // Held from fetching the atlas pointer until the last pixel is read, so the atlas stays put
    // during the checks.
    ui_lock();
    int w, h, version;
    const uint8_t *a = ui_atlas(&w, &h, &version);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(w, UI_ATLAS_W);
    EXPECT_EQ(h, UI_ATLAS_H);
    // Colours premultiplied by alpha, rounded down; alpha kept.
    for (auto [x, y] : {std::pair{0, 0}, {400, 900}, {1023, 1679}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        const uint8_t *src = p.data() + ((size_t)y * UI_ATLAS_W + x) * 4;
        const uint8_t *got = pixel(a, x, y);
        // Blue, for example, is 200 * 100 / 255 = 78.4 and must come out as 78.
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(got[c], src[c] * 100 / 255);
        EXPECT_EQ(got[3], 100);
    }
    // Every glyph of the font in its grid cell: set bits opaque white, others transparent.
    int mismatches = 0;
    // Mismatches are added up and checked once, since a check for each of the 256 * 16 * 8 = 32768
    // pixels could flood the output.
    for (int c = 0; c < 256; c++)
        for (int row = 0; row < 16; row++)
            for (int bit = 0; bit < 8; bit++) {
                const uint8_t *px = pixel(a, 741 + (c % 16) * 8 + bit, 2 + (c / 16) * 16 + row);
                // The top bit of a font row is its leftmost pixel.
                bool on = gui_vga_font[c][row] & (0x80 >> bit);
                uint8_t v = on ? 0xFF : 0;
                mismatches += px[0] != v || px[1] != v || px[2] != v || px[3] != v;
            }
    EXPECT_EQ(mismatches, 0);
    // The block covers 988 to 991 across and 2 to 5 down. Fills sample the 2 x 2 pixels from (989,
    // 3), which leaves a white margin of one pixel around them.
    for (int y = 2; y <= 5; y++)
        for (int x = 988; x <= 991; x++)
            EXPECT_EQ(memcmp(pixel(a, x, y), "\xFF\xFF\xFF\xFF", 4), 0) << x << "," << y;
    // Outside the block the picture shows through, and its alpha of 100 cannot give opaque white.
    EXPECT_NE(memcmp(pixel(a, 987, 2), "\xFF\xFF\xFF\xFF", 4), 0) << "the block is 4 wide";
    ui_atlas_done();
    ui_unlock();
}

TEST(UiAtlas, GenerationMovesExactlyWhenAPictureIsSet)
{
    int w, h, v0, v;
    ui_lock();
    // Earlier tests may have set pictures already, so the steps are measured from the current
    // generation.
    ui_atlas(&w, &h, &v0);
    ui_unlock();
    std::vector<uint8_t> one = picture(255), two = picture(10);
    struct Step {
        const char *name;
        const uint8_t *pixels;
        int w, h;
        int moves;
    };
    // A refused picture must leave both the generation and the waiting picture alone, so the
    // expected value runs v0 + 1 for the first four steps and v0 + 2 after the last.
    const Step steps[] = {
        {"a picture", one.data(), UI_ATLAS_W, UI_ATLAS_H, 1},
        {"the wrong width", two.data(), UI_ATLAS_W - 1, UI_ATLAS_H, 0},
        {"the wrong height", two.data(), UI_ATLAS_W, 10, 0},
        {"no pixels", nullptr, UI_ATLAS_W, UI_ATLAS_H, 0},
        {"another picture before the upload", two.data(), UI_ATLAS_W, UI_ATLAS_H, 1},
    };
    int expected = v0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        ui_atlas_set(s.pixels, s.w, s.h);
        expected += s.moves;
        ui_lock();
        // Without ui_atlas_done the picture goes on waiting, so each step must still find one. The
        // pointer is only compared with null after the unlock, not read through.
        const uint8_t *a = ui_atlas(&w, &h, &v);
        ui_unlock();
        EXPECT_EQ(v, expected);
        ASSERT_NE(a, nullptr);
    }
    // Only the second picture waits: its alpha.
    ui_lock();
    const uint8_t *a = ui_atlas(&w, &h, &v);
    // 10 is the alpha of the second picture; the first had 255. The position lies clear of the
    // font grid and the white block, which would both overwrite it.
    EXPECT_EQ(pixel(a, 500, 1000)[3], 10);
    ui_atlas_done();
    // Once the picture is marked as done there is nothing left to fetch, but the generation is
    // still reported.
    EXPECT_EQ(ui_atlas(&w, &h, &v), nullptr);
    EXPECT_EQ(v, expected) << "an upload is not a new picture";
    ui_unlock();
}

} // namespace
