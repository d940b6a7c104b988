// Child stages of the dump pipeline (see driver.h).
//
// A stage is started with posix_spawn and an argument vector, so every argument reaches
// the child unchanged (no shell, no quoting). The child leads a process group of its own:
// a Ctrl+C at the terminal reaches only us, and we end the whole group, grandchildren
// included. The group is also killed when the child ends on its own, while the child is
// still an unreaped zombie, so its id cannot have been reused by then.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/utilities/log.h"
#include "nx/runtime/driver/driver.h"

extern char **environ;

namespace {

// Set by the interrupt handler, read by the waiting loop between its 50 ms waits.
volatile sig_atomic_t g_interrupted;

void on_interrupt(int)
{
    g_interrupted = 1;
}

// Ctrl+C, Ctrl+\ (the terminal's quit key), and being asked to end or losing the
// terminal: each ends the stage's process group instead of leaving it running.
const int k_stop_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int k_nstop = sizeof k_stop_signals / sizeof k_stop_signals[0];

struct Handlers {
    struct sigaction old[k_nstop];
};

void install(Handlers *h)
{
    g_interrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < k_nstop; i++)
        sigaction(k_stop_signals[i], &sa, &h->old[i]);
}

void restore(const Handlers *h)
{
    for (int i = 0; i < k_nstop; i++)
        sigaction(k_stop_signals[i], &h->old[i], nullptr);
}

// 1 when the child has ended (still unreaped), 0 while it runs, -1 on an error.
int ended(pid_t pid)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == EINTR ? 0 : -1;
    return si.si_pid == pid;
}

int reap(pid_t pid, int *status)
{
    while (waitpid(pid, status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

int cannot(const char *stage, const char *program, const char *workdir, int err)
{
    return kiv_error("%s: cannot start or wait for %s%s%s (%s)", stage, program,
                     workdir ? " in " : "", workdir ? workdir : "", strerror(err));
}

} // namespace

int kiv_run_stage(const char *const *argv, const char *workdir, const char *stage)
{
    Handlers handlers;
    install(&handlers);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // A stage in a background process group must not stop on a terminal read.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (workdir)
        posix_spawn_file_actions_addchdir_np(&fa, workdir);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int err = strchr(argv[0], '/')
                  ? posix_spawn(&pid, argv[0], &fa, &attr, (char *const *)argv, environ)
                  : posix_spawnp(&pid, argv[0], &fa, &attr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        restore(&handlers);
        return cannot(stage, argv[0], workdir, err);
    }

    int rc = -1;
    for (;;) {
        if (g_interrupted) {
            kill(-pid, SIGKILL);
            int status;
            reap(pid, &status);
            kiv_error("%s interrupted. You can run the same command again.", stage);
            rc = 130;
            break;
        }
        int e = ended(pid);
        if (e < 0) {
            int saved = errno;
            kill(-pid, SIGKILL);
            int status;
            reap(pid, &status);
            rc = cannot(stage, argv[0], workdir, saved);
            break;
        }
        if (e == 1) {
            kill(-pid, SIGKILL); // whatever the stage left running
            int status = 0;
            if (reap(pid, &status) != 0) {
                rc = cannot(stage, argv[0], workdir, errno);
            } else if (WIFEXITED(status)) {
                rc = WEXITSTATUS(status);
                if (rc != 0)
                    kiv_error("%s failed (exit status %d). You can run the same command again.",
                              stage, rc);
            } else if (WIFSIGNALED(status)) {
                rc = 128 + WTERMSIG(status);
                kiv_error("%s failed (ended by signal %d, %s). You can run the same command again.",
                          stage, WTERMSIG(status), strsignal(WTERMSIG(status)));
            } else {
                rc = 1;
            }
            break;
        }
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr); // a signal cuts it short, which is what we want
    }
    restore(&handlers);
    return rc;
}

int kiv_run_debug_stage(const char *const *argv, const char *workdir, const char *stage)
{
    return kiv_run_stage(argv, workdir, stage);
}
