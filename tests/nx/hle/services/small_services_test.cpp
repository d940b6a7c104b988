// The small system and device services as the game meets them: each command's request
// shape and reply, over the IPC layer, from a table of cases; and the few that keep
// state or touch guest memory (the game's log, random bytes, clock requests, the mii
// defaults, fatal:u) on their own.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/small.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Builds requests with Q, sends them to newly created service sessions and checks the result code,
// reply bytes and handles that come back. The fixture's open() walks from a root object to the
// object under test by following moved handles, and keeps each session in held until TearDown
// drops it. Buffer data goes through guest memory: input is written at BUFA, output is read at
// BUFB, 0x1000 bytes further on. The mapping is shared by the tests of the suite, so a test that
// reads BUFB fills it with a known pattern first.
constexpr uint64_t BUFA = BUF, BUFB = BUF + 0x1000;

// A request by command id, with what it carries.
struct Q {
    Req r;
    explicit Q(uint32_t cmd) { r.cmd = cmd; }
    // Each setter returns the object itself, so Q(0).pid().bytes(8) builds a request in one
    // expression. The chain starts from a temporary, so its result has to be copied or used before
    // that expression ends.
    Q &pid()
    {
        r.pid = true;
        return *this;
    }
    Q &bytes(size_t n)
    {
        // Replaces the payload with n zero bytes; args() replaces it too, so a chain needs only
        // one of the two.
        r.args.assign(n, 0);
        return *this;
    }
    Q &args(std::vector<uint8_t> a)
    {
        r.args = std::move(a);
        return *this;
    }
    // The descriptor setters append, so one request can name several buffers. Their defaults suit
    // rows that only need a descriptor to be present: A and X point at BUFA, B and C at BUFB.
    Q &a(uint64_t at = BUFA, uint64_t n = 0x100)
    {
        r.a.push_back({at, n});
        return *this;
    }
    Q &b(uint64_t at = BUFB, uint64_t n = 0x100)
    {
        r.b.push_back({at, n});
        return *this;
    }
    Q &x(uint64_t at = BUFA, uint64_t n = 0x100)
    {
        r.x.push_back({at, n});
        return *this;
    }
    Q &c(uint64_t at = BUFB, uint64_t n = 0x100)
    {
        r.c.push_back({at, n});
        return *this;
    }
    Q &handle()
    {
        r.copy.push_back(H_CUR_PROCESS);
        return *this;
    }
    Q &tipc()
    {
        // TIPC carries the command id in the message type, offset by 16: command 0 becomes type 16
        // and 10100 becomes 10116. It reads r.cmd, which the constructor has already set.
        r.type = 16 + r.cmd;
        return *this;
    }
};

class SmallServices : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, so the guest range is mapped a single time
    // and its contents carry over from test to test.
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    // With automatic stubs on, a command without a handler could be answered as a success; the
    // rows that expect UNKNOWN need this off.
    void SetUp() override { g_opt_auto_stub_ipc = 0; }
    void TearDown() override
    {
        // Drops the one reference that open() holds for each session it pushed, the intermediate
        // ones of a path included.
        for (KSession *s : held)
            kobj_unref(&s->o);
    }
    // A session on a new object of ctor, reached through the object-creating requests.
    KSession *open(SvcCtor ctor, const std::vector<Q> &path = {})
    {
        KSession *s = open_session(ctor());
        held.push_back(s);
        // Each request goes to the session the previous one returned. For the path
        // {Q(0).pid().bytes(8), Q(10100)} command 0 goes to the root object and 10100 to the
        // object that command 0 handed out.
        for (const Q &q : path) {
            Answer a = call(s, q.r);
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this method returns a pointer.
            EXPECT_EQ(a.rc, 0u) << "cmd " << q.r.cmd;
            EXPECT_EQ(a.move.size(), 1u) << "cmd " << q.r.cmd;
            // A reply without a moved handle is looked up as handle 0; a null session ends the
            // walk, and the caller gets nullptr instead of a session further up the path.
            s = session_of(a.move.empty() ? 0 : a.move[0]);
            if (!s)
                return nullptr;
            held.push_back(s);
        }
        return s;
    }
    std::vector<KSession *> held;
};

