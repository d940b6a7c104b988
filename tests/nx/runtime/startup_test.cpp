// Start-up helpers: the switches, dump names, the game's name and folder, the game path
// chosen from the command line, one-run overrides, and the launcher's play argument.
#include "nx/runtime/startup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nx/runtime/launcher.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

namespace {

// argv built from a list, with the program name first.
struct Args {
    // Owns the characters that ptr points into, so it must stay unchanged once ptr is filled.
    std::vector<std::string> text;
    std::vector<char *> ptr;
    explicit Args(std::vector<std::string> a) : text(std::move(a))
    {
        // The program name goes in before any pointer is taken: inserting moves the other strings,
        // and a short string that keeps its characters inside the object would leave a stale
        // pointer behind.
        text.insert(text.begin(), "TROQRecomp");
        for (auto &t : text)
            ptr.push_back(t.data());
        // Ends the array with a null as main's argv does. argc() counts text rather than ptr, so
        // the null is not counted: no arguments gives an argc of 1.
        ptr.push_back(nullptr);
    }
    int argc() const { return (int)text.size(); }
    char **argv() { return ptr.data(); }
};

} // namespace

// Runs each argument list through kiv_startup_options and compares the return code, the text on
// standard error and the two globals it sets. When fullscreen is given more than once the last one
// holds: "--fullscreen=0" then "-f" ends at 1. Short switches are matched whole, so "-fv" is
// refused although "-f" and "-v" are each accepted.
TEST(Startup, StartupSwitches)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        // A fullscreen of -1 means the command line did not choose, which is distinct from an
        // explicit 0.
        int headless, fullscreen;
        const char *error; // the argument named on standard error
    } cases[] = {
        {{}, 0, 0, -1, nullptr},
        {{"-H"}, 0, 1, -1, nullptr},
        {{"--headless", "-v", "-x", "--recomp", "-r", "--extract"}, 0, 1, -1, nullptr},
        {{"-f"}, 0, 0, 1, nullptr},
        {{"--fullscreen"}, 0, 0, 1, nullptr},
        {{"--fullscreen=1", "--fullscreen=0"}, 0, 0, 0, nullptr},
        {{"--fullscreen=0", "-f"}, 0, 0, 1, nullptr},
        {{"--game=x", "--log=2", "Game", "--anything"}, 0, 0, -1, nullptr},
        {{"--", "-q", "--fullscreen=7"}, 0, 0, -1, nullptr},
        {{"-fv"}, 2, 0, -1, "-fv"},
        {{"-q"}, 2, 0, -1, "-q"},
        {{"-"}, 2, 0, -1, "-"},
        {{"-Hf"}, 2, 0, -1, "-Hf"},
        {{"--headless=1"}, 2, 0, -1, "--headless=1"},
        {{"--fullscreen=2"}, 2, 0, -1, "--fullscreen=2"},
        {{"--fullscreen="}, 2, 0, -1, "--fullscreen="},
    };
    for (auto &c : cases) {
        Args a(c.args);
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        // The switches land in globals, so each row starts from the unset values; otherwise "-H"
        // in one row would still read as 1 in the next.
        g_opt_headless = 0;
        g_cli_fullscreen = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kiv_startup_options(a.argc(), a.argv()), c.rc);
        std::string err = testing::internal::GetCapturedStderr();
        // A refused row checks only the return code and the message. Its headless and fullscreen
        // columns are not compared.
        if (c.error) {
            EXPECT_EQ(err, std::string("TROQRecomp: unknown startup option: ") + c.error + "\n");
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(g_opt_headless, c.headless);
            EXPECT_EQ(g_cli_fullscreen, c.fullscreen);
        }
    }
    g_opt_headless = 0;
    g_cli_fullscreen = -1;
}

