// The built program, run as a user would run it: start-up switches it refuses, a dump it
// will not run, and a game whose recompiled code is missing. Each run happens in a fresh
// folder with APPDATA pointing inside it, and without a display, so nothing outside the
// folder is touched and no message box can wait for a click.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string program = std::string(TROQ_BINARY_DIR) + "/TROQRecomp";
const std::string fixtures = std::string(TROQ_BINARY_DIR) + "/runtime_fixtures/";

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

struct ProgramTest : ::testing::Test {
    TmpDir tmp{"program"};
    fs::path dir = tmp.path;

    Outcome run(const std::string &exe, std::vector<std::string> args)
    {
        pid_t pid = start(exe, std::move(args), dir / "out.txt", dir / "err.txt");
        Outcome r;
        if (pid < 0)
            return r;
        r.status = wait_status(pid);
        r.out = get_file(dir / "out.txt");
        r.err = get_file(dir / "err.txt");
        return r;
    }

    // The exit status (128 + signal for a run ended by a signal). No run of these tests
    // lasts long: one still going after 30 s is stuck, fails the test and is killed.
    static int wait_status(pid_t pid)
    {
        int st = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "still running after 30 s";
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // Starts the program in the test's folder with its output in the two files; the pid, or
    // -1 after a failure.
    pid_t start(const std::string &exe, std::vector<std::string> args, const fs::path &out,
                const fs::path &err)
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("DISPLAY=", 0) && v.rfind("WAYLAND_DISPLAY=", 0) && v.rfind("APPDATA=", 0))
                env.push_back(v);
        }
        env.push_back("APPDATA=" + (dir / "appdata").string());
        std::vector<char *> envp, argv;
        for (auto &v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), exe);
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        int e = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (e != 0) {
            ADD_FAILURE() << "cannot start " << exe;
            return -1;
        }
        return pid;
    }

    // A prepared game built from the fixtures: the fixture code module and the guest
    // executable it stands for, in games/Game.
    fs::path prepare_game()
    {
        fs::path game = dir / "games" / "Game";
        fs::create_directories(game / "Game_data" / "exefs");
        fs::copy_file(fixtures + "good_code.dll", game / "Game_code.dll");
        std::string pack =
            std::string(TROQ_NXPACK) + " nso " + fixtures + "guest.elf " +
            (game / "Game_data" / "exefs" / "main").string() +
            // the build id the fixture module was recompiled from
            " --build-id=B1D00102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E";
        EXPECT_EQ(system(pack.c_str()), 0) << pack;
        return game;
    }
};

} // namespace

TEST_F(ProgramTest, UnknownStartupSwitchesEndWithStatusTwo)
{
    for (const char *arg : {"-fv", "-q"}) {
        Outcome r = run(program, {arg});
        EXPECT_EQ(r.status, 2) << arg;
        EXPECT_EQ(r.err, std::string("TROQRecomp: unknown startup option: ") + arg + "\n");
    }
}

