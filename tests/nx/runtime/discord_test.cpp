// Discord presence against a fake client of the test's own: a listening Unix socket named
// as the desktop client's in a private XDG_RUNTIME_DIR, which reads and writes the frames
// by hand and parses the JSON with cJSON. The main flow keeps the program's own reconnect
// wait (5 s); the rows of refusals shorten every wait.
#include "nx/runtime/discord.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "common/deadline.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One listening socket and the connection it accepted last.
struct FakeClient {
    int lfd = -1, conn = -1;

    explicit FakeClient(const std::string &path)
    {
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(lfd, (sockaddr *)&a, sizeof a), 0) << path;
        EXPECT_EQ(listen(lfd, 4), 0);
    }
    ~FakeClient()
    {
        hang_up();
        close(lfd);
    }
    FakeClient(const FakeClient &) = delete;
    FakeClient &operator=(const FakeClient &) = delete;

    bool accept_within(int ms)
    {
        hang_up();
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        return conn >= 0;
    }
    void hang_up()
    {
        if (conn >= 0)
            close(conn);
        conn = -1;
    }

    // Reads exactly n bytes by the deadline; false on the peer's close or the deadline.
    bool read_bytes(void *buf, size_t n, Clock::time_point until, bool *eof = nullptr)
    {
        uint8_t *p = (uint8_t *)buf;
        while (n) {
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                    .count();
            pollfd w = {conn, POLLIN, 0};
            if (left <= 0 || poll(&w, 1, left) <= 0)
                return false;
            ssize_t got = recv(conn, p, n, 0);
            if (got <= 0) {
                if (eof)
                    *eof = true;
                return false;
            }
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
    bool read_frame(uint32_t *op, std::string *payload, int ms = 3000)
    {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        uint8_t h[8];
        if (!read_bytes(h, 8, until))
            return false;
        *op = (uint32_t)h[0] | h[1] << 8 | h[2] << 16 | (uint32_t)h[3] << 24;
        uint32_t len = (uint32_t)h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
        payload->assign(len, 0);
        return read_bytes(payload->data(), len, until);
    }
    // The next frame of opcode op, skipping others (activities keep coming).
    bool read_op(uint32_t want, std::string *payload, int ms = 3000)
    {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        uint32_t op;
        while (read_frame(&op, payload, std::max(1, -ms_since(until))))
            if (op == want)
                return true;
        return false;
    }
    // True when the program closes the connection by the deadline (frames before it skipped).
    bool closed_within(int ms)
    {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            uint8_t b[256];
            bool eof = false;
            if (!read_bytes(b, 1, until, &eof))
                return eof;
        }
    }
    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    void send_frame(uint32_t op, const std::string &payload, uint32_t len = UINT32_MAX)
    {
        if (len == UINT32_MAX)
            len = (uint32_t)payload.size();
        std::string f(8, 0);
        for (int i = 0; i < 4; i++) {
            f[i] = (char)(op >> (8 * i));
            f[4 + i] = (char)(len >> (8 * i));
        }
        send_raw(f + payload);
    }
    void ready() { send_frame(1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"); }
};

// A parsed payload, freed at the end of the scope.
struct Json {
    cJSON *j;
    explicit Json(const std::string &s) : j(cJSON_ParseWithLength(s.data(), s.size())) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *at(const char *path) const
    {
        cJSON *o = j;
        std::string p = path;
        size_t start = 0;
        while (o && start <= p.size()) {
            size_t dot = p.find('.', start);
            std::string key =
                p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            o = cJSON_GetObjectItemCaseSensitive(o, key.c_str());
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return o;
    }
    std::string str(const char *path) const
    {
        const char *s = cJSON_GetStringValue(at(path));
        return s ? s : "<none>";
    }
    double num(const char *path) const
    {
        cJSON *n = at(path);
        return cJSON_IsNumber(n) ? n->valuedouble : -1;
    }
};

bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        uint8_t c = (uint8_t)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if (((uint8_t)s[i + k] >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

// The program's log (the worker logs from its own thread).
struct Log {
    TmpDir dir{"discord-log"};
    std::string path = dir / "test.log";
    Log() { log_set_file(path.c_str()); }
    std::string text() const { return get_file(path); }
};

Log &the_log()
{
    static Log log;
    return log;
}

// A runtime folder and a game folder of one case; presence started over them.
struct Presence {
    TmpDir run{"xdg"}, game{"game"};
    int dlc;
    explicit Presence(const std::string &ini, int dlc_ = 0, bool now = true) : dlc(dlc_)
    {
        the_log();
        chmod(run.path.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
        EXPECT_TRUE(put_file(game / "TROQ.discord.ini", ini));
        if (now)
            start();
    }
    void start() { discord_presence_start((game.path + "/").c_str(), dlc); }
    ~Presence() { stop(); }
    void stop()
    {
        finishes_within_10s([] { discord_presence_stop(); }, [] {});
    }
    std::string sock(int n) const { return run / ("discord-ipc-" + std::to_string(n)); }
};

const char *const INI = "[Discord]\n"
                        "application_id=123456789012345678\n"
                        "details=Say \"hi\"\tto C:\\games\n"
                        "context=Zone 1\n"
                        "normal_image=normal_key\n"
                        "dlc_image=dlc_key\n";

TEST(Discord, TalksToTheClientAndComesBack)
{
    g_discord_times = DiscordTimes{};
    g_discord_times.activity_ms = 300; // the program's 15 s would make this a long test
    int64_t t0 = time(nullptr);
    // The client listens before presence starts: a first attempt that found no socket
    // would wait the 5 s between attempts.
    Presence pr(INI, 0, false);
    FakeClient client(pr.sock(0));
    pr.start();

    // The handshake with the application id, byte for byte.
    ASSERT_TRUE(client.accept_within(2000));
    uint32_t op;
    std::string p;
    ASSERT_TRUE(client.read_frame(&op, &p));
    EXPECT_EQ(op, 0u);
    EXPECT_EQ(p, R"({"v":1,"client_id":"123456789012345678"})");
    EXPECT_EQ(discord_presence_connected(), 0) << "no READY yet";

    // After READY, an activity at once: escaped texts, the picture, the start time.
    client.ready();
    ASSERT_TRUE(client.read_op(1, &p));
    {
        Json a(p);
        ASSERT_NE(a.j, nullptr) << p;
        EXPECT_EQ(a.str("cmd"), "SET_ACTIVITY");
        EXPECT_EQ(a.str("nonce"), "1");
        EXPECT_EQ(a.num("args.pid"), (double)getpid());
        EXPECT_EQ(a.num("args.activity.type"), 0);
        EXPECT_EQ(a.str("args.activity.details"), "Say \"hi\"\tto C:\\games");
        EXPECT_EQ(a.str("args.activity.state"), "Starting TROQ | Zone 1");
        EXPECT_EQ(a.str("args.activity.assets.large_image"), "normal_key");
        EXPECT_EQ(a.str("args.activity.assets.large_text"), "TROQRecomp");
        double start = a.num("args.activity.timestamps.start");
        EXPECT_GE(start, (double)t0);
        EXPECT_LE(start, (double)time(nullptr));
        cJSON *button = cJSON_GetArrayItem(a.at("args.activity.buttons"), 0);
        ASSERT_NE(button, nullptr);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(button, "label")), "Project website");
        // The fields in their order, the quote, backslash and tab escaped.
        std::string order;
        for (cJSON *f = a.at("args.activity")->child; f; f = f->next)
            order += std::string(f->string) + " ";
        EXPECT_EQ(order, "type details state assets timestamps buttons ");
        EXPECT_NE(p.find(R"("Say \"hi\"\tto C:\\games")"), std::string::npos) << p;
    }
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!discord_presence_connected() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(discord_presence_connected(), 1);

    // Each phase in the activities that follow, with a nonce that grows by one.
    int nonce = 1;
    for (auto [menu, rendered, state] :
         {std::tuple{0, 1, "Playing TROQ | Zone 1"}, {1, 1, "In the in-game menu | Zone 1"}}) {
        discord_presence_update(menu, rendered);
        bool seen = false;
        for (int i = 0; i < 10 && !seen; i++) {
            ASSERT_TRUE(client.read_op(1, &p));
            Json a(p);
            EXPECT_EQ(a.str("nonce"), std::to_string(++nonce));
            seen = a.str("args.activity.state") == state;
        }
        EXPECT_TRUE(seen) << state;
    }

    // A ping gets its payload back in a pong.
    const std::string ping = R"({"nonce":"ping-7","x":[1,2]})";
    client.send_frame(3, ping);
    ASSERT_TRUE(client.read_op(4, &p));
    EXPECT_EQ(p, ping);

    // F7 off: the clear message at once, the socket closed, the file says so.
    EXPECT_EQ(discord_presence_toggle(), 0);
    EXPECT_EQ(discord_presence_enabled(), 0);
    ASSERT_TRUE(client.read_op(1, &p, 1000));
    {
        Json c(p);
        EXPECT_EQ(c.str("nonce"), "exit");
        EXPECT_TRUE(cJSON_IsNull(c.at("args.activity"))) << p;
    }
    EXPECT_TRUE(client.closed_within(1000));
    EXPECT_NE(get_file(pr.game / "TROQ.discord.ini").find("enabled=0"), std::string::npos);
    // F7 on: back at once, not after the 5 s wait.
    auto t = Clock::now();
    EXPECT_EQ(discord_presence_toggle(), 1);
    ASSERT_TRUE(client.accept_within(1000));
    EXPECT_LT(ms_since(t), 1000);
    ASSERT_TRUE(client.read_op(0, &p));
    client.ready();
    ASSERT_TRUE(client.read_op(1, &p));

    // The client goes away and comes back: the program notices and tries again after 5 s.
    client.hang_up();
    t = Clock::now();
    ASSERT_TRUE(client.accept_within(8000));
    EXPECT_GE(ms_since(t), 4500);
    ASSERT_TRUE(client.read_op(0, &p));
    EXPECT_EQ(p, R"({"v":1,"client_id":"123456789012345678"})");
    client.ready();
    ASSERT_TRUE(client.read_op(1, &p));

    // At exit the activity is cleared before the socket closes.
    pr.stop();
    ASSERT_TRUE(client.read_op(1, &p, 1000));
    {
        Json c(p);
        EXPECT_EQ(c.str("cmd"), "SET_ACTIVITY");
        EXPECT_EQ(c.str("nonce"), "exit");
        EXPECT_EQ(c.num("args.pid"), (double)getpid());
        EXPECT_TRUE(cJSON_IsNull(c.at("args.activity"))) << p;
    }
    EXPECT_TRUE(client.closed_within(1000));
    EXPECT_EQ(discord_presence_connected(), 0);
    EXPECT_EQ(discord_presence_enabled(), 0);
}

// Short waits, so a dropped connection comes back within a few hundred milliseconds.
void quick_times(void)
{
    g_discord_times = DiscordTimes{};
    g_discord_times.idle_ms = 100;
    g_discord_times.open_ms = 20;
    g_discord_times.ready_ms = 500;
    g_discord_times.transfer_ms = 300;
}

// The client's bad frames: each drops the connection, and the program comes back.
TEST(Discord, BadFramesDropTheConnection)
{
    struct Row {
        const char *name;
        bool after_ready;
        std::function<void(FakeClient &)> send;
    };
    const Row rows[] = {
        {"a length over 64 KiB", true, [](FakeClient &c) { c.send_frame(1, "", 65537); }},
        {"a length of 2 GiB", false, [](FakeClient &c) { c.send_frame(1, "", 0x80000000u); }},
        {"a frame cut short", true, [](FakeClient &c) { c.send_frame(1, "{\"evt\":\"RE", 100); }},
        {"a header cut short", true, [](FakeClient &c) { c.send_raw(std::string("\1\0\0", 3)); }},
        {"ERROR", false,
         [](FakeClient &c) { c.send_frame(1, R"({"evt":"ERROR","data":{"code":4000}})"); }},
        {"a payload that is not JSON", true, [](FakeClient &c) { c.send_frame(1, "{nope"); }},
        {"an unknown opcode", true, [](FakeClient &c) { c.send_frame(2, "{}"); }},
        {"no READY in time", false, [](FakeClient &) {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        quick_times();
        Presence pr(INI);
        FakeClient client(pr.sock(0));
        ASSERT_TRUE(client.accept_within(2000));
        std::string p;
        ASSERT_TRUE(client.read_op(0, &p));
        if (r.after_ready) {
            client.ready();
            ASSERT_TRUE(client.read_op(1, &p));
        }
        r.send(client);
        EXPECT_TRUE(client.closed_within(2000));
        ASSERT_TRUE(client.accept_within(2000)) << "no new connection";
        ASSERT_TRUE(client.read_op(0, &p));
    }
    EXPECT_NE(the_log().text().find("discord: connection dropped: a frame from the client is "
                                    "longer than 64 KiB\n"),
              std::string::npos);
}

// Sockets that are not the user's own, and settings that keep presence silent or change
// what it shows.
TEST(Discord, WhatIsUsedAndWhatIsShown)
{
    struct Row {
        const char *name;
        std::string ini;
        int dlc;
        std::function<void(Presence &)> prepare; // before the listener at discord-ipc-1
        std::function<void(FakeClient &)> check; // on the connection it accepted
    };
    const std::string big(60000, 'x');
    const std::string base = "[Discord]\napplication_id=42\n";
    std::string context;
    for (int i = 0; i < 200; i++)
        context += "\xC3\xA9"; // é
    std::vector<Row> rows = {
        {"a regular file in place of socket 0", base, 0,
         [](Presence &pr) { put_file(pr.sock(0), "not a socket"); }, nullptr},
        {"a link to a socket in place of socket 0", base, 0,
         [](Presence &pr) {
             static std::unique_ptr<FakeClient> elsewhere;
             elsewhere = std::make_unique<FakeClient>(pr.game / "real.sock");
             ASSERT_EQ(symlink((pr.game / "real.sock").c_str(), pr.sock(0).c_str()), 0);
         },
         nullptr},
        {"a bad application_id keeps it silent", "[Discord]\napplication_id=12ab\n", 0, nullptr,
         [](FakeClient &c) {
             uint32_t op;
             std::string p;
             EXPECT_FALSE(c.read_frame(&op, &p, 300)) << "sent " << p;
             EXPECT_TRUE(c.closed_within(1000));
         }},
        {"a 64 KiB READY is still read", base, 0, nullptr,
         [&big](FakeClient &c) {
             std::string p;
             ASSERT_TRUE(c.read_op(0, &p));
             std::string ready = R"({"evt":"READY","pad":")" + big + "\"}";
             ready += std::string(65536 - ready.size(), ' ');
             c.send_frame(1, ready);
             ASSERT_TRUE(c.read_op(1, &p));
             EXPECT_EQ(Json(p).str("nonce") != "<none>", true);
         }},
        {"a long context is cut to 128 bytes between characters",
         base + "context=" + context + "\ndetails=\ndlc_image=dlc_key\nshow_time=0\n", 1, nullptr,
         [](FakeClient &c) {
             std::string p;
             ASSERT_TRUE(c.read_op(0, &p));
             c.ready();
             ASSERT_TRUE(c.read_op(1, &p));
             Json a(p);
             std::string state = a.str("args.activity.state");
             EXPECT_EQ(state.rfind("Starting TROQ | \xC3\xA9", 0), 0u) << state;
             EXPECT_LE(state.size(), 128u);
             EXPECT_GE(state.size(), 127u);
             EXPECT_TRUE(valid_utf8(state));
             EXPECT_EQ(a.str("args.activity.details"), "TROQRecomp") << "empty means the default";
             EXPECT_EQ(a.str("args.activity.assets.large_image"), "dlc_key");
             EXPECT_EQ(a.at("args.activity.timestamps"), nullptr);
         }},
        {"no picture key, no picture", base, 0, nullptr,
         [](FakeClient &c) {
             std::string p;
             ASSERT_TRUE(c.read_op(0, &p));
             EXPECT_EQ(p, R"({"v":1,"client_id":"42"})");
             c.ready();
             ASSERT_TRUE(c.read_op(1, &p));
             EXPECT_EQ(Json(p).at("args.activity.assets"), nullptr);
         }},
    };
    if (geteuid() == 0)
        rows.push_back({"another user's socket", base, 0,
                        [](Presence &pr) {
                            static std::unique_ptr<FakeClient> theirs;
                            theirs = std::make_unique<FakeClient>(pr.sock(0));
                            ASSERT_EQ(chown(pr.sock(0).c_str(), 65534, 65534), 0);
                        },
                        nullptr});
    else
        fprintf(stderr, "note: the row of another user's socket needs root to chown a socket\n");

    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        quick_times();
        // The sockets are in place before presence starts.
        Presence pr(r.ini, r.dlc, false);
        if (r.prepare)
            r.prepare(pr);
        FakeClient client(pr.sock(1));
        pr.start();
        ASSERT_TRUE(client.accept_within(2000));
        if (r.check)
            r.check(client);
        else {
            std::string p;
            EXPECT_TRUE(client.read_op(0, &p));
        }
    }
    std::string log = the_log().text();
    EXPECT_NE(log.find("discord-ipc-0 is not a socket"), std::string::npos) << log;
    if (geteuid() == 0) {
        EXPECT_NE(log.find("discord-ipc-0 belongs to another user (uid 65534), so it is not used"),
                  std::string::npos)
            << log;
    }
}

} // namespace
