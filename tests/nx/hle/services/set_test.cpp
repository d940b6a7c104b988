// The settings services as the game meets them: each command of "set" and "set:sys" built
// as a request and answered through the IPC layer, its reply and the guest buffers it
// wrote compared with what the console answers.
#include <gtest/gtest.h>

#include "nx/hle/services/font.h"
#include "nx/hle/services/set.h"
#include "nx/hle/services/svc_call.h"

namespace {

using namespace svccall;

// The console's language codes, in the order of the `language` setting.
const char *const kCodes[18] = {"ja",    "en-US", "fr",     "de",      "it",      "es",
                                "zh-CN", "ko",    "nl",     "pt",      "ru",      "zh-TW",
                                "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR"};

// A code may use all eight bytes, so the ninth supplies the terminator.
std::string code_text(uint64_t v)
{
    char s[9] = {0};
    memcpy(s, &v, 8);
    return s;
}

// Gives each test fresh sessions to both services, language 1 (en-US) and a guest buffer full of
// 0xAA, the marker by which the tests recognise bytes that were not written.
class SetService : public ::testing::Test {
  protected:
    void SetUp() override
    {
        map_guest();
        g_opt_auto_stub_ipc = 1;
        g_opt_lang = 1;
        set = open(new_set());
        sys = open(new_setsys());
        fill_guest(BUF, 0xAA, 0x4000);
    }
    void TearDown() override
    {
        kobj_unref(&set->o);
        kobj_unref(&sys->o);
        // The setting is global, so it is put back for whatever test runs next in this process.
        g_opt_lang = 1;
    }

