// The program on a game made from our own sources that uses the filesystem: start-up
// indexes its data folder and logs the set-up line, the game reads its RomFS and writes
// its save over IPC, and a missing or damaged data folder ends the start with one line.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/tmp_dir.h"

namespace {

struct GameRun {
    int status;
    std::string out;
};

// Runs the program headless on the game in root/Game, with user folders inside root.
GameRun run_game(const std::string &root)
{
    std::string cmd = "cd '" + root + "' && env -u APPDATA -u TROQ_LANGUAGE HOME='" + root +
                      "/home' XDG_DATA_HOME='" + root +
                      "/home' CI=true timeout 30 '" TROQ_PROGRAM "' --game='" + root +
                      "/Game' -H 2>&1 </dev/null";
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
    return r;
}

struct Game {
    TmpDir root{"fsgame-run"};
    std::string data = root.path + "/Game/Game_data";
    Game()
    {
        kiv_mkdirs((root.path + "/home").c_str());
        kiv_copy_tree(TROQ_FS_GAME, (root.path + "/Game").c_str());
    }
    void put(const std::string &rel, const std::string &text)
    {
        std::string p = data + "/" + rel;
        char *parent = kiv_dirname(p.c_str());
        kiv_mkdirs(parent);
        free(parent);
        ASSERT_TRUE(put_file(p, text));
    }
};

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

} // namespace

TEST(FsGame, ReadsItsRomFSAndWritesItsSave)
{
    Game g;
    const std::string text = "Hello from the RomFS, caf\xC3\xA9!";
    g.put("romfs/hello.txt", text);
    g.put("romfs/sub/other.bin", "not the first file of the root");
    GameRun r = run_game(g.root.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("fs: 3 RomFS/ExeFS files mapped for the whole run\n"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("[game] fs-game: fsp-srv 0, romfs 0, read 0, hello.txt = [" + text + "]\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[game] fs-game: save 0, create 0, open 0, write 0, commit 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(get_file(g.data + "/save/user/progress.sav"), "level 7, 42 coins");
}

TEST(FsGame, ABadDataFolderEndsTheStartWithOneLine)
{
    struct Case {
        const char *what;
        void (*damage)(Game &g);
        const char *line;
    } cases[] = {
        {"missing", [](Game &g) { kiv_remove_tree(g.data.c_str()); },
         "FATAL: Could not index game filesystem "},
        {"a link inside", [](Game &g) { symlink("/etc", (g.data + "/romfs").c_str()); },
         "(error 4: a bad name, a link, a device or a hard-linked file at "},
        {"a name the console refuses", [](Game &g) { g.put("romfs/aux.txt", "x"); },
         "(error 4: a bad name, a link, a device or a hard-linked file at "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Game g;
        c.damage(g);
        GameRun r = run_game(g.root.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(count(r.out, "FATAL: "), 1u) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[game]"), std::string::npos) << r.out; // the game never ran
    }
}
