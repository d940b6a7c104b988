// Button maps: the text form read strictly and word by word, the written form, the defaults
// by position, swaps and fills, and the names shown for controls and buttons.
#include "common/utilities/button_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A map written as sixteen entries in control order.
static KivPadMap map_of(std::initializer_list<int> entries)
{
    // The list must hold exactly KIV_PAD_CONTROLS entries, because nothing here fills a short list
    // up or stops a long one at the end of bit.
    KivPadMap m;
    int c = 0;
    for (int e : entries)
        m.bit[c++] = (int8_t)e;
    return m;
}

static std::vector<int> entries(const KivPadMap &m)
{
    // Widening int8_t to int lets a failed comparison print numbers, since int8_t is a character
    // type to streams. A vector also compares the whole map in one check.
    return std::vector<int>(m.bit, m.bit + KIV_PAD_CONTROLS);
}

static std::string written(const KivPadMap &m, size_t size = 256)
{
    // The '#' filling holds no zero byte, so the returned string can end only where the writer put
    // its own terminator. The writer is told size, one byte less than the buffer has.
    std::vector<char> out(size + 1, '#');
    kiv_pad_map_write(&m, out.data(), size);
    return out.data();
}

TEST(ButtonMap, StrictReading)
{
    KivPadMap position;
    kiv_pad_map_position(&position);
    // A failing case leaves set empty, so its expected map is the plain defaults even when good
    // words came before the bad one.
    struct Case {
        const char *name;
        const char *text;
        int rc;
        const char *error;                    // the reported word on failure
        std::vector<std::pair<int, int>> set; // controls changed from the defaults
    };
    // Pairs in set are control number, then button number: {0, 0}, {1, 1} is south sending A and
    // east sending B, where the defaults are 1 and 0. In the row with every key, control c gets
    // button 15 - c, so two keys or two buttons mixed up would show.
    const Case cases[] = {
        {"south A and east B swap the faces", "south:A east:B", 0, "", {{0, 0}, {1, 1}}},
        {"case does not matter", "SOUTH:a\tEast:zR", 0, "", {{0, 0}, {1, 9}}},
        {"none, in any case", "lt:NONE rs:none", 0, "", {{6, -1}, {9, -1}}},
        {"blanks alone are skipped", "  \t ", 0, "", {}},
        {"every control key",
         "south:Down east:Right west:Up north:Left lb:Minus rb:Plus lt:ZR "
         "rt:ZL ls:R rs:L back:R3 start:L3 up:Y down:X left:B right:A",
         0,
         "",
         {{0, 15},
          {1, 14},
          {2, 13},
          {3, 12},
          {4, 11},
          {5, 10},
          {6, 9},
          {7, 8},
          {8, 7},
          {9, 6},
          {10, 5},
          {11, 4},
          {12, 3},
          {13, 2},
          {14, 1},
          {15, 0}}},
        {"a control named twice fails on its second word",
         "south:A east:B South:X",
         -1,
         "South:X",
         {}},
        {"an unknown control", "south:A middle:B", -1, "middle:B", {}},
        {"an unknown button", "south:Q", -1, "south:Q", {}},
        {"a word without a colon", "south", -1, "south", {}},
        {"an empty button", "south:", -1, "south:", {}},
        {"a colon first", ":A", -1, ":A", {}},
        {"a number is no button", "south:3", -1, "south:3", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both maps start from the defaults rather than unset. For "south:A east:B South:X" south
        // would turn from 1 to 0 if words were stored before the whole text had been accepted.
        KivPadMap m = position, want = position;
        for (auto [control, bit] : c.set)
            want.bit[control] = (int8_t)bit;
        char error[64] = "";
        EXPECT_EQ(kiv_pad_map_read(&m, c.text, error, sizeof error), c.rc);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(entries(m), entries(want)) << "a failure leaves the map as it was";
    }
    KivPadMap m = position;
    // Four bytes hold three characters and the terminator, hence "bog".
    char small[4];
    EXPECT_EQ(kiv_pad_map_read(&m, "bogusword", small, sizeof small), -1);
    EXPECT_STREQ(small, "bog") << "the reported word is cut to the buffer";
}

TEST(ButtonMap, WordByWordReadingKeepsTheGoodWords)
{
    struct Seen {
        std::vector<std::pair<int, std::string>> words;
    };
    // A lambda without captures converts to a plain function pointer, so the list to fill has to
    // travel through ctx. The word comes with a length, and the string is built from exactly that
    // many bytes without looking for a terminator.
    auto record = [](void *ctx, int why, const char *w, size_t len) {
        ((Seen *)ctx)->words.push_back({why, std::string(w, len)});
    };
    // Here set is counted from an unset map, not from the defaults, and refused lists the words in
    // the order they are met.
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::pair<int, int>> set;
        std::vector<std::pair<int, std::string>> refused;
    };
    // Unlike the strict reader, this one goes on after a bad word: behind 5000 letters z, up:Down
    // still sets control 12 to button 15. For "south:X south:Y" the entry stays 2, and the later
    // word is reported with its own reason, KIV_PAD_WORD_TWICE.
    const Case cases[] = {
        {"all good", "south:A lb:ZL", {{0, 0}, {4, 8}}, {}},
        {"an unknown control among good words",
         "south:A middle:B east:B",
         {{0, 0}, {1, 1}},
         {{KIV_PAD_WORD_BAD, "middle:B"}}},
        {"the second of a control is refused, the first kept",
         "south:X south:Y",
         {{0, 2}},
         {{KIV_PAD_WORD_TWICE, "south:Y"}}},
        {"a button past the console's",
         "rt:Home start:Plus",
         {{11, 10}},
         {{KIV_PAD_WORD_BAD, "rt:Home"}}},
        {"a runaway word",
         std::string(5000, 'z') + " up:Down",
         {{12, 15}},
         {{KIV_PAD_WORD_BAD, std::string(5000, 'z')}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivPadMap m, want;
        // From an unset start, an entry that took a value by mistake differs from want, even if
        // that value happens to be its default.
        kiv_pad_map_unset(&m);
        kiv_pad_map_unset(&want);
        for (auto [control, bit] : c.set)
            want.bit[control] = (int8_t)bit;
        Seen seen;
        // The return value is the number of refused words, so 0 means the whole text was taken.
        EXPECT_EQ(kiv_pad_map_read_each(&m, c.text.c_str(), record, &seen), (int)c.refused.size());
        EXPECT_EQ(entries(m), entries(want));
        EXPECT_EQ(seen.words, c.refused);
    }
    // Many bad words: each is refused, none is lost track of.
    std::string many;
    // Builds "x:0 " to "x:39 ", forty words whose control is unknown. The good word is put behind
    // them, so it is stored only if the reader gets through them all.
    for (int i = 0; i < 40; i++)
        many += "x:" + std::to_string(i) + " ";
    KivPadMap m;
    kiv_pad_map_unset(&m);
    // The callback may be null; the refused words are still counted.
    EXPECT_EQ(kiv_pad_map_read_each(&m, (many + "down:A").c_str(), nullptr, nullptr), 40);
    EXPECT_EQ(m.bit[KIV_PAD_DOWN], 0);
}

TEST(ButtonMap, WrittenFormAndRoundTrip)
{
    KivPadMap unset;
    kiv_pad_map_unset(&unset);
    EXPECT_EQ(written(unset), "") << "an unset map writes nothing";

    // An entry of -1 is a choice, "sends nothing", and is written as None. An unset entry is no
    // choice and is left out, so the two must stay different values.
    KivPadMap none = map_of({-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1});
    EXPECT_EQ(written(none), "south:None east:None west:None north:None lb:None rb:None lt:None "
                             "rt:None ls:None rs:None back:None start:None up:None down:None "
                             "left:None right:None");

    KivPadMap some = unset;
    some.bit[KIV_PAD_EAST] = 0;
    some.bit[KIV_PAD_START] = 10;
    some.bit[KIV_PAD_RIGHT] = 40; // no console button: written as None
    EXPECT_EQ(written(some), "east:A start:Plus right:None");
    // The size counts the terminator: 10 leaves nine characters, "east:A st", and the cut may fall
    // inside a word.
    EXPECT_EQ(written(some, 10), "east:A st") << "cut at the size, always terminated";
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(written(some, 1), "");

    // The longest map text fits the settings keys' limit and reads back to the same map.
    KivPadMap longest = map_of({11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11});
    // Button 11 is Minus, and no button name is longer than its five letters. The text has 54
    // letters of keys, 16 colons, 80 letters of names and 15 spaces, 165 in all, so the 256 bytes
    // of written do not cut it.
    std::string text = written(longest);
    EXPECT_LE(text.size(), (size_t)KIV_PAD_MAP_TEXT_MAX);
    KivPadMap back = unset;
    char error[32];
    // The comparison below means something only after a full read, so a failure stops here and
    // prints the refused word.
    ASSERT_EQ(kiv_pad_map_read(&back, text.c_str(), error, sizeof error), 0) << error;
    EXPECT_EQ(entries(back), entries(longest));
}

TEST(ButtonMap, DefaultsSwapsAndFills)
{
    KivPadMap position;
    kiv_pad_map_position(&position);
    // The index is the control and the value the button it sends: entry 4, lb, holds 6 for L, and
    // entry 8, ls, holds 4 for L3. Reordering the controls or the buttons changes this list.
    EXPECT_EQ(entries(position),
              (std::vector<int>{1, 0, 3, 2, 6, 7, 8, 9, 4, 5, 11, 10, 13, 15, 12, 14}))
        << "south B, east A, west Y, north X, ... as on the console's controller";

    KivPadMap swapped = position;
    // South goes from 1 to 0 and east from 0 to 1.
    kiv_pad_map_swap_ab(&swapped);
    EXPECT_EQ(swapped.bit[KIV_PAD_SOUTH], 0);
    EXPECT_EQ(swapped.bit[KIV_PAD_EAST], 1);
    EXPECT_EQ(swapped.bit[KIV_PAD_WEST], 3) << "a control mapped to Y is not touched";
    EXPECT_EQ(swapped.bit[KIV_PAD_NORTH], 2) << "nor one mapped to X";
    kiv_pad_map_swap_ab(&swapped);
    EXPECT_EQ(entries(swapped), entries(position)) << "twice gives the map it started from";

    KivPadMap partial;
    kiv_pad_map_unset(&partial);
    // None counts as set, so the fill must not put the default 8, ZL, back on a trigger that was
    // turned off.
    partial.bit[KIV_PAD_LT] = KIV_PAD_NONE;
    // Button 0 is A, a real value. A fill that took zero for empty would replace it with the
    // default 13.
    partial.bit[KIV_PAD_UP] = 0;
    kiv_pad_map_fill(&partial, &position);
    KivPadMap want = position;
    want.bit[KIV_PAD_LT] = KIV_PAD_NONE;
    want.bit[KIV_PAD_UP] = 0;
    EXPECT_EQ(entries(partial), entries(want)) << "only unset entries take the defaults";

    EXPECT_EQ(kiv_pad_map_find(&position, 0), KIV_PAD_EAST);
    // In want both east, control 1, and up, control 12, send button 0; the lower control number is
    // the answer.
    EXPECT_EQ(kiv_pad_map_find(&want, 0), KIV_PAD_EAST) << "the first control sending A";
    EXPECT_EQ(kiv_pad_map_find(&position, 16), -1);
}

TEST(ButtonMap, Names)
{
    // The labels stand in the order of the face controls: south, east, west, north.
    const uint8_t sony[4] = {KIV_PAD_LABEL_CROSS, KIV_PAD_LABEL_CIRCLE, KIV_PAD_LABEL_SQUARE,
                             KIV_PAD_LABEL_TRIANGLE};
    // The first three values give no usable label, so those controls fall back to A, B and X by
    // their place. The fourth is valid and is used.
    const uint8_t odd[4] = {0, 9, 200, KIV_PAD_LABEL_Y};
    struct Case {
        int control;
        const uint8_t *labels;
        const char *key, *name;
    };
    // Labels change only the shown names of the four face controls: lb stays "LB" with them, and
    // the key stays "south", since keys belong to the stored text. A control outside 0 to 15 gives
    // empty strings, not null.
    const Case cases[] = {
        {KIV_PAD_SOUTH, nullptr, "south", "A"},
        {KIV_PAD_SOUTH, sony, "south", "Cross"},
        {KIV_PAD_NORTH, sony, "north", "Triangle"},
        {KIV_PAD_SOUTH, odd, "south", "A"},
        {KIV_PAD_EAST, odd, "east", "B"},
        {KIV_PAD_WEST, odd, "west", "X"},
        {KIV_PAD_NORTH, odd, "north", "Y"},
        {KIV_PAD_LB, sony, "lb", "LB"},
        {KIV_PAD_BACK, nullptr, "back", "Back"},
        {KIV_PAD_UP, nullptr, "up", "\x18"},
        {KIV_PAD_DOWN, nullptr, "down", "\x19"},
        {KIV_PAD_LEFT, nullptr, "left", "\x1B"},
        {KIV_PAD_RIGHT, nullptr, "right", "\x1A"},
        {16, nullptr, "", ""},
        {-1, nullptr, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_STREQ(kiv_pad_control_key(c.control), c.key);
        EXPECT_STREQ(kiv_pad_control_name(c.control, c.labels), c.name);
    }
    EXPECT_STREQ(kiv_pad_button_name(0), "A");
    EXPECT_STREQ(kiv_pad_button_name(11), "Minus");
    EXPECT_STREQ(kiv_pad_button_name(15), "Down");
    // Numbers on either side of 0 to 15 are named None.
    EXPECT_STREQ(kiv_pad_button_name(16), "None");
    EXPECT_STREQ(kiv_pad_button_name(-1), "None");

    // The index is a pad button in a numbering of its own, not the console's: 0 is south here
    // though south sends 1 by default, and 7 is the left stick while the console's 7 is R. Numbers
    // 5 and 15 belong to no control.
    const int of_button[] = {KIV_PAD_SOUTH, KIV_PAD_EAST, KIV_PAD_WEST,  KIV_PAD_NORTH,
                             KIV_PAD_BACK,  -1,           KIV_PAD_START, KIV_PAD_LS,
                             KIV_PAD_RS,    KIV_PAD_LB,   KIV_PAD_RB,    KIV_PAD_UP,
                             KIV_PAD_DOWN,  KIV_PAD_LEFT, KIV_PAD_RIGHT, -1};
    for (int b = 0; b < 16; b++)
        EXPECT_EQ(kiv_pad_of_button(b), of_button[b]) << "button " << b;
    // Numbers outside the table get the same -1 as its gaps.
    EXPECT_EQ(kiv_pad_of_button(-1), -1);
    EXPECT_EQ(kiv_pad_of_button(25), -1);
}
