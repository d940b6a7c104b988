// The program on a game made from our own sources that asks the software keyboard for
// text over IPC: the text of KIV_SWKBD_TEXT reaches the game as UTF-16 units, the inline
// keyboard answers its request stream with its replies, and a storage request far beyond
// any memory is refused while the run goes on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "common/tmp_dir.h"

namespace {

struct GameRun {
    int status;
    std::string out;
};

// Runs the program headless on a copy of the game, with user folders of its own; env is
// put in front of the command (empty: KIV_SWKBD_TEXT unset).
GameRun run_game(const std::string &env)
{
    TmpDir root("applet-game");
    kiv_mkdirs((root.path + "/home").c_str());
    kiv_copy_tree(TROQ_APPLET_GAME, (root.path + "/Game").c_str());
    std::string cmd = "cd '" + root.path + "' && env -u APPDATA -u KIV_SWKBD_TEXT " + env +
                      " HOME='" + root.path + "/home' XDG_DATA_HOME='" + root.path +
                      "/home' CI=true timeout 30 '" TROQ_PROGRAM "' --game='" + root.path +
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

} // namespace

TEST(AppletGame, SoftwareKeyboardTextReachesTheGame)
{
    struct Case {
        const char *what, *env, *line, *inline_line;
    } cases[] = {
        {"text of the setting", "KIV_SWKBD_TEXT='h\xC3\xA9llo \xF0\x9F\x98\x80'",
         "[game] applet-game: requests 0, huge storage 3ee80 without an object, keyboard 0, "
         "7d8 bytes, result 0, text 68 e9 6c 6c 6f 20 d83d de00\n",
         "[game] applet-game: inline requests 0, replies 1.0:9 3.1:8 3.2:404 3.5:3f8 1.1:8\n"},
        {"text shorter than the minimum", "KIV_SWKBD_TEXT=",
         "[game] applet-game: requests 0, huge storage 3ee80 without an object, keyboard 0, "
         "7d8 bytes, result 1, text\n",
         // The inline keyboard has no minimum here: empty text is an answer.
         "[game] applet-game: inline requests 0, replies 1.0:9 3.1:8 3.2:404 3.5:3f8 1.1:8\n"},
        {"no text and no host dialog", "",
         "[game] applet-game: requests 0, huge storage 3ee80 without an object, keyboard 0, "
         "7d8 bytes, result 1, text\n",
         "[game] applet-game: inline requests 0, replies 1.0:9 3.1:8 3.6:8 1.1:8\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        GameRun r = run_game(c.env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.inline_line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("am: no memory for a 1099511627776 byte storage\n"), std::string::npos)
            << r.out;
    }
}
