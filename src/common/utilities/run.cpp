// The child runner (see run.h).
//
// The pipe is read with poll so that a child that has ended is noticed even while a
// grandchild it left behind still holds the pipe open. The process group is killed while
// the child is still a zombie (waitid with WNOWAIT), so its id cannot have been reused.
#include "common/utilities/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/utilities/alloc.h"
#include "nx/runtime/platform/platform.h"

extern char **environ;

static const size_t kOutputCap = 1048576;

static bool env_dropped(const char *entry)
{
    static const char *const names[] = {"HOME", "USERPROFILE", "XDG_CONFIG_HOME"};
    const char *eq = strchr(entry, '=');
    size_t n = eq ? (size_t)(eq - entry) : strlen(entry);
    for (const char *name : names)
        if (strlen(name) == n && strncasecmp(entry, name, n) == 0)
            return true;
    return false;
}

static void keep_tail(std::string &out, const char *p, size_t n)
{
    if (n >= kOutputCap) {
        out.assign(p + n - kOutputCap, kOutputCap);
        return;
    }
    out.append(p, n);
    // Trimming only past twice the cap keeps the cost of dropping old bytes linear.
    if (out.size() > 2 * kOutputCap)
        out.erase(0, out.size() - kOutputCap);
}

// Answers 1 when the child has ended (still unreaped), 0 while it runs.
static int child_ended(pid_t pid)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return si.si_pid == pid;
}

static int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

static int run_captured(const char *const *argv, const char *workdir, const char *home,
                        std::string &out, KivTickFn tick, void *tick_arg)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // Exactly these three descriptors reach the child, whatever else we have open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (workdir)
        posix_spawn_file_actions_addchdir_np(&fa, workdir);
    // A fresh signal state: whatever we block or ignore is not the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_store;
    std::vector<char *> env;
    char **envp = environ;
    if (home) {
        for (char **e = environ; *e; e++)
            if (!env_dropped(*e))
                env.push_back(*e);
        env_store.push_back(std::string("HOME=") + home);
        env_store.push_back(std::string("USERPROFILE=") + home);
        for (std::string &s : env_store)
            env.push_back(s.data());
        env.push_back(nullptr);
        envp = env.data();
    }

    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &fa, &attr, (char *const *)argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return 127;
    }

    int rd = fds[0];
    fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
    char buf[8192];
    uint64_t last_tick = plat_ns();
    bool ended = false;
    size_t drained = 0; // bytes read after the child ended: leftovers may write for ever
    for (;;) {
        if (tick && plat_ns() - last_tick >= 1000000000ull) {
            last_tick = plat_ns();
            tick(tick_arg);
        }
        pollfd p{rd, POLLIN, 0};
        int r = poll(&p, 1, ended ? 0 : 50);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0) {
            ssize_t n = read(rd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0) {
                keep_tail(out, buf, (size_t)n);
                if (ended && (drained += (size_t)n) >= kOutputCap)
                    break;
            }
        } else if (r == 0 && ended) {
            break;
        }
        if (!ended)
            ended = child_ended(pid);
    }
    close(rd);
    // The pipe has closed; the child may still be running without its output.
    while (!ended) {
        if (tick) {
            if (plat_ns() - last_tick >= 1000000000ull) {
                last_tick = plat_ns();
                tick(tick_arg);
            }
            plat_sleep_ns(50000000);
            ended = child_ended(pid);
        } else {
            siginfo_t si;
            memset(&si, 0, sizeof si);
            ended = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) == 0 || errno != EINTR;
        }
    }
    kill(-pid, SIGKILL);
    return reap(pid);
}

int kiv_run_ticking(const char *const *argv, const char *workdir, const char *home, char **output,
                    KivTickFn tick, void *tick_arg)
{
    if (output)
        *output = nullptr;
    if (!argv || !argv[0])
        return 127;
    std::string out;
    int rc = run_captured(argv, workdir, home, out, tick, tick_arg);
    if (out.size() > kOutputCap)
        out.erase(0, out.size() - kOutputCap);
    if (!output) {
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        return rc;
    }
    char *p = (char *)kiv_alloc(out.size() + 1);
    memcpy(p, out.data(), out.size());
    p[out.size()] = 0;
    *output = p;
    return rc;
}

int kiv_run(const char *const *argv, const char *workdir, const char *home, char **output)
{
    return kiv_run_ticking(argv, workdir, home, output, nullptr, nullptr);
}
