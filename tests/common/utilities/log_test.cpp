// The logger and fatal. The logger is one per process, so every case runs in a child of
// its own (fork) with standard error caught in a file, and the parent checks what came
// out on standard error and in the log file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "common/utilities/log.h"

// The status is the raw value from waitpid: 0 means a normal exit with code 0, and an end by a
// signal is never 0.
struct Outcome {
    int status;      // the wait status of the child
    std::string err; // what it wrote on standard error
};

// Forks and runs body in the child, so what it changes in the logger's globals ends with that
// child. Only the wait status and files come back. A failure recorded by a gtest check inside body
// would be lost, so bodies just act and the parent checks afterwards.
static Outcome isolated(const TmpDir &d, const std::function<void()> &body)
{
    std::string err_path = d / "stderr";
    // Without this flush the child would inherit text still waiting in the stdio buffers and write
    // it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Replacing descriptor 2 itself catches standard error whether it is written through stdio
        // or straight to the descriptor.
        dup2(fd, 2);
        close(fd);
        body();
        // _exit does not flush stdio, so it has to be done first. _exit is used because exit would
        // also run the exit handlers and static destructors inherited from the test program.
        fflush(nullptr);
        _exit(0);
    }
    // If waitpid failed, the -1 would stay and not pass for a clean exit.
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, get_file(err_path)};
}

// A regular expression, not fixed text, because the number changes from run to run: it matches "[
// 0.12] ", for example.
static const char *kPrefix = "\\[ *[0-9]+\\.[0-9]{2}\\] ";

static bool matches(const std::string &text, const std::string &pattern)
{
    // regex_match must cover the whole text, so an extra line or a second prefix makes it fail.
    return std::regex_match(text, std::regex(pattern));
}

TEST(Log, EarlyMessagesWaitAndOpenTheFileWithTheirPrefixes)
{
    TmpDir d;
    std::string log = d / "Game.log";
    Outcome o = isolated(d, [&] {
        logf_(1, "early one\n");
        // One line made by two calls. The prefix belongs to the start of a line, not to a call, so
        // the file must show none before " continued".
        logf_(0, "early two");
        logf_(1, " continued\n");
        log_set_file(log.c_str());
        logf_(1, "late %d\n", 3);
    });
    ASSERT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0);
    EXPECT_EQ(o.err, "early one\nearly two continued\nlate 3\n")
        << "standard error has the bare text";
    std::string p = kPrefix;
    EXPECT_TRUE(
        matches(get_file(log), p + "early one\n" + p + "early two continued\n" + p + "late 3\n"))
        << get_file(log);
}

TEST(Log, PendingBufferKeepsOnlyWhatFitsIn4096Bytes)
{
    TmpDir d;
    std::string log = d / "Game.log";
    std::string line(89, 'x'); // with its prefix and line break, 100 bytes
    Outcome o = isolated(d, [&] {
        // The two digits replace the first two letters, so each line keeps its 100 bytes. Forty
        // take 4000 of the 4096 bytes, and the 96 left are too few for the next.
        for (int i = 0; i < 41; i++)
            logf_(1, "%02d%s\n", i, line.c_str() + 2);
        logf_(1, "short\n"); // would fit, but the buffer stopped taking text
        log_set_file(log.c_str());
        logf_(1, "after\n");
    });
    ASSERT_EQ(o.status, 0);
    std::string text = get_file(log);
    // 40 early lines of 100 bytes fit; the 41st does not, and nothing after it is kept.
    EXPECT_NE(text.find("39xxx"), std::string::npos);
    EXPECT_EQ(text.find("40xxx"), std::string::npos);
    EXPECT_EQ(text.find("short"), std::string::npos);
    size_t after = text.find("] after\n");
    ASSERT_NE(after, std::string::npos);
    // The character after the previous line break is where the "after" line starts. Offset 4000 is
    // 40 times 100, so nothing stands between the kept lines and the first one logged with the
    // file open.
    EXPECT_EQ(text.rfind('\n', after) + 1, 4000u);
    EXPECT_NE(o.err.find("40xxx"), std::string::npos) << "standard error still shows them";
    EXPECT_NE(o.err.find("short"), std::string::npos);
}

