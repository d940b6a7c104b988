// The launcher in the built program, run as a user runs it, on a private X display: when it
// opens and when it does not, the whole road from the main dialog to the game (driven by a
// GTK module loaded into the program), and the setup lock between two launchers of one
// install folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/runtime/launcher_dialog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_mods.h"
#include "nx/runtime/platform/file_lock.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string program = std::string(TROQ_BINARY_DIR) + "/TROQRecomp";
const std::string fixtures = std::string(TROQ_BINARY_DIR) + "/runtime_fixtures/";

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    std::string out, err; // file paths
};

struct LauncherProgram : ::testing::Test {
    TmpDir tmp{"launcher"};
    fs::path dir = tmp.path;
    Xvfb x{"1280x1024x24"};

    void SetUp() override { ASSERT_TRUE(x.error.empty()) << x.error; }

    // The program copied into an install folder of its own under a name.
    fs::path install(const std::string &name = "TROQRecomp")
    {
        fs::path inst = dir / "inst";
        fs::create_directories(inst);
        fs::copy_file(program, inst / name, fs::copy_options::overwrite_existing);
        return inst;
    }

    // The prepared game: the fixture code module and its guest executable, the RomFS images
    // (the translation's holds one file, the original none) and two mods.
    void prepare(const fs::path &inst)
    {
        fs::create_directories(inst / "TROQ_data" / "exefs");
        fs::create_directories(inst / "TROQ_data" / "translations" / "es");
        fs::copy_file(fixtures + "good_code.dll", inst / "TROQ_code.dll");
        std::string pack =
            std::string(TROQ_NXPACK) + " nso " + fixtures + "guest.elf " +
            (inst / "TROQ_data" / "exefs" / "main").string() +
            " --build-id=B1D00102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E";
        ASSERT_EQ(system(pack.c_str()), 0) << pack;
        fs::create_directories(dir / "empty");
        fs::create_directories(dir / "es");
        ASSERT_TRUE(put_file(dir / "es" / "hola.txt", "hola"));
        ASSERT_EQ(fs_pack_romfs_directory((dir / "empty").c_str(),
                                          (inst / "TROQ_data" / "romfs.bin").c_str(), nullptr,
                                          nullptr, nullptr),
                  0);
        ASSERT_EQ(fs_pack_romfs_directory(
                      (dir / "es").c_str(),
                      (inst / "TROQ_data" / "translations" / "es" / "romfs.bin").c_str(), nullptr,
                      nullptr, nullptr),
                  0);
        fs::create_directories(inst / "mods" / "alpha" / "romfs");
        fs::create_directories(inst / "mods" / "beta" / "romfs");
        ASSERT_TRUE(put_file(inst / "mods" / "alpha" / "mod.ini", "[Mod]\nname=Alpha\n"));
        ASSERT_TRUE(put_file(inst / "mods" / "alpha" / "romfs" / "a.txt", "a"));
        ASSERT_TRUE(put_file(inst / "mods" / "beta" / "romfs" / "b.txt", "b"));
    }

