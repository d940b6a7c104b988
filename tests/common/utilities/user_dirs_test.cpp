// Where user files live, and the names taken from launchers and dumps.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>

#include "common/filesystem/files.h"
#include "common/take.h"
#include "common/tmp_dir.h"
#include "common/utilities/user_dirs.h"

// Sets or clears environment variables for one test and puts the old values back.
struct EnvGuard {
    // The flag tells a variable that was not set from one that was set to empty text, which the
    // stored string alone could not.
    std::map<std::string, std::pair<bool, std::string>> saved;
    void set(const char *name, const char *value)
    {
        // Only the first change of a name is recorded. A loop may set APPDATA many times, and the
        // value put back is still the one from before the test.
        if (!saved.count(name)) {
            const char *old = getenv(name);
            // The old value is copied before setenv or unsetenv runs, because the pointer from
            // getenv may not survive that call.
            saved[name] = {old != nullptr, old ? old : ""};
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        // Variables that did not exist before are removed again rather than left behind as empty
        // ones.
        for (auto &[name, v] : saved)
            v.first ? setenv(name.c_str(), v.second.c_str(), 1) : unsetenv(name.c_str());
    }
};

TEST(UserDirs, UserDataFolderFromTheEnvironment)
{
    EnvGuard env;
    // A null value clears the variable. The fourth case sets APPDATA to empty text, which counts
    // as not set, and its home folder ends in a slash that must not be doubled in the result.
    struct Case {
        const char *name, *appdata, *xdg, *home, *want;
    } cases[] = {
        {"APPDATA first", "/ad", "/xdg", "/home/u", "/ad/TROQRecomp"},
        {"then the XDG data folder", nullptr, "/xdg", "/home/u", "/xdg/TROQRecomp"},
        {"a relative XDG folder is ignored", nullptr, "rel", "/home/u",
         "/home/u/.local/share/TROQRecomp"},
        {"then the home folder", "", nullptr, "/home/u/", "/home/u/.local/share/TROQRecomp"},
        {"none at all", nullptr, nullptr, nullptr, "<null>"},
    };
    for (const Case &c : cases) {
        // All three variables are set or cleared for every case, so neither the real environment
        // nor the previous case can decide the result.
        env.set("APPDATA", c.appdata);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(take(kiv_user_data_dir()), c.want) << c.name;
    }
    env.set("APPDATA", "/ad");
    EXPECT_EQ(take(kiv_user_dir(0)), "/ad/TROQRecomp");
    EXPECT_EQ(take(kiv_user_dir(1)), "/ad/TROQRecomp/config");
    EXPECT_EQ(take(kiv_user_dir(2)), "/ad/TROQRecomp/state");
    EXPECT_EQ(take(kiv_user_dir(3)), "/ad/TROQRecomp/cache");
}

TEST(UserDirs, ApplicationFoldersAndTheirKindFolders)
{
    TmpDir d;
    EnvGuard env;
    std::string t = real(d.path);
    // This makes ad/TROQRecomp the user data folder, which is why it is accepted below as an
    // application folder although its name has no leading dot.
    env.set("APPDATA", (t + "/ad").c_str());
    std::string app = t + "/.TROQRecomp";
    ASSERT_EQ(kiv_mkdirs((app + "/games/Game").c_str()), 0);
    ASSERT_EQ(kiv_mkdirs((t + "/ad/TROQRecomp/games").c_str()), 0);

    struct IsApp {
        std::string folder;
        int want;
    } folders[] = {
        {app, 1},          {app + "/", 1},         {t + "/ad/TROQRecomp", 1},
        {t + "/other", 0}, {t + "/TROQRecomp", 0}, {"", 0},
    };
    for (const IsApp &c : folders)
        EXPECT_EQ(kiv_app_dir(c.folder.c_str()), c.want) << c.folder;

    // The search goes upwards from the given folder, here past Game and games to the application
    // folder; without such a parent the result is null.
    EXPECT_EQ(take(app_of((app + "/games/Game").c_str())), app);
    EXPECT_EQ(take(app_of((t + "/ad/TROQRecomp/games").c_str())), t + "/ad/TROQRecomp");
    EXPECT_EQ(take(app_of(t.c_str())), "<null>");

    // The folder of the kind goes between the application folder and the rest of the path: with
    // kind 1, games/Game becomes config/games/Game. A path outside any application folder comes
    // back unchanged.
    struct UserPath {
        const char *name;
        std::string path;
        int kind;
        std::string want;
    } paths[] = {
        {"a game folder's config", app + "/games/Game", 1, app + "/config/games/Game"},
        {"its state", app + "/games/Game", 2, app + "/state/games/Game"},
        {"the folder itself", app, 3, app + "/cache"},
        {"kind 0 is the path", app + "/games/Game", 0, app + "/games/Game"},
        {"outside any application folder", t + "/elsewhere/x", 1, t + "/elsewhere/x"},
    };
    for (const UserPath &c : paths)
        EXPECT_EQ(take(kiv_user_path(c.path.c_str(), c.kind)), c.want) << c.name;

    // Unlike kiv_user_path, the result does not keep the games part. A folder outside any
    // application folder leads to the user data folder instead.
    EXPECT_EQ(take(kiv_menu_dir((app + "/games").c_str(), 3)), app + "/cache");
    EXPECT_EQ(take(kiv_menu_dir((t + "/elsewhere").c_str(), 1)), t + "/ad/TROQRecomp/config");
    EXPECT_EQ(take(kiv_app_kind_dir("/x/.TROQRecomp", 0)), "/x/.TROQRecomp");
}

TEST(UserDirs, DataFolderBesideTheProgramOrItsAppImage)
{
    TmpDir d;
    EnvGuard env;
    std::string t = real(d.path);
    env.set("APPDATA", "/ad");
    // Both are cleared so that the first two lookups do not depend on how the test program itself
    // was started.
    env.set("APPIMAGE", nullptr);
    env.set("APPDIR", nullptr);
    ASSERT_EQ(kiv_mkdirs((t + "/portable/.TROQRecomp").c_str()), 0);
    ASSERT_EQ(kiv_mkdirs((t + "/img/.TROQRecomp").c_str()), 0);
    ASSERT_EQ(kiv_mkdirs((t + "/mnt/usr/bin").c_str()), 0);
    EXPECT_EQ(take(kiv_data_dir((t + "/portable").c_str())), t + "/portable/.TROQRecomp");
    EXPECT_EQ(take(kiv_data_dir((t + "/mnt/usr/bin").c_str())), "/ad/TROQRecomp");
    // The program's folder is the same as in the previous lookup, which fell back to
    // /ad/TROQRecomp. Now it lies under APPDIR, so the data folder beside the image is used. The
    // image file itself is never created.
    env.set("APPIMAGE", (t + "/img/Game.AppImage").c_str());
    env.set("APPDIR", (t + "/mnt").c_str());
    EXPECT_EQ(take(kiv_data_dir((t + "/mnt/usr/bin").c_str())), t + "/img/.TROQRecomp");
}

TEST(UserDirs, WorkFolderAndWhatOlderVersionsLeft)
{
    TmpDir d;
    EnvGuard env;
    std::string t = real(d.path);
    std::string app = t + "/.TROQRecomp";
    ASSERT_EQ(kiv_mkdirs(app.c_str()), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(take(kiv_work_dir(app.c_str())), app + "/cache/work");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The returned folder is the same with or without the old one; only the notice on standard
    // output depends on app/work being there.
    ASSERT_EQ(kiv_mkdirs((app + "/work").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(take(kiv_work_dir(app.c_str())), app + "/cache/work");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              app + "/work was left by an older version: this one keeps extractions in " + app +
                  "/cache/work\n");

    // An old item counts as left behind when it exists and its new place is a different path. The
    // next two calls each break one of these conditions.
    EXPECT_EQ(kiv_left_behind((app + "/work").c_str(), (app + "/cache/work").c_str()), 1);
    EXPECT_EQ(kiv_left_behind((app + "/work").c_str(), (app + "/work").c_str()), 0);
    EXPECT_EQ(kiv_left_behind((app + "/gone").c_str(), (app + "/x").c_str()), 0);

    // Only some items have moved: work now lives under cache, while prod.keys stays directly in
    // the application folder.
    EXPECT_EQ(take(kiv_checkout_now(app.c_str(), "work")), app + "/cache/work");
    EXPECT_EQ(take(kiv_checkout_now(app.c_str(), "prod.keys")), app + "/prod.keys");

    std::string co = t + "/checkout";
    ASSERT_EQ(kiv_mkdirs((co + "/games").c_str()), 0);
    ASSERT_TRUE(put_file(co + "/prod.keys", ""));
    testing::internal::CaptureStderr();
    kiv_checkout_left(co.c_str(), app.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TROQRecomp: " + co + "/games was left by an older version: this one keeps it in " +
                  app +
                  "/games (docs/DEPRECATIONS.md)\n"
                  "TROQRecomp: " +
                  co + "/prod.keys was left by an older version: this one keeps it in " + app +
                  "/prod.keys (docs/DEPRECATIONS.md)\n");
    // With the same folder on both sides, the old and new places of games and prod.keys coincide,
    // so nothing is reported although both exist.
    testing::internal::CaptureStderr();
    kiv_checkout_left(co.c_str(), co.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "items where they belong";
}

TEST(UserDirs, SourceCheckouts)
{
    TmpDir d;
    std::string t = real(d.path);
    ASSERT_EQ(kiv_mkdirs((t + "/src/build/bin").c_str()), 0);
    // This file is what marks src as a source checkout; its parent t has none and is rejected.
    ASSERT_TRUE(put_file(t + "/src/CMakeLists.txt", ""));
    std::string src = t + "/src", build = t + "/src/build";
    EXPECT_EQ(take(kiv_checkout(src.c_str(), nullptr, nullptr)), src);
    EXPECT_EQ(take(kiv_checkout(t.c_str(), nullptr, nullptr)), "<null>") << "no build description";
    // When a build folder is given too, the program must lie inside it: build/bin does, and t in
    // the next call does not.
    EXPECT_EQ(take(kiv_checkout(src.c_str(), build.c_str(), (build + "/bin").c_str())), src);
    EXPECT_EQ(take(kiv_checkout(src.c_str(), build.c_str(), t.c_str())), "<null>")
        << "program outside the build";
    EXPECT_EQ(take(kiv_checkout(src.c_str(), (t + "/nobuild").c_str(), t.c_str())), "<null>");
}

TEST(UserDirs, LauncherAndDumpNames)
{
    // Letter case does not matter, and the name may be followed by '.' or '-' but not by another
    // letter. Text in front of it is not accepted either.
    struct Launcher {
        const char *name;
        int want;
    } launchers[] = {
        {"TROQRecomp", 1},
        {"troqrecomp.exe", 1},
        {"TROQRecomp-1.2", 1},
        {"TROQRecompX", 0},
        {"TROQRecom", 0},
        {"MyTROQRecomp", 0},
        {"", 0},
    };
    for (const Launcher &c : launchers)
        EXPECT_EQ(kiv_launcher_name(c.name), c.want) << c.name;

    // The folder part ends at the last slash or backslash, the last extension goes, and then
    // brackets, dots and '!' are dropped. So "name.tar.gz" becomes "name.tar" and then "nametar".
    // In ".nsp" the leading dot starts no extension, so "nsp" remains. Bytes of UTF-8 letters are
    // kept, spaces at the end are trimmed, and "Game" stands in when nothing is left.
    struct Dump {
        const char *input, *want;
    } dumps[] = {
        {"dumps/My Game [v 1].nsp", "My Game v 1"},
        {"dumps\\Other_Game-2.xci", "Other_Game-2"},
        {".nsp", "nsp"},
        {"[].nsp", "Game"},
        {"name.tar.gz", "nametar"},
        {"Caf\xc3\xa9 !.nsp", "Caf\xc3\xa9"},
        {"trailing   .nsp", "trailing"},
        {"folder/", "Game"},
        {"", "Game"},
    };
    for (const Dump &c : dumps)
        EXPECT_EQ(take(kiv_dump_name(c.input)), c.want) << c.input;
}
