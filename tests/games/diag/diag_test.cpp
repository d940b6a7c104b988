// The diagnostics end to end, on our own guest program recompiled with -r and played
// headless by its runtime copy: the sampling profiler names the function the game spins
// in, a store through a null structure pointer gives the crash report and status 1, and a
// timed run leaves a thread dump that lists every guest thread with its state.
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

// The prepared game's folder. Without optimisation, so that the host code of each guest
// function stays its own: the optimiser would inline the small functions the checks look
// for into their callers, and the host address would then belong to the caller.
std::string prepare(const TmpDir &root, const char *nro, const char *name)
{
    std::string games = root / "games";
    Outcome r = run(root, {TROQ_PROGRAM, "-r", std::string(TROQ_DIAG_DIR) + "/" + nro, name,
                           "--outdir", games, "-O", "0", "-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    return games + "/" + name;
}

// The address the game printed as "diag: LABEL %016llx", or 0.
uint64_t printed(const std::string &out, const std::string &label)
{
    std::string key = "[game] diag: " + label + " ";
    size_t p = out.find(key);
    return p == std::string::npos ? 0 : strtoull(out.c_str() + p + key.size(), nullptr, 16);
}

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

TEST(Diagnostics, TheProfilerNamesTheFunctionTheGameSpinsIn)
{
    TmpDir root("prof");
    std::string game = prepare(root, "diag-spin.nro", "DiagSpin");
    // The first profile is written 10 s after sampling begins (1 s after start-up).
    setenv("KIV_PROFILE_DELAY_SECONDS", "1", 1);
    Outcome r = run(root, {game + "/DiagSpin.exe", "-H", "--profile=1", "--seconds=14"});
    unsetenv("KIV_PROFILE_DELAY_SECONDS");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("profile: active (profile.txt every 10 s)\n"), std::string::npos) << r.out;
    uint64_t spin = printed(r.out, "spin");
    ASSERT_NE(spin, 0u) << r.out;

    std::string profile = get_file(game + "/profile.txt");
    ASSERT_EQ(profile.rfind("TROQRecomp profile: ", 0), 0u) << profile;
    std::string head = "\ngame functions (guest address):\n";
    size_t p = profile.find(head);
    ASSERT_NE(p, std::string::npos) << profile;
    std::string first =
        profile.substr(p + head.size(), profile.find('\n', p + head.size()) - p - head.size());
    // "  %6.2f%%  %llx": the share, then the guest address of the function.
    EXPECT_EQ(first.substr(first.rfind(' ') + 1), hex(spin)) << profile;
    EXPECT_NE(profile.find("\ncode of the hottest game functions (first 96 instructions):\n  " +
                           hex(spin) + ":"),
              std::string::npos)
        << profile;
    EXPECT_NE(profile.find("  game code (functions below)\n"), std::string::npos) << profile;
}

TEST(Diagnostics, ANullAccessGivesTheCrashReport)
{
    TmpDir root("crash");
    std::string game = prepare(root, "diag-crash.nro", "DiagCrash");
    Outcome r = run(root, {game + "/DiagCrash.exe", "-H"});
    EXPECT_EQ(r.status, 1) << r.out;
    uint64_t fn = printed(r.out, "null_store");
    ASSERT_NE(fn, 0u) << r.out;
    const std::string lines[] = {
        "\n*** Crash (exception b) at host pc=0x",
        " (game address 20000) ***\n",
        "  memory: heap ",
        "  the address is a null pointer plus an offset: the game probably got NULL from its "
        "allocator (out of memory?). Try memory_gb=6 in the .ini\n",
        "  inside the recompiled code of game function " + hex(fn) + " (+",
        "  the registers below are as of that function's entry or its last call\n",
        "  thread 80 (main)\n",
        "  x0 =",
        "  last SVCs (num args -> result out1, called from):\n",
        "FATAL: The game crashed (invalid memory access). See the .log.\n",
    };
    std::string log = get_file(game + "/DiagCrash.log");
    for (const std::string &l : lines) {
        EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    }

    // With more memory the hint only names the null pointer.
    Outcome more = run(root, {game + "/DiagCrash.exe", "-H", "--memory_gb=6"});
    EXPECT_EQ(more.status, 1) << more.out;
    EXPECT_NE(more.out.find("  the address is a null pointer plus an offset\n"), std::string::npos)
        << more.out;
}

TEST(Diagnostics, ATimedRunLeavesTheThreadDump)
{
    TmpDir root("threads");
    std::string game = prepare(root, "diag-threads.nro", "DiagThreads");
    // The dump is written every 900 turns of the main loop (15 s; a loaded host may make
    // the turns late, and the renderer's start comes first, hence the margin). The profiler is off: its signal has the default
    // action (ending the process), so a single sample sent would fail the status.
    Outcome r = run(root, {game + "/DiagThreads.exe", "-H", "--seconds=26"});
    EXPECT_EQ(r.status, 0) << r.out;
    uint64_t word = printed(r.out, "word");
    ASSERT_NE(word, 0u) << r.out;
    EXPECT_EQ(r.out.find("profile: active"), std::string::npos) << r.out;
    EXPECT_FALSE(kiv_is_file((game + "/profile.txt").c_str()));

    std::string dump = get_file(game + "/threads.txt");
    const std::string lines[] = {
        "second 15, frames ",
        "---- game thread state ----\n",
        "thread 80 'main' prio ",
        "thread 81 '' prio 44 core 0: address [addr " + hex(word) + " value 0]",
        "thread 80 looping on SleepThread (",
        "  last SVCs (num args -> result out1, called from):\n",
        "---------------------------------------\n",
    };
    for (const std::string &l : lines)
        EXPECT_NE(dump.find(l), std::string::npos) << l << "\n" << dump;
}

} // namespace
