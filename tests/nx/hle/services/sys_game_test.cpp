// The program on a game made from our own sources that uses the font and time services:
// the game maps the font block and finds each font where the service says, reads the
// clocks in a time zone east of UTC, and reads them again after the settings file was
// edited and reloaded while it ran.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include "common/tmp_dir.h"

namespace {

struct Clocks {
    long long clock = -1, steady = -1, host = -1; // host: our clock when the line arrived
};

// "sys-game: WHEN clock C steady S".
bool parse_clocks(const std::string &line, const char *when, Clocks *c)
{
    std::string head = std::string("[game] sys-game: ") + when + " clock ";
    if (line.rfind(head, 0) != 0)
        return false;
    if (sscanf(line.c_str() + head.size(), "%lld steady %lld", &c->clock, &c->steady) != 2)
        return false;
    c->host = (long long)::time(nullptr);
    return true;
}

// Turns `auto_stub_ipc` off in the settings file, replacing the file in one step.
bool stub_commands_off(const std::string &ini)
{
    std::string text = get_file(ini);
    size_t at = text.find("\nauto_stub_ipc=1\n");
    if (at == std::string::npos)
        return false;
    text.replace(at, 17, "\nauto_stub_ipc=0\n");
    return put_file(ini + ".edit", text) && rename((ini + ".edit").c_str(), ini.c_str()) == 0;
}

} // namespace

TEST(SysGame, FontsAndClocksAcrossASettingsReload)
{
    TmpDir root{"sysgame-run"};
    kiv_mkdirs((root.path + "/home").c_str());
    kiv_copy_tree(TROQ_SYS_GAME, (root.path + "/Game").c_str());
    std::string cmd = "cd '" + root.path + "' && env -u APPDATA -u TROQ_LANGUAGE HOME='" +
                      root.path + "/home' XDG_DATA_HOME='" + root.path +
                      "/home' CI=true TZ=Asia/Kolkata timeout 90 '" TROQ_PROGRAM "' --game='" +
                      root.path + "/Game' -H 2>&1 </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    Clocks start, reloaded;
    bool edited = false;
    size_t reload_at = std::string::npos, stub_at = std::string::npos;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l = line;
        if (parse_clocks(l, "start", &start))
            edited = stub_commands_off(root.path + "/Game/Game.ini");
        parse_clocks(l, "reloaded", &reloaded);
        if (l.find("settings: ") == 0 && l.find("Game.ini reloaded") != std::string::npos)
            reload_at = out.size();
        if (l.find("[game] sys-game: stub command") == 0)
            stub_at = out.size();
        out += l;
    }
    int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;

    EXPECT_NE(out.find("time: PC time zone UTC+5.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[game] sys-game: font block 0, mapped 0\n"), std::string::npos) << out;
    for (int t = 0; t < 6; t++) {
        std::string want = "[game] sys-game: font " + std::to_string(t) + " at ";
        size_t at = out.find(want);
        ASSERT_NE(at, std::string::npos) << out;
        std::string rest = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(rest.find(": entry ok, truetype ok"), std::string::npos) << rest;
    }

    // Unix time, whatever the zone: within a second of ours when the line arrived.
    ASSERT_TRUE(edited) << out;
    ASSERT_GE(start.clock, 0) << out;
    EXPECT_LE(llabs(start.clock - start.host), 1) << out;
    ASSERT_NE(reload_at, std::string::npos) << out;
    ASSERT_NE(stub_at, std::string::npos) << out;
    EXPECT_LT(reload_at, stub_at) << out;
    EXPECT_NE(out.find("[game] sys-game: stub command 1ba0a after "), std::string::npos) << out;
    ASSERT_GE(reloaded.clock, 0) << out;
    EXPECT_LE(llabs(reloaded.clock - reloaded.host), 1) << out;
    EXPECT_GE(reloaded.steady, start.steady) << out;
    EXPECT_GE(reloaded.clock, start.clock) << out;
}