TEST(Log, LongMessageIsCutAndStillEndsItsLine)
{
    TmpDir d;
    std::string log = d / "Game.log";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        std::string big(5000, 'y');
        logf_(1, "%s", big.c_str());
        logf_(1, "next\n");
    });
    ASSERT_EQ(o.status, 0);
    // The message had no line break of its own. The cut one gets one after 2046 characters;
    // without it "next" would run on in the same line.
    EXPECT_EQ(o.err, std::string(2046, 'y') + "\nnext\n");
    // The full 2046 characters follow the prefix, so the prefix takes no room from the message.
    EXPECT_TRUE(matches(get_file(log), std::string(kPrefix) + "y{2046}\n" + kPrefix + "next\n"));
}

TEST(Log, DetailMessagesReachStandardErrorOnlyWhenVerbose)
{
    TmpDir d;
    std::string log = d / "Game.log";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        logf_(2, "quiet detail\n");
        // Set between two messages of the same level, so only this value can explain why one
        // reaches standard error and the other does not.
        g_verbose = 2;
        logf_(2, "loud detail\n");
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "loud detail\n");
    std::string text = get_file(log);
    EXPECT_NE(text.find("quiet detail"), std::string::npos) << "detail is always in the file";
    EXPECT_NE(text.find("loud detail"), std::string::npos);
}

TEST(Log, RedirectTakesOnlyThatThreadsMessagesWithoutPrefix)
{
    TmpDir d;
    std::string log = d / "Game.log", dump = d / "dump.txt";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        FILE *f = fopen(dump.c_str(), "w");
        tls_log_redirect = f;
        logf_(0, "thread dump line\n");
        // The redirect is per thread: this thread has its own, still null, so its line goes to the
        // usual places. Joining at once fixes the order of the lines checked below.
        std::thread([] { logf_(1, "other thread\n"); }).join();
        // Cleared before fclose, or the next message would go to a closed stream.
        tls_log_redirect = nullptr;
        fclose(f);
        logf_(1, "back\n");
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(get_file(dump), "thread dump line\n");
    EXPECT_EQ(o.err, "other thread\nback\n");
    std::string text = get_file(log);
    EXPECT_EQ(text.find("thread dump"), std::string::npos);
    EXPECT_TRUE(matches(text, std::string(kPrefix) + "other thread\n" + kPrefix + "back\n"))
        << text;
}

TEST(Log, UnwritableLogSaysSoOnceAndKeepsToStandardError)
{
    TmpDir d;
    // The directory is never made, so the log cannot be created.
    std::string log = d / "missing/Game.log";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        logf_(1, "one\n");
        logf_(1, "two\n");
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err,
              "Could not create the log " + log + ", so it only goes to the console.\none\ntwo\n");
}

// What stands at the log's name is never opened: a FIFO there cannot stop the run (the log
// then goes to the console only), and a link there is replaced, not truncated through.
TEST(Log, FifoOrLinkAtTheLogsNameIsNeverOpened)
{
    TmpDir d;
    ASSERT_TRUE(put_file(d / "precious", "keep me\n"));
    std::string log = d / "Game.log";
    ASSERT_EQ(symlink((d / "precious").c_str(), log.c_str()), 0);
    // Used for the link and then for the FIFO. The parent never sets a log file, so both children
    // start with a fresh logger.
    auto run = [&] {
        return isolated(d, [&] {
            alarm(10); // a child still waiting in open after 10 s ends by the alarm signal
            log_set_file(log.c_str());
            logf_(1, "hello\n");
        });
    };
    Outcome o = run();
    // Opening a FIFO for writing waits until there is a reader. A child stuck there would be ended
    // by the alarm, and WIFEXITED would then be false.
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    EXPECT_EQ(get_file(d / "precious"), "keep me\n");
    EXPECT_EQ(kiv_is_link(log.c_str()), 0);
    EXPECT_TRUE(matches(get_file(log), std::string(kPrefix) + "hello\n")) << get_file(log);

    // mkfifo fails if the name exists, and the first run left a regular file there.
    unlink(log.c_str());
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    o = run();
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    EXPECT_EQ(o.err,
              "Could not create the log " + log + ", so it only goes to the console.\nhello\n");
}