    // Starts the program in the test's folder; with_display puts it on the private display.
    // stdin_pipe makes it a scripted run (message boxes print, never wait).
    Child start(const fs::path &exe, std::vector<std::string> args, bool with_display,
                std::vector<std::string> extra_env = {}, bool stdin_pipe = false,
                const std::string &tag = "run")
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string v = *e;
            bool drop = false;
            for (const char *k : {"DISPLAY=", "WAYLAND_DISPLAY=", "APPDATA=", "CI=",
                                  "XDG_RUNTIME_DIR=", "GTK_MODULES="})
                drop |= v.rfind(k, 0) == 0;
            if (!drop)
                env.push_back(v);
        }
        env.push_back("APPDATA=" + (dir / "appdata").string());
        env.push_back("NO_AT_BRIDGE=1");
        if (with_display)
            for (auto &l : x.env_lines())
                env.push_back(l);
        else
            env.push_back("XDG_RUNTIME_DIR=" + x.runtime.path);
        for (auto &l : extra_env)
            env.push_back(l);
        std::vector<char *> envp, argv;
        for (auto &v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), exe.string());
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Child c;
        c.out = (dir / (tag + ".out")).string();
        c.err = (dir / (tag + ".err")).string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        int p[2] = {-1, -1};
        if (stdin_pipe && pipe(p) == 0)
            posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (p[0] >= 0) {
            close(p[0]);
            close(p[1]); // the child reads the end of a script
        }
        if (e != 0) {
            ADD_FAILURE() << "cannot start " << exe;
            c.pid = -1;
        }
        return c;
    }

    // The exit status (128 + signal); a run still going at the deadline fails and is killed.
    static int wait_status(pid_t pid, int seconds = 30)
    {
        int st = 0;
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "still running after " << seconds << " s";
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // Waits until pred holds, at most seconds; false at the deadline.
    static bool wait_for(const std::function<bool()> &pred, int seconds)
    {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static void end(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::string ini_value(const fs::path &file, const char *section, const char *key)
{
    char v[512];
    launcher_ini_read(file.c_str(), section, key, "(missing)", v, sizeof v);
    return v;
}

} // namespace

// Started with an argument, under another name or with no display, the launcher does not
// open: the program goes on as the command-line tool or runtime it then is, and the
// launcher's languages are never written.
TEST_F(LauncherProgram, DoesNotOpen)
{
    fs::path inst = install();
    fs::copy_file(program, inst / "Game");
    struct Row {
        const char *name, *tag;
        std::string exe;
        std::vector<std::string> args;
        bool display;
        int status;
        std::string err; // a line the run must print
    } rows[] = {
        {"any argument", "argument", "TROQRecomp", {"--settings"}, true, 0, ""},
        {"another name",
         "name",
         "Game",
         {},
         true,
         1,
         "Cannot find the recompiled code: " + (inst / "Game_code.dll").string()},
        {"no display",
         "nodisplay",
         "TROQRecomp",
         {},
         false,
         1,
         "TROQRecomp: no display for the launcher; run TROQRecomp --game=FOLDER to play a "
         "prepared game (TROQRecomp -h lists the options)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Child c = start(inst / r.exe, r.args, r.display, {"SDL_VIDEODRIVER=dummy"}, false, r.tag);
        ASSERT_GT(c.pid, 0);
        EXPECT_EQ(wait_status(c.pid), r.status);
        std::string err = get_file(c.err);
        EXPECT_NE(err.find(r.err), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(inst / "langs"));
    }
    // Without a display the run goes on as a start of the runtime copy it is.
    std::string err = get_file(dir / "nodisplay.err");
    EXPECT_NE(
        err.find("Cannot find the recompiled code: " + (inst / "TROQRecomp_code.dll").string()),
        std::string::npos)
        << err;
    EXPECT_NE(get_file(dir / "argument.out").find("Display\tdocked\t"), std::string::npos)
        << "--settings printed its listing";
}

// The road a user takes: the program opens the main dialog, the drive switches to English,
// changes settings on every tab and presses "&Jugar"; the same process then runs the game
// beside it with the settings, the mods and the translation chosen.
TEST_F(LauncherProgram, MainDialogToTheGame)
{
    fs::path inst = install();
    prepare(inst);
    std::string report = (dir / "drive.txt").string();
    Child c =
        start(inst / "TROQRecomp", {}, true,
              {"GTK_MODULES=" + std::string(TROQ_DRIVE_MODULE), "LAUNCHER_DRIVE_REPORT=" + report,
               "LAUNCHER_DRIVE_LANGS=" + (inst / "langs").string(), "SDL_VIDEODRIVER=dummy"});
    ASSERT_GT(c.pid, 0);
    bool driven =
        wait_for([&] { return get_file(report).find("done\n") != std::string::npos; }, 60);
    // The game's log beside it shows the run: the translation's RomFS and the mod.
    fs::path log = inst / "TROQ.log";
    bool ran = driven && wait_for(
                             [&] {
                                 std::string l = get_file(log);
                                 return l.find("mods: applied beta") != std::string::npos;
                             },
                             60);
    kill(c.pid, SIGINT);
    int st = 0;
    if (!wait_for([&] { return waitpid(c.pid, &st, WNOHANG) == c.pid; }, 10))
        end(c.pid);
    EXPECT_TRUE(driven) << get_file(c.err);
    EXPECT_EQ(get_file(report), "done\n");
    EXPECT_TRUE(ran) << get_file(log) << get_file(c.err);
    std::string l = get_file(log);
    // TROQ_LANGUAGE=es: the translation's image is the game's RomFS.
    EXPECT_NE(l.find("translation: translations/es/romfs.bin"), std::string::npos) << l;

    // What the dialog wrote, read back.
    fs::path ini = inst / "TROQ.ini";
    struct Key {
        const char *section, *key, *value;
    } keys[] = {
        {"Launcher", "translation", "es"},
        {"Launcher", "ui_language", "en"},
        {"Performance", "fps_limit", "45"},
        {"Graphics", "resolution", "1.5"},
        {"Display", "fullscreen", "1"},
        {"Graphics", "vsync", "1"},
        {"Graphics", "shadows", "0"},
        {"Controllers", "gamepad_swap_ab", "1"},
        {"Controllers", "gamepad_deadzone", "35"},
        {"Controllers", "gamepad_rumble", "70"},
    };
    for (const Key &k : keys)
        EXPECT_EQ(ini_value(ini, k.section, k.key), k.value) << k.section << "/" << k.key << "\n"
                                                             << get_file(ini);
    char alpha[17], beta[17];
    snprintf(alpha, sizeof alpha, "%016llx", (unsigned long long)launcher_fnv_utf16("alpha", 0));
    snprintf(beta, sizeof beta, "%016llx", (unsigned long long)launcher_fnv_utf16("beta", 0));
    EXPECT_EQ(ini_value(ini, "Mods", beta), "1");
    EXPECT_EQ(ini_value(ini, "Mods", alpha), "0");
    EXPECT_EQ(ini_value(ini, "Mods", "order"), std::string(beta) + "," + alpha);
    EXPECT_EQ(get_file(inst / "mods" / "active.txt"), "beta\n");

    fs::path discord = inst / "TROQ.discord.ini";
    EXPECT_EQ(get_file(discord).substr(0, 2), "\xFF\xFE");
    struct Key discord_keys[] = {
        {"Discord", "application_id", "123456789012345678"},
        {"Discord", "details", "Jugando · ñandú"},
        {"Discord", "context", "Zona 1"},
        {"Discord", "normal_image", ""},
        {"Discord", "dlc_image", ""},
        {"Discord", "enabled", "1"},
        {"Discord", "show_time", "0"},
    };
    for (const Key &k : discord_keys)
        EXPECT_EQ(ini_value(discord, k.section, k.key), k.value) << k.key;
}

// Two launchers of one install folder: while the first has the setup open the second is
// told so and does not enter; once the first is killed, the next one can.
TEST_F(LauncherProgram, OneSetupPerInstallFolder)
{
    fs::path inst = install(); // nothing prepared: the launcher goes to the setup
    setenv("XDG_RUNTIME_DIR", x.runtime.path.c_str(), 1); // where the children keep the lock
    std::string lock = launcher_setup_lock_path((inst.string() + "/").c_str());
    ASSERT_EQ(lock.rfind(x.runtime.path, 0), 0u);
    auto held = [&] {
        int fd = plat_lock_file(lock.c_str());
        if (fd >= 0)
            plat_unlock_file(fd);
        return fd < 0;
    };
    Child first = start(inst / "TROQRecomp", {}, true, {}, false, "first");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(wait_for(held, 30)) << get_file(first.err);

    Child second = start(inst / "TROQRecomp", {}, true, {}, true, "second");
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(wait_status(second.pid), 0);
    EXPECT_NE(
        get_file(second.err)
            .find("Preparar TROQ: Ya hay una preparación del juego abierta en esta carpeta.\n"),
        std::string::npos)
        << get_file(second.err);

    end(first.pid);
    EXPECT_FALSE(held());
    Child third = start(inst / "TROQRecomp", {}, true, {}, false, "third");
    ASSERT_GT(third.pid, 0);
    EXPECT_TRUE(wait_for(held, 30)) << get_file(third.err);
    end(third.pid);
}
