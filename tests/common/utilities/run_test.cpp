// The child runner: exit statuses, captured output and its cap, arguments passed as they
// stand, the child's folder, environment and descriptors, ticks, and children that leave
// something running behind them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/utilities/run.h"
#include "nx/runtime/platform/platform.h"

// The tests start real child programs through kiv_run or kiv_run_ticking and compare the returned
// status and the captured text with fixed expectations. Most go through run(), which takes its
// argument list by value, closes it with the null pointer that marks its end, and copies the
// captured buffer into a string before freeing it. A null buffer becomes "<null>", so a test can
// tell missing output from empty output. The children are ordinary tools such as sh, cat and
// printf, looked up on PATH. Tests that change the environment or standard output of this process
// undo that themselves.
static int run(std::vector<const char *> argv, std::string *out, const char *workdir = nullptr,
               const char *home = nullptr)
{
    argv.push_back(nullptr);
    char *o = nullptr;
    int rc = kiv_run(argv.data(), workdir, home, &o);
    *out = o ? o : "<null>";
    free(o);
    return rc;
}

TEST(Run, ExitStatuses)
{
    // A child ended by a signal is expected as 128 plus the signal number, so SIGKILL (9) gives
    // 137, and a program that cannot be started gives 127, as in a shell.
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        int want;
    } cases[] = {
        {"success", {"true"}, 0},
        {"an exit code", {"sh", "-c", "exit 3"}, 3},
        {"the largest exit code", {"sh", "-c", "exit 255"}, 255},
        {"killed by SIGKILL is not a success", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {"killed by SIGTERM", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"a program that is not there", {"/nonexistent/troq-no-such-program"}, 127},
        {"a name not on PATH", {"troq-no-such-program-anywhere"}, 127},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run(c.argv, &out), c.want) << c.name;
        EXPECT_NE(out, "<null>") << c.name << ": the output is always a string";
    }
    // The program exists and would return 0, so the 127 can only come from the missing folder.
    std::string out;
    EXPECT_EQ(run({"true"}, &out, "/nonexistent/folder"), 127)
        << "a working folder that is not there";
}

TEST(Run, CapturesStandardOutputAndErrorInOrder)
{
    // The line for standard error lies between two for standard output; that order survives only
    // if both streams end in the same pipe.
    std::string out;
    EXPECT_EQ(run({"sh", "-c", "echo one; echo two >&2; echo three"}, &out), 0);
    EXPECT_EQ(out, "one\ntwo\nthree\n");
}

TEST(Run, ArgumentsReachTheChildUnchanged)
{
    // No shell and no quoting between us and the child.
    std::string out;
    // printf repeats its format for each further argument, so every argument gets its own brackets
    // and the empty one shows as [].
    EXPECT_EQ(run({"printf", "[%s]", "ends in a backslash\\", "\"quoted\" 'single'", "",
                   " $HOME ; *", "a\\\\\"b"},
                  &out),
              0);
    EXPECT_EQ(out, "[ends in a backslash\\][\"quoted\" 'single'][][ $HOME ; *][a\\\\\"b]");
}

TEST(Run, OutputKeepsOnlyTheLastMebibyte)
{
    TmpDir d;
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {
        {"3 MiB", 3u << 20},
        {"exactly 1 MiB", 1u << 20},
        {"one byte over", (1u << 20) + 1},
        {"small", 1000},
    };
    for (const Case &c : cases) {
        std::string data(c.size, 0);
        for (size_t i = 0; i < c.size; i++)
            data[i] = (char)('a' + (i * 7 + i / 4096) % 26); // no two pieces alike
        std::string path = d / "data";
        ASSERT_TRUE(put_file(path, data));
        std::string out;
        ASSERT_EQ(run({"cat", path.c_str()}, &out), 0) << c.name;
        // For "one byte over" keep is 1048576 and the expected text starts at index 1, with 'h' (7
        // % 26) instead of 'a'. Neighbouring bytes always differ, so a window that is off by one
        // cannot match.
        size_t keep = c.size < (1u << 20) ? c.size : (1u << 20);
        EXPECT_EQ(out.size(), keep) << c.name;
        EXPECT_TRUE(out == data.substr(c.size - keep)) << c.name << ": not the last bytes";
    }
}