TEST(Log, CrashModeWritesWithoutPrefixAndDropsTheRedirect)
{
    TmpDir d;
    std::string log = d / "Game.log", dump = d / "dump.txt";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        logf_(1, "before\n");
        FILE *f = fopen(dump.c_str(), "w");
        tls_log_redirect = f;
        // The redirect is still set and its stream open at this point, so the empty dump checked
        // below shows that this call dropped it.
        log_crash_mode();
        logf_(0, "after the crash\n");
        fclose(f);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_TRUE(matches(get_file(log), std::string(kPrefix) + "before\nafter the crash\n"))
        << get_file(log);
    EXPECT_EQ(get_file(dump), "");
    EXPECT_EQ(o.err, "before\nafter the crash\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave)
{
    TmpDir d;
    std::string log = d / "Game.log";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        std::vector<std::thread> threads;
        // Level 2 goes to the file without filling standard error. Four threads with 200 lines
        // each make the 800 counted below.
        for (int t = 0; t < 4; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; i++)
                    logf_(2, "thread %d line %03d of the test\n", t, i);
            });
        for (std::thread &t : threads)
            t.join();
    });
    ASSERT_EQ(o.status, 0);
    std::string text = get_file(log);
    std::regex line(std::string(kPrefix) + "thread [0-3] line [0-9]{3} of the test");
    size_t lines = 0, start = 0;
    // Steps from line break to line break and matches each line whole, so a torn or mixed line
    // fails. The order between threads is left open.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, lines++)
        ASSERT_TRUE(std::regex_match(text.substr(start, nl - start), line))
            << text.substr(start, nl - start);
    EXPECT_EQ(lines, 800u);
    // Holds only if the file ends with a line break and no partial line follows.
    EXPECT_EQ(start, text.size());
}

// Takes the place of the message box and prints instead, so its text and its turn can be read from
// standard error.
static void test_box(const char *msg)
{
    fprintf(stderr, "box: %s\n", msg);
}

TEST(Fatal, LogsShowsAndEndsWithStatusOne)
{
    TmpDir d;
    std::string log = d / "Game.log", dump = d / "dump.txt";
    Outcome o = isolated(d, [&] {
        log_set_file(log.c_str());
        g_fatal_box = test_box;
        // A redirect must not swallow the fatal message.
        tls_log_redirect = fopen(dump.c_str(), "w");
        // Does not return, so the child never reaches the _exit(0) in isolated, and the status 1
        // must come from here.
        fatal("disk %s is full", "games");
    });
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 1);
    // The log line comes before the box, and the box gets the message without "FATAL: ".
    EXPECT_EQ(o.err, "FATAL: disk games is full\nbox: disk games is full\n");
    EXPECT_TRUE(matches(get_file(log), std::string(kPrefix) + "FATAL: disk games is full\n"))
        << get_file(log);
}

TEST(Fatal, DeathTestExitStatusIsOne)
{
    // EXPECT_EXIT runs the statement in a child process of its own and looks for the pattern in
    // what that child wrote on standard error.
    EXPECT_EXIT(fatal("stop %d", 1), testing::ExitedWithCode(1), "FATAL: stop 1");
}

TEST(Log, KivErrorPrefixesTheProgramName)
{
    TmpDir d;
    Outcome o = isolated(d, [] {
        // The child can report a wrong return value only through its exit status, so anything but
        // 1 ends it with 9.
        if (kiv_error("cannot read %s", "x.nso") != 1)
            _exit(9);
    });
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "TROQRecomp: cannot read x.nso\n");
}
