// The launcher's files and small rules without a display: INI files read and changed key by
// key, the launch argument, the add-on test behind the window icon, the folder hash of the
// setup lock, and the lock itself between processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/tmp_dir.h"
#include "nx/runtime/launcher.h"
#include "nx/runtime/launcher_dialog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_mods.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/platform/file_lock.h"

TEST(LauncherIni, ReadAsPrivateProfileFiles)
{
    TmpDir dir("ini");
    std::string path = dir / "a.ini";
    ASSERT_TRUE(put_file(path, "; comment\n[Graphics]\n  Vsync =  0  \nname=\"quoted \"\n"
                               "[other]\nvsync=5\nnumber=12abc\nneg=-7\nword=abc\n"));
    struct Row {
        const char *section, *key, *value;
    } rows[] = {
        {"graphics", "VSYNC", "0"},       // names match without case; blanks around go
        {"Graphics", "name", "quoted "},  // one pair of quotes goes
        {"Other", "vsync", "5"},          // the section counts
        {"Graphics", "missing", "(def)"}, // the default
        {"Nowhere", "vsync", "(def)"},
    };
    char out[64];
    for (const Row &r : rows) {
        launcher_ini_read(path.c_str(), r.section, r.key, "(def)", out, sizeof out);
        EXPECT_STREQ(out, r.value) << r.section << "/" << r.key;
    }
    EXPECT_EQ(launcher_ini_read_int(path.c_str(), "other", "number", 1), 12);
    EXPECT_EQ(launcher_ini_read_int(path.c_str(), "other", "neg", 1), -7);
    EXPECT_EQ(launcher_ini_read_int(path.c_str(), "other", "word", 1), 0);
    EXPECT_EQ(launcher_ini_read_int(path.c_str(), "other", "none", 9), 9);
    EXPECT_EQ(launcher_ini_read_int((dir / "absent.ini").c_str(), "a", "b", 4), 4);
    // A value is cut on a character boundary.
    ASSERT_TRUE(put_file(path, "[s]\nk=ñññ\n"));
    launcher_ini_read(path.c_str(), "s", "k", "", out, 4);
    EXPECT_STREQ(out, "ñ");
}

TEST(LauncherIni, ChangesKeepEveryOtherLine)
{
    TmpDir dir("ini");
    std::string path = dir / "TROQ.ini";
    std::string before = "; the runtime's help\n[Display]\nfullscreen=0\n\n[Mods]\n"
                         "abc=1\n; note\n\n[Launcher]\nui_language=es\n";
    ASSERT_TRUE(put_file(path, before));
    LauncherIni *ini = launcher_ini_open(path.c_str());
    ASSERT_TRUE(ini);
    EXPECT_TRUE(launcher_ini_set(ini, "display", "Fullscreen", "1")); // in place
    EXPECT_TRUE(launcher_ini_set(ini, "Mods", "order", "abc"));       // after the section's keys
    EXPECT_TRUE(launcher_ini_set(ini, "Performance", "fps_limit", "45")); // a new section
    EXPECT_FALSE(launcher_ini_set(ini, "Mods", "x", "two\nlines"));
    EXPECT_FALSE(launcher_ini_set(ini, "Mods", "a=b", "1"));
    ASSERT_TRUE(launcher_ini_save(ini, path.c_str()));
    launcher_ini_free(ini);
    EXPECT_EQ(get_file(path), "; the runtime's help\n[Display]\nFullscreen=1\n\n[Mods]\n"
                              "abc=1\norder=abc\n; note\n\n[Launcher]\nui_language=es\n\n"
                              "[Performance]\nfps_limit=45\n");

    // Windows line endings and a UTF-8 byte-order mark stay as they were.
    ASSERT_TRUE(put_file(path, "\xEF\xBB\xBF[A]\r\nk=1\r\n"));
    ASSERT_TRUE(launcher_ini_write(path.c_str(), "A", "k", "2"));
    EXPECT_EQ(get_file(path), "\xEF\xBB\xBF[A]\r\nk=2\r\n");
    // A file that cannot be read is not written over.
    kiv_mkdirs((dir / "folder.ini").c_str());
    EXPECT_EQ(launcher_ini_open((dir / "folder.ini").c_str()), nullptr);
    EXPECT_FALSE(launcher_ini_write((dir / "folder.ini").c_str(), "A", "k", "1"));
}