// A reply: the result, the reply's first bytes (empty: not compared), the number of
// copied handles and of out-objects, and the null objects the handler handed out (a
// failed reply reaches the game without them).
struct Case {
    const char *name;
    SvcCtor ctor;
    std::vector<Q> path;
    Q req;
    uint32_t rc;
    // Only a prefix is compared, and an empty one checks nothing, so a row with {} tests the
    // result and the handle counts alone.
    std::vector<uint8_t> reply;
    size_t copies, objects;
    // Comes last with a default so that only the refused audin rows have to give it: they expect
    // one null object from the handler but no moved handle in the reply.
    int nulls = 0;
};

std::vector<uint8_t> w32(uint32_t v)
{
    return le({{v, 4}});
}

TEST_F(SmallServices, CommandsAnswerAsTheirTablesSay)
{
    // UNKNOWN is expected for command ids an object does not list, BAD for requests that lack a
    // pid, a buffer or enough argument bytes.
    const uint32_t UNKNOWN = 0x1BA0A, BAD = 0x3480B;
    // Has to be set before the loop: the first row expects performance mode 1 because of it.
    g_opt_docked = 1;
    // Paths shared by several rows. A path is replayed on a new root object for each row, so
    // nothing one row does to an object shows in the next.
    const std::vector<Q> apm_session = {Q(0)}, lm_logger = {Q(0).pid().bytes(8)},
                         pctl_service = {Q(0).pid().bytes(8)}, friend_service = {Q(0)},
                         friend_notif = {Q(1).bytes(16)}, psm_session = {Q(7)},
                         bcat_service = {Q(0).pid().bytes(8)},
                         bcat_progress = {Q(0).pid().bytes(8), Q(10100)},
                         bcat_storage = {Q(2).bytes(8)}, bcat_file = {Q(2).bytes(8), Q(0)},
                         bcat_dir = {Q(2).bytes(8), Q(1)}, nfp_user = {Q(0)}, nfc_user = {Q(0)},
                         mii_db = {Q(0).bytes(4)}, ldn_comm = {Q(0)}, btm_core = {Q(0)};
    // Rows named "silent" send an id the object does not know and still expect 0, where other
    // objects answer UNKNOWN. The TIPC rows for commands with a pid carry 8 argument bytes less
    // than the CMIF form: 40 against 48 for friend 10100, none against 8 for lm 0.
    const Case cases[] = {
        {"apm performance mode follows docked", new_apm, {}, Q(1), 0, w32(1), 0, 0},
        {"apm 6", new_apm, {}, Q(6), 0, w32(0), 0, 0},
        {"apm unlisted", new_apm, {}, Q(2), UNKNOWN, {}, 0, 0},
        {"apm session 1", new_apm, apm_session, Q(1).bytes(4), 0, w32(0x00020003), 0, 0},
        {"apm session 1 short", new_apm, apm_session, Q(1), BAD, {}, 0, 0},
        {"apm session is silent", new_apm, apm_session, Q(77), 0, {}, 0, 0},
        {"lm logger is silent", new_lm, lm_logger, Q(9), 0, {}, 0, 0},
        {"lm open without pid", new_lm, {}, Q(0).bytes(8), BAD, {}, 0, 0},
        {"lm open over TIPC", new_lm, {}, Q(0).pid().tipc(), 0, {}, 0, 1},
        {"pctl factory is silent", new_pctl, {}, Q(5), 0, {}, 0, 0},
        {"pctl 1065", new_pctl, pctl_service, Q(1065), 0, {1, 0, 0, 0}, 0, 0},
        {"pctl 1403", new_pctl, pctl_service, Q(1403), 0, w32(0), 0, 0},
        {"pctl 1002", new_pctl, pctl_service, Q(1002).x().bytes(16), 0, {}, 0, 0},
        {"pctl 1002 without X", new_pctl, pctl_service, Q(1002).bytes(16), BAD, {}, 0, 0},
        {"pctl 1473 event", new_pctl, pctl_service, Q(1473), 0, {}, 1, 0},
        {"pctl service unlisted", new_pctl, pctl_service, Q(2), UNKNOWN, {}, 0, 0},
        {"friend completion event", new_friend, friend_service, Q(0), 0, {}, 1, 0},
        {"friend 10100", new_friend, friend_service, Q(10100).pid().bytes(48), 0, w32(0), 0, 0},
        {"friend 10100 TIPC", new_friend, friend_service, Q(10100).pid().bytes(40).tipc(), 0,
         w32(0), 0, 0},
        {"friend 10101 without B",
         new_friend,
         friend_service,
         Q(10101).pid().bytes(48),
         BAD,
         {},
         0,
         0},
        {"friend 10102", new_friend, friend_service, Q(10102).pid().b().x().bytes(24), 0, {}, 0, 0},
        {"friend notification 2", new_friend, friend_notif, Q(2), 0x1E79, {}, 0, 0},
        {"friend creator 2", new_friend, {}, Q(2), 0, {}, 0, 1},
        {"ns 7996", new_ns, {}, Q(7996), 0, {}, 0, 1},
        {"ns 7990 is not a getter", new_ns, {}, Q(7990), UNKNOWN, {}, 0, 0},
        {"ns interface is silent", new_ns, {Q(7999)}, Q(1234), 0, {}, 0, 0},
        {"prepo", new_prepo, {}, Q(10100), UNKNOWN, {}, 0, 0},
        {"caps", new_caps, {}, Q(0), UNKNOWN, {}, 0, 0},
        {"ectx registrar is silent", new_ectx, {Q(0)}, Q(3), 0, {}, 0, 0},
        {"ectx unlisted", new_ectx, {}, Q(1), UNKNOWN, {}, 0, 0},
        {"psm charge", new_psm, {}, Q(0), 0, w32(100), 0, 0},
        {"psm charger", new_psm, {}, Q(1), 0, w32(1), 0, 0},
        {"psm 5", new_psm, {}, Q(5), 0, {}, 0, 0},
        {"psm state event", new_psm, psm_session, Q(0), 0, {}, 1, 0},
        {"fatal with a short payload", new_fatal, {}, Q(0).pid().bytes(12), BAD, {}, 0, 0},
        {"fatal 2 without A", new_fatal, {}, Q(2).pid().bytes(16), BAD, {}, 0, 0},
        {"spl 0", new_spl, {}, Q(0).bytes(4), 0, le({{0, 8}}), 0, 0},
        {"spl 7 without C", new_spl, {}, Q(7), 0, {}, 0, 0},
        {"csrng without B", new_csrng, {}, Q(0), BAD, {}, 0, 0},
        {"bcat 1", new_bcat, {}, Q(1).pid().bytes(8), 0, {}, 0, 1},
        {"bcat 20300", new_bcat, bcat_service, Q(20300).bytes(8), 0, {}, 0, 1},
        {"bcat 20101 short", new_bcat, bcat_service, Q(20101).bytes(40), BAD, {}, 0, 0},
        {"bcat progress event", new_bcat, bcat_progress, Q(0), 0, {}, 1, 0},
        {"bcat storage 10", new_bcat, bcat_storage, Q(10).b(), 0, w32(0), 0, 0},
        {"bcat file 0", new_bcat, bcat_file, Q(0).bytes(64), 0x47A, {}, 0, 0},
        {"bcat file 3", new_bcat, bcat_file, Q(3), 0, std::vector<uint8_t>(16, 0), 0, 0},
        {"bcat directory 0", new_bcat, bcat_dir, Q(0).bytes(32), 0, {}, 0, 0},
        {"nfp list before init", new_nfp, nfp_user, Q(2), 0x9A73, {}, 0, 0},
        {"nfp 20", new_nfp, nfp_user, Q(20).bytes(8), 0, w32(6), 0, 0},
        {"nfp 17 refuses and drops its handle",
         new_nfp,
         nfp_user,
         Q(17).bytes(8),
         0x8073,
         {},
         0,
         0},
        {"nfp 8", new_nfp, nfp_user, Q(8).b().bytes(8), 0x8073, {}, 0, 0},
        {"nfp availability event", new_nfp, nfp_user, Q(23), 0, {}, 1, 0},
        {"nfp above 24", new_nfp, nfp_user, Q(25), UNKNOWN, {}, 0, 0},
        {"nfp manager is silent", new_nfp, {}, Q(3), 0, {}, 0, 0},
        {"nfc 3", new_nfc, nfc_user, Q(3), 0, {1}, 0, 0},
        {"nfc 405", new_nfc, nfc_user, Q(405).bytes(8), 0, w32(6), 0, 0},
        {"nfc list before init", new_nfc, nfc_user, Q(404), 0x9A73, {}, 0, 0},
        {"irs 303", new_irs, {}, Q(303).pid().bytes(8), 0, {}, 0, 0},
        {"irs 311", new_irs, {}, Q(311).bytes(4), 0, w32(0), 0, 0},
        {"mii 7 index 6", new_mii, mii_db, Q(7).args(w32(6)), 0x27E, {}, 0, 0},
        {"mii 3", new_mii, mii_db, Q(3).b().bytes(4), 0, w32(0), 0, 0},
        {"mii static is silent", new_mii, {}, Q(50), 0, {}, 0, 0},
        {"mii database unlisted", new_mii, mii_db, Q(50), UNKNOWN, {}, 0, 0},
        {"ldn state at first", new_ldn, ldn_comm, Q(0), 0, w32(0), 0, 0},
        {"ldn state event", new_ldn, ldn_comm, Q(100), 0, {}, 1, 0},
        {"btm BLE connection", new_btmu, btm_core, Q(17), 0, {1}, 1, 0},
        {"btm unlisted", new_btmu, btm_core, Q(1), UNKNOWN, {}, 0, 0},
        {"audin list", new_audin, {}, Q(0).b(), 0, w32(0), 0, 0},
        {"audin open refused",
         new_audin,
         {},
         Q(1).pid().a().b().handle().bytes(16),
         0x299,
         {},
         0,
         0,
         1},
        {"audin 3 refused",
         new_audin,
         {},
         Q(3).pid().a().b().x().handle().bytes(16),
         0x299,
         {},
         0,
         0,
         1},
        {"audin 5 refused",
         new_audin,
         {},
         Q(5).pid().a().b().x().handle().bytes(24),
         0x299,
         {},
         0,
         0,
         1},
        {"audin above 5", new_audin, {}, Q(6), UNKNOWN, {}, 0, 0},
    };
    for (const Case &k : cases) {
        KSession *s = open(k.ctor, k.path);
        // Stops the whole test, since the call below needs a session; the checks after it only
        // record a failure and go on to the next row.
        ASSERT_NE(s, nullptr) << k.name;
        Handed h;
        // Besides the reply, this reports what the handler handed out, which a failed reply no
        // longer shows.
        Answer a = call_handed(s, k.req.r, &h);
        EXPECT_EQ(a.rc, k.rc) << k.name;
        EXPECT_EQ(h.null_objs, k.nulls) << k.name;
        if (!k.reply.empty()) {
            // Compares as many bytes as the row lists: "nfc 3" looks at one byte, a w32 row at
            // four.
            EXPECT_EQ(std::vector<uint8_t>(a.args.begin(), a.args.begin() + k.reply.size()),
                      k.reply)
                << k.name;
        }
        EXPECT_EQ(a.copy.size(), k.copies) << k.name;
        EXPECT_EQ(a.move.size(), k.objects) << k.name;
        // Each returned handle belongs to the test now. Closing it keeps the handle table from
        // filling up over the rows and also proves that the handle was valid.
        for (uint32_t h : a.copy)
            EXPECT_EQ(h_close(h), 0u) << k.name;
        for (uint32_t h : a.move)
            EXPECT_EQ(h_close(h), 0u) << k.name;
    }
}

