// The whole program on a game made from our own sources: start-up, code-module loading,
// the game's executable in guest memory, the main guest thread, supervisor calls, the
// service manager over IPC and the exit path, checked through the run's output.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct GameRun {
    int status;
    std::string out;
};

// Runs the program on a private copy of the game, with user folders inside it.
GameRun run_game(const std::string &extra)
{
    fs::path root = fs::temp_directory_path() / ("troq_e2e_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::copy(TROQ_E2E_GAME, root / "Game", fs::copy_options::recursive);
    std::string cmd = "cd '" + root.string() + "' && env -u APPDATA HOME='" +
                      (root / "home").string() + "' XDG_DATA_HOME='" + (root / "home").string() +
                      "' CI=true timeout 30 '" TROQ_PROGRAM "' --game='" +
                      (root / "Game").string() + "' -H " + extra + " 2>&1 </dev/null";
    GameRun r{-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    fs::remove_all(root);
    return r;
}

TEST(EndToEnd, GameTalksToTheServiceManagerAndExits)
{
    struct Case {
        const char *args;
        const char *game_line; // what the game reports about its requests
    };
    const Case cases[] = {
        {"", "e2e: port 0, nifm:u 0 with a handle, e2e:none 0, its cmd 1234 -> 0\n"},
        {"--auto_stub_ipc=0",
         "e2e: port 0, nifm:u 0 with a handle, e2e:none 0, its cmd 1234 -> 1ba0a\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args);
        GameRun r = run_game(k.args);
        EXPECT_EQ(r.status, 0) << r.out;
        for (const char *line :
             {"sm: GetServiceHandle(nifm:u)\n",
              "sm: service 'e2e:none' does not exist in TROQRecomp: using a stub\n",
              "sm: GetServiceHandle(e2e:none)\n", "The game exited (code 0)\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("[game] ") + k.game_line), std::string::npos) << r.out;
    }
}

} // namespace