TEST(LauncherIni, Utf16FilesStayUtf16)
{
    TmpDir dir("ini");
    std::string path = dir / "TROQ.discord.ini";
    LauncherIni *ini = launcher_ini_new_utf16();
    ASSERT_TRUE(launcher_ini_set(ini, "Discord", "details", "Ñandú 日本 \xF0\x9F\x8E\xAE"));
    ASSERT_TRUE(launcher_ini_save(ini, path.c_str()));
    launcher_ini_free(ini);
    std::string bytes = get_file(path);
    // FF FE, then "[Discord]\n" in UTF-16LE; the emoji as a surrogate pair.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE[\0", 4));
    EXPECT_NE(bytes.find(std::string("\x3C\xD8\xAE\xDF", 4)), std::string::npos);
    char out[64];
    launcher_ini_read(path.c_str(), "Discord", "details", "", out, sizeof out);
    EXPECT_STREQ(out, "Ñandú 日本 \xF0\x9F\x8E\xAE");
    ASSERT_TRUE(launcher_ini_write(path.c_str(), "Discord", "enabled", "0"));
    EXPECT_EQ(get_file(path).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(launcher_ini_read_int(path.c_str(), "Discord", "enabled", 1), 0);
    // A lone surrogate is no text: the file is not taken (nor rewritten).
    ASSERT_TRUE(put_file(path, std::string("\xFF\xFE[\0\x00\xD8", 6)));
    EXPECT_EQ(launcher_ini_open(path.c_str()), nullptr);
}

TEST(LauncherArgument, GameBesideTheProgram)
{
    struct Row {
        const char *path, *argument;
    } rows[] = {
        {"/opt/troq/TROQRecomp", "--game=/opt/troq/TROQ"},
        {"/TROQRecomp", "--game=/TROQ"},
        {"TROQRecomp", "--game=./TROQ"}, // no folder part: the current folder
        {"a/b c/ñ/TROQRecomp", "--game=a/b c/ñ/TROQ"},
    };
    for (const Row &r : rows) {
        char *a = launcher_game_argument(r.path);
        ASSERT_TRUE(a) << r.path;
        EXPECT_STREQ(a, r.argument);
        free(a);
    }
    EXPECT_EQ(launcher_game_argument(""), nullptr);
    EXPECT_EQ(launcher_game_argument(nullptr), nullptr);
}

TEST(LauncherIcon, AddOnContentIsAnArchiveOfTheGamesBlock)
{
    struct Row {
        const char *name;
        int size; // -1: a folder
        int has_dlc;
    } rows[] = {
        {"0100F2C0115B7001.romfs", 16, 1},
        {"0100f2c0115b77ff.ROMFS", 16, 1}, // case of digits and ending does not count
        {"0100F2C0115B7001.romfs", 0, 0},  // empty
        {"0100F2C0115B7000.romfs", 16, 0}, // the base itself is no add-on
        {"0100F2C0115B7800.romfs", 16, 0}, // past the block
        {"0100F2C0115B6001.romfs", 16, 0}, // another block
        {"0100F2C0115B700G.romfs", 16, 0}, // not hexadecimal
        {"0100F2C0115B7001.romfs.bak", 16, 0},
        {"0100F2C0115B7001.romfs", -1, 0}, // a folder
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.size));
        TmpDir dir("dlc");
        std::string archives = dir / "TROQ_data/system/archives";
        ASSERT_EQ(kiv_mkdirs(archives.c_str()), 0);
        std::string p = archives + "/" + r.name;
        if (r.size < 0)
            ASSERT_EQ(kiv_mkdirs(p.c_str()), 0);
        else
            ASSERT_TRUE(put_file(p, std::string((size_t)r.size, 'x')));
        EXPECT_EQ(launcher_icon_has_dlc((dir.path + "/").c_str()), r.has_dlc);
    }
    TmpDir none("dlc");
    EXPECT_EQ(launcher_icon_has_dlc((none.path + "/").c_str()), 0);
}

TEST(LauncherSetupLock, FolderHashAndLockBetweenProcesses)
{
    // The folder hash (also the mod key, without case folding).
    EXPECT_EQ(launcher_fnv_utf16("abc", 1), 0xe16801510db89efdull);
    EXPECT_EQ(launcher_fnv_utf16("ABC", 1), 0xe16801510db89efdull);
    EXPECT_NE(launcher_fnv_utf16("ABC", 0), 0xe16801510db89efdull);
    EXPECT_EQ(launcher_fnv_utf16("ÑANDÚ", 1), launcher_fnv_utf16("ñandú", 1));

    TmpDir run("run");
    setenv("XDG_RUNTIME_DIR", run.path.c_str(), 1);
    std::string lock = launcher_setup_lock_path("/games/TROQ/");
    char want[80];
    snprintf(want, sizeof want, "/TROQ-Setup-%016llx.lock",
             (unsigned long long)launcher_fnv_utf16("/games/TROQ/", 1));
    EXPECT_EQ(lock, run.path + want);
    EXPECT_EQ(launcher_setup_lock_path("/GAMES/troq/"), lock);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(launcher_setup_lock_path("/games/TROQ/"), std::string("/games/TROQ") + want);

    // Another process holds it; its death frees it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string path = run / "held.lock";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = plat_lock_file(path.c_str());
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(plat_lock_file(path.c_str()), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    int fd = plat_lock_file(path.c_str());
    EXPECT_GE(fd, 0);
    plat_unlock_file(fd);
    close(ready[0]);
    close(ready[1]);
}