TEST_F(SmallServices, StateOfTheNfcAndLocalCommunicationObjects)
{
    KSession *nfp = open(new_nfp, {Q(0)});
    // The same list command gives 0x9A73 before command 0 has initialized the object and 0x8073
    // afterwards, so the two codes tell "not initialized" from "nothing found".
    EXPECT_EQ(call(nfp, Q(2).r).rc, 0x9A73u);
    EXPECT_EQ(call(nfp, Q(0).pid().a().bytes(16).r).rc, 0u);
    EXPECT_EQ(call(nfp, Q(2).r).rc, 0x8073u);
    EXPECT_EQ(call(nfp, Q(19).r).u32(), 1u);
    EXPECT_EQ(call(nfp, Q(1).r).rc, 0u);
    // Command 1 undoes the initialization, and the state read by command 19 goes from 1 back to 0.
    EXPECT_EQ(call(nfp, Q(19).r).u32(), 0u);

    KSession *nfc = open(new_nfc, {Q(0)});
    // Initializes over TIPC, while the state and list requests after it use CMIF on the same
    // session.
    EXPECT_EQ(call(nfc, Q(400).pid().a().bytes(8).tipc().r).rc, 0u);
    EXPECT_EQ(call(nfc, Q(402).r).u32(), 1u);
    EXPECT_EQ(call(nfc, Q(404).r).rc, 0x8073u);

    KSession *ldn = open(new_ldn, {Q(0)});
    EXPECT_EQ(call(ldn, Q(400).pid().bytes(8).r).rc, 0u);
    EXPECT_EQ(call(ldn, Q(0).r).u32(), 1u);
    EXPECT_EQ(call(ldn, Q(401).r).rc, 0u);
    EXPECT_EQ(call(ldn, Q(0).r).u32(), 0u);
    // Commands 400 and 402 both take the state from 0 to 1; 401 in between resets it, so the
    // second rise is seen on its own.
    EXPECT_EQ(call(ldn, Q(402).pid().bytes(16).r).rc, 0u);
    EXPECT_EQ(call(ldn, Q(0).r).u32(), 1u);
}