TEST_F(ProgramTest, SettingsListingNeedsNoGame)
{
    Outcome r = run(program, {"--settings"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One tab-separated line per visible key: section, key, default, type, range, help...
    EXPECT_EQ(r.out.rfind("Display\tdocked\t", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nDebug\tlog\t1\tint\t"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\tframes\t"), std::string::npos) << "unattended keys are not listed";
    EXPECT_FALSE(fs::exists(dir / "appdata"));
}

TEST_F(ProgramTest, OutputToAClosedPipeDoesNotKillTheProgram)
{
    // `TROQRecomp ... | head -1` must not end the game when head exits: writes fail, the
    // program goes on.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
    std::string a0 = program, a1 = "--settings";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, &at, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(p[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_FALSE(WIFSIGNALED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(ProgramTest, DumpIsRefused)
{
    Outcome r = run(program, {"--game=some/Game.nsp", "-H"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FATAL: some/Game.nsp is a game dump. TROQRecomp does not run dumps"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "appdata")) << "refused before any user folder was made";
}

TEST_F(ProgramTest, GameWithoutItsCodeIsReported)
{
    fs::create_directories(dir / "games" / "Game");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string module;
    } cases[] = {
        {"game folder", {"--game=games/Game", "-H"}, "games/Game/Game_code.dll"},
        {"game file name", {"--game=games/Other.exe", "-H"}, "games/Other_code.dll"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(program, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Cannot find the recompiled code: " + c.module), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("FATAL: Could not load the game's recompiled code.\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(ProgramTest, RuntimeCopyRunsTheGameItIsNamedAfter)
{
    fs::create_directories(dir / "games");
    fs::copy_file(program, dir / "games" / "Game.exe");
    Outcome r = run((dir / "games" / "Game.exe").string(), {"-H"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot find the recompiled code: " +
                         (dir / "games" / "Game_code.dll").string()),
              std::string::npos)
        << r.err;
}

// A prepared game built from the fixtures: the fixture code module and the guest
// executable it stands for. Headless, with a limit, the run needs nobody to end it.
TEST_F(ProgramTest, UnattendedHeadlessRunEndsByItself)
{
    fs::path game = prepare_game();

    struct Case {
        const char *name;
        std::string limit;
        uint64_t min_ms;
        bool guest_ran; // the run lasts long enough for the main guest thread to log
    } cases[] = {
        {"frame limit", "--frames=0", 0, false},
        {"time limit", "--seconds=1", 1000, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = std::chrono::steady_clock::now();
        Outcome r = run(program, {"--game=games/Game", "-H", c.limit, "-v"});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_EQ(r.status, 0) << r.err;
        // Guest threads still running may log after the exit line, before the process ends.
        EXPECT_NE(r.err.find("\nframes=0 hash=0000000000000000\n"), std::string::npos) << r.err;
        EXPECT_GE((uint64_t)ms, c.min_ms);
        // The log opens in the state folder (beside a game outside any application folder)
        // and starts with what was logged before it opened.
        std::string log = get_file(game / "Game.log");
        EXPECT_NE(log.find("TROQRecomp - Fixture Game"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(dir / "Game.log"));
        // The main guest thread started at the executable's text (guest thread ids start at 80).
        if (c.guest_ran) {
            EXPECT_NE(log.find("[thread 80] starts at 8000000"), std::string::npos) << log;
        }
        // A one-run limit is not written into the settings file.
        std::string ini = get_file(game / "Game.ini");
        EXPECT_NE(ini.find("[Display]"), std::string::npos);
        EXPECT_EQ(ini.find("\nframes="), std::string::npos) << ini;
        EXPECT_EQ(ini.find("\nseconds="), std::string::npos) << ini;
    }
}

// Two instances started together on one game both rewrite its settings file at start. Killed
// at random moments, they must never leave it cut off or lost, a reader must never see a
// partial file meanwhile, and neither may report a failed replace that did not happen.
TEST_F(ProgramTest, TwoInstancesKilledAtRandomNeverLeaveAPartialSettingsFile)
{
    fs::path game = prepare_game();
    fs::path ini = game / "Game.ini";
    std::string launcher = "[Launcher]\n";
    for (int i = 0; i < 5000; i++)
        launcher += "entry_" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
    ASSERT_TRUE(put_file(ini.string(), launcher));
    // Whole: as it was first, or rewritten with the launcher's block at its end, byte for
    // byte, after the engine's sections.
    auto whole = [&](const std::string &text) {
        return text == launcher ||
               (text.size() > launcher.size() && text.rfind("; =====", 0) == 0 &&
                text.compare(text.size() - launcher.size() - 1, launcher.size() + 1,
                             "\n" + launcher) == 0);
    };
    unsigned seed = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 40; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::atomic<bool> stop{false};
        std::atomic<int> partial{0};
        std::thread reader([&] {
            while (!stop) {
                std::string text = get_file(ini.string());
                if (!text.empty() && !whole(text))
                    partial++;
            }
        });
        // Both wait while a file exists and are let through together by its removal, so
        // that their start-up rewrites happen at the same moment.
        fs::path hold = dir / "hold";
        ASSERT_TRUE(put_file(hold.string(), ""));
        pid_t pids[2];
        for (int i = 0; i < 2; i++)
            pids[i] = start("/bin/sh",
                            {"-c", "while [ -e hold ]; do :; done; exec \"$0\" \"$@\"", program,
                             "--game=games/Game", "-H", "--seconds=2"},
                            dir / ("out" + std::to_string(i)), dir / ("err" + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::remove(hold);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
        for (pid_t pid : pids)
            if (pid > 0)
                kill(pid, SIGKILL);
        for (pid_t pid : pids)
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        stop = true;
        reader.join();
        EXPECT_EQ(partial.load(), 0) << "a reader saw a partial file";
        std::string text = get_file(ini.string());
        ASSERT_TRUE(whole(text)) << text.size() << " bytes left";
        for (int i = 0; i < 2; i++) {
            std::string err = get_file(dir / ("err" + std::to_string(i)));
            EXPECT_EQ(err.find("could not be"), std::string::npos) << err;
        }
    }
}

// A FIFO put where start-up expects one of the game's files: the run never waits on it. It
// ends with the file named, or goes on without it where the file is optional.
TEST_F(ProgramTest, FifoInPlaceOfAnyFileNeverStopsStartUp)
{
    fs::path game = prepare_game();
    struct Case {
        const char *file; // below the game folder
        int status;
        std::string said;
    } cases[] = {
        {"Game_code.dll", 1,
         "Cannot load the recompiled code: games/Game/Game_code.dll\nnot a regular file\n"},
        // Inside the data folder the filesystem index refuses the FIFO before anything
        // would open it.
        {"Game_data/exefs/main", 1,
         "FATAL: Could not index game filesystem games/Game/Game_data/ (error 4: a bad name, a "
         "link, a device or a hard-linked file at "},
        {"Game_data/exefs/main.npdm", 1,
         "FATAL: Could not index game filesystem games/Game/Game_data/ (error 4: a bad name, a "
         "link, a device or a hard-linked file at "},
        {"Game.hints", 0,
         "hints: games/Game/Game.hints is not a regular file, so it is not read\n"},
        {"Game.ini", 0,
         "settings: games/Game/Game.ini could not be read, so the defaults apply and it is left as "
         "it is\n"},
        {"Game.log", 0,
         "Could not create the log games/Game/Game.log, so it only goes to the console.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        fs::path f = game / c.file;
        fs::path keep = f.string() + ".keep";
        if (fs::exists(f))
            fs::rename(f, keep);
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
        Outcome r = run(program, {"--game=games/Game", "-H", "--frames=0"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        fs::remove(f);
        if (fs::exists(keep))
            fs::rename(keep, f);
    }
}

// Ctrl+C (or a termination request) ends a running game in order: the final settings poll,
// the exit save and the exit line, no temporary file left, and the signal's status.
TEST_F(ProgramTest, InterruptEndsTheRunInOrder)
{
    fs::path game = prepare_game();
    struct Case {
        int sig, status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        fs::remove(game / "Game.log");
        pid_t pid = start(program, {"--game=games/Game", "-H", "--seconds=20"}, dir / "out.txt",
                          dir / "err.txt");
        ASSERT_GT(pid, 0);
        // Running once the main guest thread has started.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (get_file(game / "Game.log").find("starts at") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, c.sig);
        EXPECT_EQ(wait_status(pid), c.status);
        std::string log = get_file(game / "Game.log");
        ASSERT_GE(log.size(), 6u) << log;
        EXPECT_EQ(log.substr(log.size() - 6), "Exit.\n") << log;
        for (auto &e : fs::directory_iterator(game))
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
}