TEST(Run, WorkingFolderHomeAndStandardInput)
{
    TmpDir d;
    char *real = realpath(d.path.c_str(), nullptr);
    std::string out;
    EXPECT_EQ(run({"pwd", "-P"}, &out, d.path.c_str()), 0);
    EXPECT_EQ(out, std::string(real) + "\n");
    free(real);

    // With a home given, the child must lose XDG_CONFIG_HOME but keep unrelated variables. The
    // form ${NAME-unset} prints "unset" only when the variable is absent, not when it is merely
    // empty.
    setenv("XDG_CONFIG_HOME", "/somewhere/else", 1);
    setenv("TROQ_KEPT", "kept", 1);
    EXPECT_EQ(run({"sh", "-c", "echo \"$HOME|$USERPROFILE|${XDG_CONFIG_HOME-unset}|$TROQ_KEPT\""},
                  &out, nullptr, "/the/home"),
              0);
    EXPECT_EQ(out, "/the/home|/the/home|unset|kept\n");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TROQ_KEPT");

    // Standard input is empty: a child that reads it ends at once instead of waiting for us.
    EXPECT_EQ(run({"cat"}, &out), 0);
    EXPECT_EQ(out, "");
}

TEST(Run, OnlyTheStandardDescriptorsAreInherited)
{
    int fd = open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(fd, 0);
    // dup2 gives a copy without close-on-exec, so 57 stays open across exec unless the runner
    // closes it.
    ASSERT_EQ(dup2(fd, 57), 57);
    std::string out;
    EXPECT_EQ(
        run({"sh", "-c", "if [ -e /proc/self/fd/57 ]; then echo leaked; else echo closed; fi"},
            &out),
        0);
    EXPECT_EQ(out, "closed\n");
    close(57);
    close(fd);
}

static void count_tick(void *arg)
{
    ++*(int *)arg;
}

TEST(Run, TickIsCalledAboutOnceASecond)
{
    int ticks = 0;
    const char *argv[] = {"sh", "-c", "sleep 2.5; echo done", nullptr};
    char *out = nullptr;
    uint64_t t0 = plat_ns();
    EXPECT_EQ(kiv_run_ticking(argv, nullptr, nullptr, &out, count_tick, &ticks), 0);
    // Rounded down, a run of 2.6 s allows 2 ticks at most; on a slow machine the bound grows with
    // the measured time.
    uint64_t whole_seconds = (plat_ns() - t0) / 1000000000ull;
    EXPECT_STREQ(out, "done\n");
    free(out);
    EXPECT_GE(ticks, 2);
    EXPECT_LE((uint64_t)ticks, whole_seconds) << "never more often than once a second";
}

TEST(Run, ChildLeavingAProcessBehindDoesNotHoldUsUp)
{
    // The background sleep keeps the pipe open; the runner must notice that the child
    // itself ended, and take its process group down with it.
    TmpDir d;
    std::string pidfile = d / "pid";
    std::string script = "sleep 30 & echo $! > " + pidfile + "; echo started";
    uint64_t t0 = plat_ns();
    std::string out;
    EXPECT_EQ(run({"sh", "-c", script.c_str()}, &out), 0);
    // Ten seconds is far below the 30 s sleep, so waiting for the pipe to close would fail here.
    EXPECT_LT(plat_ns() - t0, 10000000000ull);
    EXPECT_EQ(out, "started\n");
    pid_t left = (pid_t)atoi(get_file(pidfile).c_str());
    ASSERT_GT(left, 0);
    // Killed is enough: whoever adopted it may take a while to reap the zombie.
    auto ended = [&] {
        std::string stat = get_file("/proc/" + std::to_string(left) + "/stat");
        // The stat line reads like "123 (sleep) Z 1 ...". The name may itself contain a
        // parenthesis, so the state is looked for after the last one.
        size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
    };
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = ended();
        if (!gone)
            plat_sleep_ns(10000000);
    }
    EXPECT_TRUE(gone) << "the process left behind is still running";
}

TEST(Run, WithoutAnOutputPointerTheOutputGoesToStandardOutput)
{
    TmpDir d;
    std::string path = d / "stdout";
    // Text still buffered must go out before descriptor 1 is redirected, or it would land in the
    // file.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    const char *argv[] = {"sh", "-c", "echo to us; exit 4", nullptr};
    int rc = kiv_run(argv, nullptr, nullptr, nullptr);
    fflush(stdout);
    // Standard output is restored before the checks, so that their failure messages do not go into
    // the file.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(get_file(path), "to us\n");
}
