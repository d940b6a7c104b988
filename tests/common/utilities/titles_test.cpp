// Titles from NACP and NPDM bytes, and title ids as text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/utilities/titles.h"

// A NACP of `entries` language entries with the given names (the rest zero).
static std::vector<uint8_t> nacp(const std::vector<std::string> &names, size_t size = 0x4000)
{
    std::vector<uint8_t> v(size, 0);
    // Entries lie 0x300 bytes apart, and the copy is limited to that length so a long name cannot
    // run into the next entry. The caller must choose a size that holds every name given.
    for (size_t i = 0; i < names.size(); i++)
        memcpy(v.data() + i * 0x300, names[i].data(), std::min(names[i].size(), (size_t)0x300));
    return v;
}

TEST(Titles, NacpNameIsTheFirstNonEmptyCleanedEntry)
{
    // The output size includes the terminator. With size 4 there is room for 3 bytes, which would
    // split the second two-byte letter, so one letter remains. With size 5, "ab   cd" is cut to
    // "ab" and two spaces, which are then trimmed. Two whole entries need 0x600 bytes; at 0x5ff
    // the second is ignored although its text lies inside the data.
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        size_t out_size;
        int found;
        std::string want;
    } cases[] = {
        {"first entry", nacp({"Game Title"}), 64, 1, "Game Title"},
        {"empty first entry is skipped", nacp({"", "Second"}), 64, 1, "Second"},
        {"spaces only count as empty", nacp({"   ", "Third"}), 64, 1, "Third"},
        {"control bytes are dropped",
         nacp({"\tA\x01"
               "B\x7f"
               "C\n"}),
         64, 1, "ABC"},
        {"outer spaces are removed", nacp({"  Padded Name  "}), 64, 1, "Padded Name"},
        {"cut on a UTF-8 boundary", nacp({"\xc3\xa9\xc3\xa9\xc3\xa9"}), 4, 1, "\xc3\xa9"},
        {"cut inside a three-byte sequence", nacp({"ab\xe2\x82\xac"}), 5, 1, "ab"},
        {"cut then trimmed", nacp({"ab   cd"}), 5, 1, "ab"},
        {"the name ends at 0x200 bytes", nacp({std::string(0x200, 'n') + "tail"}), 0x300, 1,
         std::string(0x200, 'n')},
        {"nothing anywhere", nacp({}), 64, 0, ""},
        {"entries past the size are not read", nacp({"", "Hidden"}, 0x5ff), 64, 0, ""},
        {"an entry that just fits", nacp({"", "Fits"}, 0x600), 64, 1, "Fits"},
    };
    for (const Case &c : cases) {
        // The buffer is filled with 'Z' and holds no zero byte, so the comparison below relies on
        // the function writing the terminator, also when no name is found.
        std::vector<char> out(c.out_size, 'Z');
        EXPECT_EQ(kiv_nacp_name(c.data.data(), c.data.size(), out.data(), out.size()), c.found)
            << c.name;
        EXPECT_EQ(std::string(out.data()), c.want) << c.name;
    }
    // The buffer starts as "x" to show that a failed call empties it.
    char out[8] = "x";
    EXPECT_EQ(kiv_nacp_name(nullptr, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

static std::vector<uint8_t> npdm(uint32_t aci_off, const char *magic, uint64_t id, size_t size)
{
    std::vector<uint8_t> v(size, 0);
    memcpy(v.data(), "META", 4);
    // The header keeps the offset of the ACI0 record at 0x70, so size must be at least 0x74 for
    // this copy to stay inside the vector.
    memcpy(v.data() + 0x70, &aci_off, 4);
    if ((uint64_t)aci_off + 4 <= size)
        memcpy(v.data() + aci_off, magic, 4);
    // The sum is made in 64 bits: in 32 bits 0xFFFFFFF0 + 0x18 would wrap to 8, pass the test and
    // write far outside the vector. The id ends 0x18 bytes into the record, so offset 0x80 needs a
    // size of 0x98; at 0x97 it is left out.
    if ((uint64_t)aci_off + 0x18 <= size)
        memcpy(v.data() + aci_off + 0x10, &id, 8);
    return v;
}

TEST(Titles, NpdmTitleNeedsACompleteAci0Record)
{
    const uint64_t id = 0x0100ABCD12340000ull;
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        uint64_t want;
    } cases[] = {
        {"valid", npdm(0x80, "ACI0", id, 0x100), id},
        {"exactly 24 bytes after the offset", npdm(0x80, "ACI0", id, 0x98), id},
        {"23 bytes after the offset", npdm(0x80, "ACI0", id, 0x97), KIV_DEFAULT_TITLE},
        {"wrong magic", npdm(0x80, "ACID", id, 0x100), KIV_DEFAULT_TITLE},
        {"offset beyond the data", npdm(0x1000, "ACI0", id, 0x100), KIV_DEFAULT_TITLE},
        {"offset near 4 GiB", npdm(0xFFFFFFF0u, "ACI0", id, 0x100), KIV_DEFAULT_TITLE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kiv_npdm_title(c.data.data(), c.data.size()), c.want) << c.name;
    std::vector<uint8_t> no_meta = npdm(0x80, "ACI0", id, 0x100);
    // The ACI0 record stays valid, so only the check of the header's magic can reject this data.
    no_meta[0] = 'X';
    EXPECT_EQ(kiv_npdm_title(no_meta.data(), no_meta.size()), KIV_DEFAULT_TITLE);
    std::vector<uint8_t> short_header = npdm(0x80, "ACI0", id, 0x100);
    EXPECT_EQ(kiv_npdm_title(short_header.data(), 0x74), KIV_DEFAULT_TITLE)
        << "no room for the ACI0 offset";
}

TEST(Titles, TitleText)
{
    struct Case {
        uint64_t id;
        int want;
        const char *text;
    } cases[] = {
        {0x01006F8002326000ull, 1, "01006F8002326000"},
        {0xFFFFFFFFFFFFFFFFull, 1, "FFFFFFFFFFFFFFFF"},
        {0x1, 1, "0000000000000001"},
        {0, 0, ""},
        {KIV_DEFAULT_TITLE, 0, ""},
    };
    for (const Case &c : cases) {
        // Sixteen digits and the terminator fill the buffer exactly. The old content shows that
        // ids without a text, 0 and the default title, still produce an empty string.
        char out[17] = "garbage";
        EXPECT_EQ(kiv_title_text(c.id, out), c.want) << c.text;
        EXPECT_STREQ(out, c.text);
    }
}