  public:
    // Public because the case tables take pointers to these members, and a derived test class may
    // not form &SetService::set for a protected one.
    KSession *set = nullptr, *sys = nullptr;
};

// The setting is an index into kCodes. Values outside 0 to 17 give en-US and no error, as 18 and
// -1 show.
TEST_F(SetService, LanguageCodeFollowsTheSetting)
{
    struct Case {
        int lang;
        const char *code;
    } cases[] = {{0, "ja"}, {5, "es"}, {17, "pt-BR"}, {18, "en-US"}, {-1, "en-US"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.lang);
        g_opt_lang = c.lang;
        Answer a = call(set, req(0));
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(code_text(a.u64()), c.code);
    }
    // The code is its ASCII bytes and zeros, one little-endian u64.
    g_opt_lang = 5;
    // 'e' is 0x65 and 's' is 0x73; the first character is the lowest byte, which gives 0x7365.
    EXPECT_EQ(call(set, req(0)).u64(), 0x7365ull);
}

// The count is the smaller of the list's length and the whole codes that fit. 200 bytes have room
// for 25, so the lists stop at 15 and 18; 20 bytes hold 2 and 7 bytes hold none.
TEST_F(SetService, LanguageLists)
{
    struct Case {
        const char *name;
        uint32_t cmd;
        bool in_b; // B buffer, else C
        uint64_t size;
        uint32_t count;
    } cases[] = {
        {"v1 into 200 bytes", 1, false, 200, 15}, {"v1 into 20 bytes", 1, false, 20, 2},
        {"v1 without a buffer", 1, false, 0, 0},  {"v2 into 200 bytes", 5, true, 200, 18},
        {"v2 into 7 bytes", 5, true, 7, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_guest(BUF_A, 0xAA, 256);
        Req r = req(c.cmd);
        // Version 1 takes a C buffer and version 2 a B buffer. With size 0 a version 1 request has
        // no buffer at all, which still succeeds with a count of 0.
        if (c.in_b)
            r.b = {{BUF_A, c.size}};
        else if (c.size)
            r.c = {{BUF_A, c.size}};
        Answer a = call(set, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u32(), c.count);
        // Longer than the largest list, 18 * 8 = 144 bytes, so the byte after the last code is
        // always within the copy.
        std::vector<uint8_t> got = guest(BUF_A, 256);
        for (uint32_t i = 0; i < c.count; i++) {
            uint64_t v;
            memcpy(&v, &got[8 * i], 8);
            EXPECT_EQ(code_text(v), kCodes[i]) << i;
        }
        // For 20 bytes this is byte 16: the 4 bytes left over must not receive part of a third
        // code.
        EXPECT_EQ(got[8 * c.count], 0xAA) << "written past the last code";
    }
    // The counts the two interfaces report.
    for (auto [cmd, n] : {std::pair{3u, 15u}, {4u, 1u}, {6u, 18u}, {8u, 0u}})
        EXPECT_EQ(call(set, req(cmd)).u32(), n) << cmd;
}

// The index is a little-endian 32-bit argument. One outside the list gives code 0.
TEST_F(SetService, MakeLanguageCode)
{
    for (uint32_t i = 0; i < 18; i++)
        EXPECT_EQ(code_text(call(set, req(2, {(uint8_t)i, 0, 0, 0})).u64()), kCodes[i]);
    EXPECT_EQ(call(set, req(2, {18, 0, 0, 0})).u64(), 0u);
    // All bits set would be -1 if read as signed, so a check of the upper bound alone on a signed
    // index would miss it.
    EXPECT_EQ(call(set, req(2, {0xFF, 0xFF, 0xFF, 0xFF})).u64(), 0u);
}

// The nickname is cut so that its last byte stays NUL: 10 bytes hold nine characters and the NUL,
// 11 hold the whole name, and 16 are padded with zeros.
TEST_F(SetService, BuffersAreFilledOnlyAsFarAsTheySay)
{
    struct Case {
        const char *name;
        // A pointer to member, because the table is the same for both services and each row picks
        // the session it is sent to.
        KSession *SetService::*who;
        uint32_t cmd;
        bool in_b;
        uint64_t size;
        // Built with an explicit length, since a plain literal would end at the first NUL and lose
        // the zeros that must be compared.
        std::string want; // the bytes written, then one untouched byte follows
    } cases[] = {
        {"nickname, 4 bytes", &SetService::set, 11, true, 4, std::string("TRO\0", 4)},
        {"nickname, 11 bytes", &SetService::set, 11, true, 11, std::string("TROQRecomp\0", 11)},
        {"nickname, 10 bytes", &SetService::set, 11, true, 10, std::string("TROQRecom\0", 10)},
        {"nickname, 16 bytes", &SetService::set, 11, true, 16,
         std::string("TROQRecomp\0\0\0\0\0\0", 16)},
        {"nickname, empty", &SetService::set, 11, true, 0, ""},
        {"firmware, 16 bytes", &SetService::sys, 3, false, 16,
         std::string("\x0c\x01\x00\x00\x01\x00\x00\x00NX\0\0\0\0\0\0", 16)},
        {"key code map", &SetService::set, 7, true, 100, std::string(100, '\0')},
        {"settings item", &SetService::sys, 38, true, 24, std::string(24, '\0')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_guest(BUF_A, 0xAA, 512);
        Req r = req(c.cmd);
        if (c.in_b)
            r.b = {{BUF_A, c.size}};
        else
            r.c = {{BUF_A, c.size}};
        // The settings item is named by two further input buffers, which the other commands here
        // do not take.
        if (c.cmd == 38)
            r.x = {{BUF_B, 16}, {BUF_B + 16, 16}};
        EXPECT_EQ(call(this->*c.who, r).rc, 0u);
        // One byte more than expected is read, so a write past the stated size shows up as a lost
        // 0xAA.
        std::vector<uint8_t> got = guest(BUF_A, c.want.size() + 1);
        EXPECT_EQ(std::string(got.begin(), got.end() - 1), c.want);
        EXPECT_EQ(got.back(), 0xAA);
    }
    // The key-code map is at most 4 KiB; the firmware record has its version texts.
    Req r = req(7);
    // The buffer is twice the limit, so byte 4095 must be cleared and byte 4096 left alone. The
    // 512-byte fills above do not reach that far; the marker there depends on the larger fill in
    // SetUp.
    r.b = {{BUF_A, 0x2000}};
    EXPECT_EQ(call(set, r).rc, 0u);
    EXPECT_EQ(guest(BUF_A + 4095, 2), (std::vector<uint8_t>{0, 0xAA}));
    // The key-code map has just zeroed this range, so it needs the marker again before the next
    // check.
    fill_guest(BUF_A, 0xAA, 512);
    r = req(4);
    // Larger than the record, which ends after 256 bytes: byte 255 is written and byte 256 is not.
    r.c = {{BUF_A, 0x400}};
    EXPECT_EQ(call(sys, r).rc, 0u);
    EXPECT_STREQ((const char *)g_mem + BUF_A + 0x68, "12.1.0");
    EXPECT_STREQ((const char *)g_mem + BUF_A + 0x80, "NintendoSDK Firmware for NX 12.1.0-1.0");
    EXPECT_EQ(g_mem[BUF_A + 255], 0);
    EXPECT_EQ(g_mem[BUF_A + 256], 0xAA);
}

// The word count gives away the size of the reply's arguments. By the formula below, 4 bytes give
// 39 / 4 = 9, 8 give 10, 16 give 51 / 4 = 12, and none give 8.
TEST_F(SetService, SystemSettingsReplies)
{
    struct Case {
        uint32_t cmd;
        std::vector<uint8_t> args;
        int nx;
        uint32_t words; // reply data words: (arguments + 35) / 4 for a plain reply
    } cases[] = {
        {23, {}, 0, 9},
        {62, {}, 0, 9},
        {37, {}, 2, 10},
        {90, {}, 0, 12},
        {91, std::vector<uint8_t>(8), 0, 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        Req r = req(c.cmd, c.args);
        // Command 37 takes two input buffers; the rest of the table takes none.
        for (int i = 0; i < c.nx; i++)
            r.x.push_back({BUF_B, 16});
        Answer a = call(sys, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.words, c.words);
        // Reads 16 bytes whatever the reply's size, so a.args must be at least that long for each
        // row.
        EXPECT_EQ(std::vector<uint8_t>(a.args.begin(), a.args.begin() + 16),
                  std::vector<uint8_t>(16, 0));
    }
}

// A request whose buffers or arguments do not match the command is refused with 0x3480B, both when
// something is absent and when something is extra.
TEST_F(SetService, BadRequests)
{
    struct Case {
        const char *name;
        KSession *SetService::*who;
        Req r;
        uint32_t rc;
    } cases[] = {
        {"nickname without its buffer", &SetService::set, req(11), 0x3480B},
        {"make code without an index", &SetService::set, req(2), 0x3480B},
        {"language with a buffer", &SetService::set,
         [] {
             // Built in place because the request needs a buffer added: command 0 takes none.
             Req r = req(0);
             r.a = {{BUF_A, 8}};
             return r;
         }(),
         0x3480B},
        {"unknown command", &SetService::sys, req(9999), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(this->*c.who, c.r).rc, c.rc);
    }
    // Turned off only after the table, whose last row relies on an unknown command being answered
    // with 0. SetUp turns it on again.
    g_opt_auto_stub_ipc = 0;
    EXPECT_EQ(call(set, req(9999)).rc, 0x1BA0Au);
}

// The names the game asks the service manager for, each giving a new object per request.
TEST(SystemServices, RegisteredAtStart)
{
    // Entries left by earlier tests would win over the ones registered next.
    svc_reset_registry();
    svc_core_init();
    svc_pl_init();
    struct Case {
        const char *name, *object;
    } cases[] = {
        {"set", "nn::settings::ISettingsServer"},
        {"set:sys", "nn::settings::ISystemSettingsServer"},
        {"time:u", "nn::timesrv::detail::service::IStaticService"},
        {"time:a", "nn::timesrv::detail::service::IStaticService"},
        {"time:s", "nn::timesrv::detail::service::IStaticService"},
        {"acc:u0", "nn::account::IAccountServiceForApplication"},
        {"acc:u1", "nn::account::IAccountServiceForApplication"},
        {"acc:su", "nn::account::IAccountServiceForApplication"},
        {"pl:u", "nn::pl::detail::IPlatformServiceManager"},
        {"pl:s", "nn::pl::detail::IPlatformServiceManager"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects are held at once, so two different pointers really mean two instances and
        // not one address used again.
        SvcObj *a = svc_open(c.name), *b = svc_open(c.name);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_STREQ(a->name, c.object);
        svcobj_unref(a);
        svcobj_unref(b);
    }
}

} // namespace
