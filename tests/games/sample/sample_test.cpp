// The sample game end to end: recompiled with -r into a prepared game folder, played
// headless by its own runtime copy, and compared line by line with the same program built
// for Linux and run by qemu-aarch64. Modules of every optimisation level must run it, and
// the module must not depend on the number of jobs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "common/vk_env.h"
#include "common/utilities/run.h"
#include "nx/runtime/driver/recompile.h"

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const TmpDir &root, std::vector<std::string> args)
{
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    // Every run has a deadline: a hung game fails the test instead of stopping it.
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

// The lines the game printed through its debug output, without the log's prefix.
std::string game_lines(const std::string &out)
{
    std::string lines;
    size_t p = 0;
    while ((p = out.find("[game] ", p)) != std::string::npos) {
        size_t e = out.find('\n', p);
        lines += out.substr(p + 7, e - p - 7) + "\n";
        p = e;
    }
    return lines;
}

std::string recompile(const TmpDir &root, const std::string &outdir, std::vector<std::string> opts)
{
    std::vector<std::string> args = {TROQ_PROGRAM, "-r",       TROQ_SAMPLE_NRO,
                                     "Sample",     "--outdir", outdir};
    args.insert(args.end(), opts.begin(), opts.end());
    Outcome r = run(root, args);
    EXPECT_EQ(r.status, 0) << r.out;
    return outdir + "/Sample";
}

TEST(Sample, RecompiledGamePrintsWhatQemuPrints)
{
    TmpDir root("sample");
    Outcome oracle = run(root, {TROQ_QEMU_AARCH64, TROQ_SAMPLE_LINUX});
    ASSERT_EQ(oracle.status, 0) << oracle.out;
    ASSERT_NE(oracle.out.find("sample: done\n"), std::string::npos) << oracle.out;

    for (const char *level : {"0", "2", "3"}) {
        SCOPED_TRACE(level);
        std::string game = recompile(root, root / (std::string("O") + level), {"-O", level});
        // The prepared game folder.
        struct stat st;
        ASSERT_EQ(stat((game + "/Sample.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_TRUE(kiv_is_file((game + "/Sample_code.dll").c_str()));
        EXPECT_EQ(get_file(game + "/Sample_data/exefs/main.nro"), get_file(TROQ_SAMPLE_NRO));
        char *stamp = kiv_game_stamp();
        EXPECT_EQ(get_file(game + "/Sample.abi"), stamp);
        free(stamp);

        Outcome played = run(root, {game + "/Sample.exe", "-H"});
        EXPECT_EQ(played.status, 0) << played.out;
        EXPECT_EQ(game_lines(played.out), oracle.out) << played.out;
    }
}

TEST(Sample, ModuleDoesNotDependOnTheJobCount)
{
    TmpDir root("jobs");
    // Small units, so that eight workers really share the work.
    std::string one = recompile(root, root / "j1", {"--jobs", "1", "--chunk", "40", "-q"});
    std::string eight = recompile(root, root / "j8", {"--jobs", "8", "--chunk", "40", "-q"});
    std::string a = get_file(one + "/Sample_code.dll"), b = get_file(eight + "/Sample_code.dll");
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
}

// With a display the game plays in a window with a Vulkan swapchain, under the validation
// layer; without one (and without -H) it plays as headless runs do. Both print what qemu
// prints.
TEST(Sample, PlaysInAWindowAndWithoutADisplay)
{
    TmpDir root("window");
    Outcome oracle = run(root, {TROQ_QEMU_AARCH64, TROQ_SAMPLE_LINUX});
    std::string game = recompile(root, root / "games", {"-q"});
    std::string log_path = game + "/Sample.log";
    {
        VkEnv env(true);
        ASSERT_EQ(env.error(), "");
        Outcome played = run(root, {game + "/Sample.exe"});
        EXPECT_EQ(played.status, 0) << played.out;
        EXPECT_EQ(game_lines(played.out), oracle.out) << played.out;
        std::string log = get_file(log_path);
        EXPECT_NE(log.find("video: SDL 2."), std::string::npos) << log;
        EXPECT_NE(log.find("vulkan: swapchain 1280x720, "), std::string::npos) << log;
        EXPECT_NE(log.find("renderer: Vulkan\n"), std::string::npos) << log;
        EXPECT_NE(log.find("The game exited (code 0)"), std::string::npos) << log;
        EXPECT_EQ(validation_lines(log), std::vector<std::string>{});
    }
    {
        VkEnv env(false);
        Outcome played = run(root, {game + "/Sample.exe"});
        EXPECT_EQ(played.status, 0) << played.out;
        EXPECT_EQ(game_lines(played.out), oracle.out) << played.out;
        std::string log = get_file(log_path);
        EXPECT_NE(log.find("so the game runs without a window"), std::string::npos) << log;
        EXPECT_EQ(log.find("video: SDL"), std::string::npos) << log;
        EXPECT_EQ(validation_lines(log), std::vector<std::string>{});
    }
}

TEST(Sample, InterpreterOnlyModuleRunsTheGameToo)
{
    TmpDir root("interp");
    Outcome oracle = run(root, {TROQ_QEMU_AARCH64, TROQ_SAMPLE_LINUX});
    std::string game = recompile(root, root / "games", {"--interp-only", "-q"});
    Outcome played = run(root, {game + "/Sample.exe", "-H"});
    EXPECT_EQ(played.status, 0) << played.out;
    EXPECT_EQ(game_lines(played.out), oracle.out) << played.out;
}

} // namespace

namespace {

TEST(Sample, TheDriverPreparesAndPlaysAnNroThenReusesTheGame)
{
    TmpDir root("driver");
    Outcome oracle = run(root, {TROQ_QEMU_AARCH64, TROQ_SAMPLE_LINUX});
    std::string games = root / "games";
    // An NRO is recompiled (a child stage) and then played (another one).
    Outcome first = run(root, {TROQ_PROGRAM, TROQ_SAMPLE_NRO, "-H", "--outdir", games});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("Recompiling sample (1 modules)\n"), std::string::npos) << first.out;
    EXPECT_EQ(game_lines(first.out), oracle.out) << first.out;
    // The prepared game with a matching marker runs at once; a stale marker recompiles.
    struct Case {
        const char *marker; // written before the run; null: left as it is
        bool recompiled;
    };
    const Case cases[] = {{nullptr, false}, {"8\nanother build\n", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.marker ? k.marker : "matching");
        if (k.marker) {
            ASSERT_TRUE(put_file(games + "/sample/sample.abi", k.marker));
        }
        Outcome again = run(root, {TROQ_PROGRAM, games + "/sample", "-H"});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(again.out.find("Recompiling") != std::string::npos, k.recompiled) << again.out;
        EXPECT_EQ(game_lines(again.out), oracle.out) << again.out;
        char *stamp = kiv_game_stamp();
        EXPECT_EQ(get_file(games + "/sample/sample.abi"), stamp);
        free(stamp);
    }
}

} // namespace
