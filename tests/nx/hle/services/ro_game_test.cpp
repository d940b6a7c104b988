// A game of ours that loads a module at run time: recompiled with -r and played headless,
// it writes a line through "lm", maps its module through "ldr:ro" after registering the
// module's digest, calls into it (through the interpreter: the module is not part of the
// code module) and gets the right result; a changed copy and a misaligned address are
// refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "common/utilities/run.h"

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const TmpDir &root, std::vector<std::string> args)
{
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    args.insert(args.begin(), {"timeout", "120"});
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char *out = nullptr;
    Outcome r;
    r.status = kiv_run(argv.data(), root.path.c_str(), nullptr, &out);
    r.out = out ? out : "";
    free(out);
    return r;
}

TEST(RoGame, LoadsItsModuleAndCallsIt)
{
    TmpDir root("rogame");
    Outcome built =
        run(root, {TROQ_PROGRAM, "-r", TROQ_RO_GAME, "RoGame", "--outdir", root / "games", "-q"});
    ASSERT_EQ(built.status, 0) << built.out;
    std::string game = root / "games/RoGame";
    Outcome played = run(root, {game + "/RoGame.exe", "-H"});
    EXPECT_EQ(played.status, 0) << played.out;
    // 6 * 7 + 100 from the module's function; 0x1216 digest not listed; 0x80216 misaligned.
    EXPECT_NE(played.out.find("[game] ro-game: lm 0, process 0, nrr 0, map 0, call 8e, changed "
                              "1216, misaligned 80216, unmap 0\n"),
              std::string::npos)
        << played.out;
    EXPECT_NE(played.out.find("ldr:ro: mapped NRO at "), std::string::npos) << played.out;
    EXPECT_NE(played.out.find("[game lm] ro-game: hello through lm\n"), std::string::npos)
        << played.out;
    // The log file beside the game (it is outside the data folder) has the game's line too.
    std::string log = get_file(game + "/RoGame.log");
    EXPECT_NE(log.find("] [game lm] ro-game: hello through lm\n"), std::string::npos) << log;
}

} // namespace
