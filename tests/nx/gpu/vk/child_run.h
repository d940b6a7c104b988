// Runs cases of this test program in a process of their own: a case that needs a fresh
// renderer (a second run of the program, a run with other start-up settings) is started as
// "/proc/self/exe --gtest_filter=FILTER" with extra environment variables, its output
// collected, and killed when it has not ended within its deadline.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// fcntl.h's O_SYNC would shadow the shader decoder's opcode of that name.
#undef O_SYNC

extern char **environ;

struct ChildResult {
    bool ok = false;  // ended by itself with status 0
    std::string text; // what it wrote on standard output
    // Its "child: KEY=VALUE" lines.
    std::map<std::string, std::string> values() const
    {
        std::map<std::string, std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("child: ", 0) == 0) {
                size_t eq = line.find('=');
                if (eq != std::string::npos)
                    out[line.substr(7, eq - 7)] = line.substr(eq + 1);
            }
        return out;
    }
};

inline ChildResult child_run(const std::string &filter,
                             const std::vector<std::pair<std::string, std::string>> &env,
                             int seconds = 60)
{
    ChildResult r;
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++)
        vars.push_back(*e);
    for (const auto &kv : env)
        vars.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string self = "/proc/self/exe", f = "--gtest_filter=" + filter;
    char *argv[] = {self.data(), f.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool killed = false;
    while (rc == 0) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        pollfd pf{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0) {
            ADD_FAILURE() << filter << " did not end within " << seconds << " s";
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[4096];
        ssize_t k = read(fds[0], buf, sizeof buf);
        if (k <= 0)
            break;
        r.text.append(buf, (size_t)k);
    }
    close(fds[0]);
    int st = 0;
    if (rc == 0)
        waitpid(pid, &st, 0);
    r.ok = rc == 0 && !killed && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return r;
}