// The ending is compared without regard to case and must be the whole ending, so "a.nspx" and
// "a.ns" are not dumps. It is taken from the part after the last separator, "/" or "\\", so
// "dir.nsp/Game" is not one either, while a bare ".nsp" is.
TEST(Startup, DumpNames)
{
    struct Case {
        const char *path;
        int dump;
    } cases[] = {
        {"Game.nsp", 1}, {"dir/Game.XCI", 1}, {"a.xcz", 1},         {"a.NsZ", 1},
        {"a.nca", 1},    {"a.nro", 1},        {"a.nso", 1},         {"C:\\games\\a.nsp", 1},
        {"Game", 0},     {"Game.exe", 0},     {"a.nspx", 0},        {"a.ns", 0},
        {"a.", 0},       {"dir.nsp/Game", 0}, {"dir.nsp\\Game", 0}, {".nsp", 1},
        {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(is_dump(c.path), c.dump) << c.path;
}

// kiv_set_game splits a path into g_exename and g_exedir. The folder keeps its closing separator
// in the style it was given, and is empty when the path has none.
TEST(Startup, GameNameAndFolder)
{
    namespace fs = std::filesystem;
    // The folder rows need a folder that really exists, since "a/Game" and t + "/Game" differ only
    // in what is on disk. The process id in the name keeps test runs going at the same time apart.
    fs::path tmp = fs::temp_directory_path() / ("troq-startup-" + std::to_string(getpid()));
    fs::create_directories(tmp / "Game");
    const std::string t = tmp.string();
    struct Case {
        std::string path, name, dir;
    } cases[] = {
        {"Game.exe", "Game", ""},
        {"games/Game/Game.exe", "Game", "games/Game/"},
        {"games/Game/Game.EXE", "Game", "games/Game/"},
        {"games\\Game\\Game.exe", "Game", "games\\Game\\"},
        {"/opt/Game.AppImage", "Game", "/opt/"},
        {"games/Game/Game_code.dll", "Game", "games/Game/"},
        {"games/Game/Game_code.so", "Game", "games/Game/"},
        {"games/_code.so", "_code.so", "games/"}, // nothing before the ending: kept whole
        {"games/_code.dll", "_code.dll", "games/"},
        {"games/G_code.so", "G", "games/"},
        {"games/G_code.dll", "G", "games/"},
        {"games/Game.tar.exe", "Game.tar", "games/"},
        {"games/Game.bin", "Game.bin", "games/"},
        {"a/Game", "Game", "a/"},            // not a folder: a file named Game
        {t + "/Game", "Game", t + "/Game/"}, // a folder names the game inside it
        {t + "/Game/", "Game", t + "/Game/"},
        {t + "/Game//", "Game", t + "/Game/"},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (auto &c : cases) {
        kiv_set_game(c.path.c_str());
        EXPECT_EQ(std::string(g_exename), c.name) << c.path;
        EXPECT_EQ(std::string(g_exedir), c.dir) << c.path;
    }
    // Only the first 1,023 characters count: the separators cut off there do not matter.
    std::string deep = t + "/Game";
    // The string is over 1,100 characters long, so the cut falls among the trailing separators and
    // the name before them survives. This relies on the temporary folder's own path being well
    // short of the limit.
    kiv_set_game((deep + std::string(1100, '/')).c_str());
    EXPECT_EQ(std::string(g_exename), "Game");
    fs::remove_all(tmp);
    g_exename[0] = g_exedir[0] = 0;
}

// The order of choice shown here is a dump, then the last non-empty --game, then the AppImage
// file, then the program itself. A dump comes back through the last parameter, and the returned
// path is then the program's own even if --game was also given.
TEST(Startup, GamePathFromTheCommandLine)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // A null leaves the environment variable unset, while "" sets it to an empty string. The
        // AppImage counts only when self lies under appdir.
        const char *appimage, *appdir, *self;
        const char *path, *dump; // dump: null when none
    } cases[] = {
        {"program itself", {}, nullptr, nullptr, "/g/Game.exe", "/g/Game.exe", nullptr},
        {"--game", {"--game=games/A"}, nullptr, nullptr, "/p/T", "games/A", nullptr},
        {"last --game wins", {"--game=A", "--game=B"}, nullptr, nullptr, "/p/T", "B", nullptr},
        {"empty --game changes nothing",
         {"--game=A", "--game="},
         nullptr,
         nullptr,
         "/p/T",
         "A",
         nullptr},
        {"only empty --game", {"--game="}, nullptr, nullptr, "/p/T", "/p/T", nullptr},
        {"dump argument", {"x/Game.nsp", "-H"}, nullptr, nullptr, "/p/T", "/p/T", "x/Game.nsp"},
        {"dump as --game",
         {"--game=some/Game.nsp", "-H"},
         nullptr,
         nullptr,
         "/p/T",
         "/p/T",
         "some/Game.nsp"},
        {"last dump wins", {"a.nsp", "b.xci"}, nullptr, nullptr, "/p/T", "/p/T", "b.xci"},
        {"dump beats --game", {"--game=A", "a.nro"}, nullptr, nullptr, "/p/T", "/p/T", "a.nro"},
        {"after -- ignored",
         {"--", "--game=A", "a.nsp"},
         nullptr,
         nullptr,
         "/p/T",
         "/p/T",
         nullptr},
        {"option-like dump ignored", {"-a.nsp"}, nullptr, nullptr, "/p/T", "/p/T", nullptr},
        {"inside an AppImage",
         {},
         "/home/u/Game.AppImage",
         "/tmp/.mount",
         "/tmp/.mount/usr/bin/T",
         "/home/u/Game.AppImage",
         nullptr},
        {"AppImage elsewhere", {}, "/home/u/Game.AppImage", "/tmp/.mount", "/p/T", "/p/T", nullptr},
        {"AppImage without APPDIR", {}, "/home/u/Game.AppImage", "", "/p/T", "/p/T", nullptr},
        {"--game beats the AppImage", {"--game=A"}, "/i", "/tmp", "/tmp/T", "A", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Args a(c.args);
        // Both variables are set or removed for every row, so neither the previous row nor the
        // environment the tests run in can affect the result.
        c.appimage ? setenv("APPIMAGE", c.appimage, 1) : unsetenv("APPIMAGE");
        c.appdir ? setenv("APPDIR", c.appdir, 1) : unsetenv("APPDIR");
        // Starts as a non-null marker, so a row that expects null passes only if the call itself
        // writes null.
        const char *dump = "unset";
        EXPECT_STREQ(kiv_game_path(a.argc(), a.argv(), c.self, &dump), c.path);
        EXPECT_STREQ(dump, c.dump);
    }
    unsetenv("APPIMAGE");
    unsetenv("APPDIR");
}

TEST(Startup, OneRunOverrides)
{
    // Longest key that fits and the first that does not: 63 characters plus the ending zero fill
    // the 64-byte buffer below.
    const std::string key63(63, 'k'), key64(64, 'k');
    struct Case {
        std::string arg;
        int taken;
        // Compared only when taken is 1. The value starts after the first "=", so "--shot=a=b"
        // gives "a=b".
        std::string key, value;
    } cases[] = {
        {"-v", 1, "log", "2"},
        {"--fps=30", 1, "fps", "30"},
        {"--shot=a=b", 1, "shot", "a=b"},
        {"--shot=", 1, "shot", ""},
        {"--" + key63 + "=1", 1, key63, "1"},
        {"--" + key64 + "=1", 0, "", ""},
        {"--=1", 0, "", ""},
        {"--headless", 0, "", ""},
        {"-H", 0, "", ""},
        {"fps=30", 0, "", ""},
    };
    for (auto &c : cases) {
        char key[64] = "";
        const char *value = nullptr;
        // Stops the test on a mismatch, because value may still be null and must not reach the
        // std::string below.
        ASSERT_EQ(kiv_override_arg(c.arg.c_str(), key, &value), c.taken) << c.arg;
        if (c.taken) {
            EXPECT_EQ(std::string(key), c.key) << c.arg;
            EXPECT_EQ(std::string(value), c.value) << c.arg;
        }
    }
}

TEST(Startup, LauncherPlayArgument)
{
    struct Case {
        const char *self, *arg; // arg: null when none
    } cases[] = {
        {"/opt/troq/TROQRecomp", "--game=/opt/troq/TROQ"},
        {"C:\\troq\\TROQRecomp.exe", "--game=C:\\troq/TROQ"}, // the folder joined with "/"
        {"/TROQRecomp", "--game=/TROQ"},
        {"TROQRecomp", "--game=./TROQ"}, // no folder part: the current folder
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (auto &c : cases) {
        // The caller owns the returned string and releases it with free, which also accepts the
        // null returned for an empty or null self.
        char *arg = launcher_game_argument(c.self);
        EXPECT_STREQ(arg, c.arg) << (c.self ? c.self : "(null)");
        free(arg);
    }
    EXPECT_EQ(troq_select_language(1), 1);
    EXPECT_EQ(troq_select_language(3), 1);
}

// The unattended limits are known before anything can fail, so a start-up error in such a
// run shows no message box; other overrides wait for the settings.
TEST(Startup, UnattendedOverridesComeFirst)
{
    struct Case {
        std::vector<std::string> args;
        // Frames of -1 and seconds of 0 mean no limit was given. A frame limit of 0 is still a
        // limit, so "--frames=0" makes the run unattended.
        int active, frames, seconds;
    } cases[] = {
        {{"--game=games/Game", "--frames=0"}, 1, 0, 0},
        {{"--seconds=3", "-H"}, 1, -1, 3},
        {{"--vsync=0", "--fps_limit=30"}, 0, -1, 0},
        {{"--", "--frames=5"}, 0, -1, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Back to no limits before each row, or the first row's frame limit would keep later rows
        // active.
        g_maxframes = -1;
        g_seconds = 0;
        Args a(c.args);
        kiv_unattended_overrides(a.argc(), a.argv());
        EXPECT_EQ(unattended_active(), c.active);
        EXPECT_EQ(g_maxframes, c.frames);
        EXPECT_EQ(g_seconds, c.seconds);
    }
    g_maxframes = -1;
    g_seconds = 0;
}