// The log lines a request writes, through this thread's log redirection.
std::string logged(KSession *s, const Req &r)
{
    FILE *f = tmpfile();
    // The redirection holds for this thread only, so it catches the lines of a request that is
    // served on the calling thread. It is cleared before the file is closed, or later log lines
    // would go to a closed stream.
    tls_log_redirect = f;
    call(s, r);
    tls_log_redirect = nullptr;
    std::string out;
    // Moves back to the start and also makes the switch from writing to reading that a stdio
    // stream requires.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    // Drop the time stamps "[   0.00] ".
    std::string bare;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // Keeps the line break with its line; a last line without one runs to the end of the text,
        // which also ends the loop.
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        // A stamp has its closing bracket at index 9, and 11 characters go, the space after it
        // included. "[game lm] " has its bracket at index 8 and is left alone. The length check
        // keeps substr(11) in range: a line of exactly 11 characters becomes empty.
        if (line.size() > 10 && line[0] == '[' && line[9] == ']')
            line = line.substr(11);
        bare += line;
        at = end;
    }
    return bare;
}

// A log packet: the 24-byte header, then (key, value) fields with one-byte lengths.
std::vector<uint8_t> packet(std::vector<std::pair<uint8_t, std::string>> fields)
{
    std::vector<uint8_t> p(24, 0);
    for (auto &[key, value] : fields) {
        p.push_back(key);
        size_t n = value.size();
        do {
            // Lengths go out seven bits at a time, lowest first, with the top bit set while more
            // follow: 5 is the single byte 05, 1000 becomes E8 07. The do loop writes one 00 byte
            // for an empty value.
            p.push_back((uint8_t)((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
            n >>= 7;
        } while (n);
        p.insert(p.end(), value.begin(), value.end());
    }
    return p;
}

TEST_F(SmallServices, GameLogLinesReachOurLog)
{
    KSession *logger = open(new_lm, {Q(0).pid().bytes(8)});
    const std::string big(1000, 'z');
    struct {
        const char *name;
        std::vector<uint8_t> pkt;
        bool as_x;
        std::string want;
    } cases[] = {
        {"header only", std::vector<uint8_t>(24, 0), false, ""},
        {"two text fields", packet({{2, "ab"}, {1, "ignored"}, {2, "c\n"}}), false,
         "[game lm] abc\n"},
        {"line break added", packet({{2, "hello"}}), true, "[game lm] hello\n"},
        {"too long is skipped", packet({{2, "x"}, {2, big}, {2, "y"}}), false, "[game lm] xy\n"},
        {"length past the end", packet({{2, "x"}}), false, "[game lm] x\n"},
    };
    cases[4].pkt.push_back(2);
    cases[4].pkt.push_back(50); // 50 bytes announced, none there: the walk ends
    for (auto &k : cases) {
        // The longest packet is 1033 bytes (24 + 3 + 1003 + 3), well short of BUFB.
        memcpy(g_mem + BUFA, k.pkt.data(), k.pkt.size());
        Q q(0);
        if (k.as_x)
            q.a(0, 0).x(BUFA, k.pkt.size());
        else
            q.a(BUFA, k.pkt.size()).x(0, 0);
        EXPECT_EQ(logged(logger, q.r), k.want) << k.name;
    }
}

TEST_F(SmallServices, RandomBytesDifferBetweenCalls)
{
    KSession *csrng = open(new_csrng);
    std::vector<uint8_t> first(0x200), second(0x200);
    // Cleared first, so that bytes the service did not write would show up as zeros.
    memset(g_mem + BUFB, 0, 0x200);
    ASSERT_EQ(call(csrng, Q(0).b(BUFB, 0x200).r).rc, 0u);
    memcpy(first.data(), g_mem + BUFB, 0x200);
    ASSERT_EQ(call(csrng, Q(0).b(BUFB, 0x200).r).rc, 0u);
    memcpy(second.data(), g_mem + BUFB, 0x200);
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<uint8_t>(0x200, 0));

    KSession *spl = open(new_spl);
    memset(g_mem + BUFB, 0, 0x100);
    ASSERT_EQ(call(spl, Q(7).c(BUFB, 0x40).r).rc, 0u);
    EXPECT_NE(std::vector<uint8_t>(g_mem + BUFB, g_mem + BUFB + 0x40),
              std::vector<uint8_t>(0x40, 0));
    // The C buffer is 0x40 bytes long; the 0xC0 bytes behind it must still be zero, which shows
    // that the service stays within the size given.
    EXPECT_EQ(std::vector<uint8_t>(g_mem + BUFB + 0x40, g_mem + BUFB + 0x100),
              std::vector<uint8_t>(0xC0, 0));
}

TEST_F(SmallServices, DeliveryCacheProgressIsFinished)
{
    KSession *progress = open(new_bcat, {Q(0).pid().bytes(8), Q(10100)});
    // Filled with a non-zero value so that the zeros expected below must have been written by the
    // service, and bytes it leaves alone remain visible.
    memset(g_mem + BUFB, 0xEE, 0x300);
    ASSERT_EQ(call(progress, Q(1).c(BUFB, 0x300).r).rc, 0u);
    std::vector<uint8_t> want(0x200, 0);
    want[0] = 9;
    EXPECT_EQ(std::vector<uint8_t>(g_mem + BUFB, g_mem + BUFB + 0x200), want);
    EXPECT_EQ(g_mem[BUFB + 0x200], 0xEE); // only the first 512 bytes
}

TEST_F(SmallServices, ClockRequestsAreRememberedAndEchoed)
{
    KSession *mm = open(new_mm);
    // Every command gets the same three 32-bit words, 12 bytes in all; b stays 0 for the commands
    // that need only an id or a module.
    auto req = [&](uint32_t cmd, uint32_t a, uint32_t b = 0) {
        return call(mm, Q(cmd).args(le({{a, 4}, {b, 4}, {0, 4}})).r);
    };
    std::vector<uint32_t> ids;
    for (int i = 0; i < 32; i++)
        ids.push_back(req(4, 100 + i).u32());
    // Compares neighbours, so the test does not depend on the first id the service gives out.
    for (int i = 1; i < 32; i++)
        EXPECT_EQ(ids[i], ids[i - 1] + 1);
    uint32_t extra = req(4, 999).u32(); // the table is full: answered, not stored
    EXPECT_EQ(extra, ids[31] + 1);
    // Setting a rate on an id that was not stored still succeeds, but the rate is lost: the read
    // below gives 0, not 5.
    EXPECT_EQ(req(6, extra, 5).rc, 0u);
    EXPECT_EQ(req(7, extra).u32(), 0u);
    EXPECT_EQ(req(6, ids[3], 800).rc, 0u);
    EXPECT_EQ(req(7, ids[3]).u32(), 800u);
    // Frees all 32 ids, so that no earlier request is left when the module commands below start.
    for (uint32_t id : ids)
        EXPECT_EQ(req(5, id).rc, 0u);

    // The old commands work by module; freeing takes only the first of two.
    EXPECT_EQ(req(0, 5).rc, 0u);
    EXPECT_EQ(req(0, 5).rc, 0u);
    // Module 5 has two requests here and 300 reaches only the first. Once that one is freed, the
    // read finds the second and gives 0.
    EXPECT_EQ(req(2, 5, 300).rc, 0u);
    EXPECT_EQ(req(3, 5).u32(), 300u);
    EXPECT_EQ(req(1, 5).rc, 0u);
    EXPECT_EQ(req(3, 5).u32(), 0u); // the second slot's rate was never set
    EXPECT_EQ(req(1, 5).rc, 0u);
    EXPECT_EQ(req(3, 5).u32(), 0u);
    EXPECT_EQ(req(1, 5).rc, 0u); // nothing left: still ok
}

TEST_F(SmallServices, MiiDefaultRecords)
{
    KSession *db = open(new_mii, {Q(0).bytes(4)});
    // Only the static service is silent: the database logs what it does not know.
    EXPECT_EQ(logged(open(new_mii), Q(51).r), "");
    EXPECT_EQ(logged(db, Q(51).r), "  [unknown] nn::mii::detail::IDatabaseService cmd 51 -> "
                                   "UnknownCommandId\n");
    const uint8_t first[6] = {0x00, 0x04, 0x00, 0x40, 0x40, 0x00};
    const uint8_t last_bytes[3] = {0x02, 0x14, 0x00};
    for (uint32_t i = 0; i < 6; i++) {
        // Indices 0 to 5 are the valid ones; the command table above expects index 6 to be refused
        // with 0x27E.
        Answer a = call(db, Q(7).args(w32(i)).r);
        ASSERT_EQ(a.rc, 0u) << i;
        EXPECT_EQ(a.args[0], i + 1);
        EXPECT_EQ(a.args[6], 0x40);
        EXPECT_EQ(a.args[8], 0x80);
        // The name starts at byte 16 as UTF-16: seven units take bytes 16 to 29, and byte 30 must
        // be the zero that follows them.
        std::u16string name((const char16_t *)&a.args[16], 7);
        EXPECT_EQ(name, u"no name");
        EXPECT_EQ(a.args[16 + 14], 0);
        // Bytes 85 to 87 of the reply are the same for all six records, while the bytes at 38 are
        // checked for the first record only.
        EXPECT_EQ(memcmp(&a.args[38 + 47], last_bytes, 3), 0) << i;
        if (i == 0) {
            EXPECT_EQ(memcmp(&a.args[38], first, 6), 0);
        }
    }
}

TEST_F(SmallServices, FatalEndsTheRunWithItsCode)
{
    KSession *f = open(new_fatal);
    // The call ends the process, so gtest runs it in a child and matches the exit code and the
    // error output. The payload is the code and 12 zero bytes, 16 in all; the table shows that 12
    // are refused.
    EXPECT_EXIT(call(f, Q(1).pid().args(le({{0x2A8, 4}, {0, 12}})).r), ::testing::ExitedWithCode(1),
                "The game called fatal:u \\(code 2a8\\)");
}

} // namespace
