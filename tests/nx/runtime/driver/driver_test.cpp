// The recompile command and the command-line driver as a user meets them: the built
// program run with a command line, its status and its "TROQRecomp: ..." line. Also the
// game names, the hints file, what a damaged input leaves behind and what --no-build and
// a failing build leave in the game folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "common/utilities/run.h"
#include "nx/runtime/driver/recompile.h"

namespace {

// What one run leaves for a test to judge: the value kiv_run returned and the captured output. The
// output is held as a string, so no test has to free a buffer.
struct Outcome {
    int status;
    std::string out;
};

// The program with args, user folders inside root.
Outcome program(const TmpDir &root, const std::vector<std::string> &args)
{
    // The started program takes its application folder from this variable, which keeps the games
    // and settings it writes under the test's own root. The last argument makes setenv replace the
    // value left by the previous call; without it every later test would keep using the first
    // one's folder.
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    // Holds pointers into args, not copies, so args has to outlive the kiv_run call. A braced list
    // written at the call site does: it lives until the whole call expression ends.
    std::vector<const char *> argv = {TROQ_PROGRAM};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    // No count is passed to kiv_run, so this null is what ends the argument vector.
    argv.push_back(nullptr);
    char *out = nullptr;
    Outcome r;
    r.status = kiv_run(argv.data(), root.path.c_str(), nullptr, &out);
    // A std::string must not be built from a null pointer, so no output at all becomes an empty
    // string. The copy is made before the buffer is freed.
    r.out = out ? out : "";
    free(out);
    return r;
}

// Walks s with p at the start of a word and q at the space that ends it, or at the end of s. Empty
// words are dropped, so "a  b" gives "a" and "b", and an empty string gives an empty vector. There
// is no quoting: a word from here can't contain a space.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    size_t p = 0;
    while (p < s.size()) {
        size_t q = s.find(' ', p);
        if (q == std::string::npos)
            q = s.size();
        if (q > p)
            v.push_back(s.substr(p, q - p));
        // Steps over the space. After the last word q is s.size(), so p ends up one past it and
        // the loop stops.
        p = q + 1;
    }
    return v;
}

// Runs one command per row and compares status and text. The text may stand anywhere in the
// output, so a row can give just the part that matters: "-r missing.nro" checks no more than the
// prefix.
TEST(Driver, CommandLinesAnswerWithTheirStatusAndLine)
{
    struct Case {
        const char *args; // split at spaces; SAMPLE is the sample NRO
        int status;
        const char *text; // expected in the output
    };
    // Rejected values are given in both spellings, separate ("--jobs 0") and attached
    // ("--jobs=1025"). Those two lie just outside the range 1..1024, and "8x" covers a number with
    // something after it. A bare "-r" prints the same usage line as "-r -h" but ends with 2
    // instead of 0.
    const Case cases[] = {
        {"-r", 2, "Usage: TROQRecomp -r INPUT [NAME] [OPTIONS]"},
        {"-r -h", 0, "Usage: TROQRecomp -r INPUT [NAME] [OPTIONS]"},
        {"-h", 0, "Usage: TROQRecomp [OPTIONS] INPUT [-- GAME_ARGUMENTS...]"},
        {"-r SAMPLE --jobs 0", 1, "TROQRecomp: --jobs expects 1..1024\n"},
        {"-r SAMPLE --jobs=1025", 1, "TROQRecomp: --jobs expects 1..1024\n"},
        {"-r SAMPLE --jobs 8x", 1, "TROQRecomp: --jobs expects 1..1024\n"},
        {"-r SAMPLE -O=3", 1, "TROQRecomp: -O expects 0,1,2,3,s,z\n"},
        {"-r SAMPLE -O 4", 1, "TROQRecomp: -O expects 0,1,2,3,s,z\n"},
        {"-r SAMPLE --chunk 0", 1, "TROQRecomp: --chunk expects a positive instruction count\n"},
        {"-r SAMPLE --backend=portable", 1, "TROQRecomp: unknown backend: portable\n"},
        {"-r SAMPLE --backend=cc", 1, "TROQRecomp: unknown backend: cc\n"},
        {"-r SAMPLE --backend", 1, "TROQRecomp: --backend requires llvm or gcc\n"},
        {"-r SAMPLE --backend=gcc --outdir OUT -q", 1,
         "TROQRecomp: this recompiler was built without libgccjit (KIV_GCCJIT); use "
         "--backend=llvm\n"},
        {"-r SAMPLE --target=linux", 1,
         "TROQRecomp: --target: modules are built for this host only\n"},
        {"-r SAMPLE --target=mac", 1, "TROQRecomp: --target expects auto, linux or win64\n"},
        {"-r SAMPLE --frobnicate", 1, "TROQRecomp: unknown recompiler option: --frobnicate\n"},
        {"-r SAMPLE --name", 1, "TROQRecomp: --name requires a value\n"},
        {"-r SAMPLE --name=", 1, "TROQRecomp: --name requires a nonempty value\n"},
        {"-r SAMPLE A B", 1, "TROQRecomp: unexpected argument: B\n"},
        {"-r -o N SAMPLE B", 1, "TROQRecomp: unexpected argument: B\n"},
        {"-r missing.nro", 1, "TROQRecomp: "},
        {"-r -H SAMPLE", 1,
         "TROQRecomp: window and debugger options apply to game execution, not preparation\n"},
        {"-r -x", 1, "TROQRecomp: -rx requires an XCI, NSP, DXCI or DNSP dump\n"},
        {"-x game.xci", 1,
         "TROQRecomp: This build accepts extracted ExeFS/RomFS only. Container extraction and "
         "decryption are not included.\n"},
        {"--repo", 1, "TROQRecomp: --repo requires a directory\n"},
        {"--repo somewhere", 1, "TROQRecomp: expected a dump, -x or -r\n"},
        {"-s", 1, "TROQRecomp: the GDB stub is UNIX only\n"},
        {"--headless=1", 1, "TROQRecomp: unknown option: --headless=1\n"},
        {"--fullscreen=2", 1, "TROQRecomp: unknown option: --fullscreen=2\n"},
        {"game.nsp --no_such_setting=1", 1, "TROQRecomp: unknown option: --no_such_setting=1\n"},
        {"game.nsp a b", 1,
         "TROQRecomp: automatic preparation accepts one dump file. Pass game arguments after "
         "--\n"},
        {"-rx game.nsp", 1,
         "TROQRecomp: automatic preparation accepts one dump file. Pass game arguments after "
         "--\n"},
        {"-r game.nsp --", 1, "TROQRecomp: game arguments require game execution\n"},
        {"game.nsp", 1, "TROQRecomp: Input dump is missing or is not a file: "},
        {"SAMPLE --out elsewhere", 1,
         "TROQRecomp: --out names a dump's extraction, and an NRO has none\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args);
        // A new root for each row, so a games folder left by one command can't fail the check of
        // the next.
        TmpDir root("driver");
        std::vector<std::string> args;
        // Only a whole word is replaced, and only after the split, so a sample path or root
        // containing spaces still arrives as one argument.
        for (std::string a : split(k.args))
            args.push_back(a == "SAMPLE" ? TROQ_SAMPLE_NRO : a == "OUT" ? root / "out" : a);
        Outcome r = program(root, args);
        EXPECT_EQ(r.status, k.status) << r.out;
        EXPECT_NE(r.out.find(k.text), std::string::npos) << r.out;
        // The first newline must also be the last character, which proves a single, terminated
        // line. This relies on the text check above: with empty output both sides would be npos
        // and compare equal. The usage and help rows, with status 2 and 0, print more and are left
        // out.
        if (k.status == 1) {
            // One line of its own, and nothing published for a refused command.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
            EXPECT_FALSE(kiv_path_exists((root / "appdata/TROQRecomp/games").c_str()));
        }
    }
}

// Two inputs that are recognised and then refused. The first passes through a separate extraction
// stage, so two messages are expected, one from the stage and one from the pipeline that started
// it; the second is refused with a single line.
TEST(Driver, InputsThatNeedAStageThisBuildLacksOrAnotherLayout)
{
    TmpDir root("inputs");
    // A container dump without its extraction: the extraction stage refuses, and the
    // pipeline passes its status on and publishes no extraction folder.
    ASSERT_TRUE(put_file(root / "My Game.nsp", "a dump"));
    // The dump name and the --out folder both contain a space, so the paths must also survive
    // being handed on as single arguments.
    Outcome r = program(root, {root / "My Game.nsp", "--out", root / "work/My Game"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("TROQRecomp: This build accepts extracted ExeFS/RomFS only."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("TROQRecomp: Extraction failed (exit status 1). You can run the same "
                         "command again.\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(kiv_path_exists((root / "work/My Game").c_str()));
    // The name with the .extracting suffix is checked too, as a leftover there would not show up
    // in the check of the final name.
    EXPECT_FALSE(kiv_path_exists((root / "work/My Game.extracting").c_str()));

    // A runtime copy beside its data folder, in a folder named otherwise: an old layout.
    ASSERT_EQ(kiv_mkdirs((root / "old/Game_data/exefs").c_str()), 0);
    // An empty file is enough: the refusal comes from the names around it, Game.exe beside
    // Game_data in a folder called "old".
    ASSERT_TRUE(put_file(root / "old/Game.exe", ""));
    r = program(root, {root / "old/Game.exe"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The whole output is compared, so the path must appear twice exactly as it was typed and
    // nothing may follow the line.
    EXPECT_EQ(r.out, "TROQRecomp: " + (root / "old/Game.exe") +
                         " was laid out by an older version: move its files as "
                         "docs/DEPRECATIONS.md says, or run it as it is with --game=" +
                         (root / "old/Game.exe") + "\n");
}

// Gives --runtime a copy of the program in a folder the test fills itself, then looks at which
// neighbours of that copy reach the game folder.
TEST(Recompile, TheRuntimesDllsComeAlongButNoCodeModule)
{
    TmpDir root("dlls");
    std::string rt = root / "rt";
    ASSERT_EQ(kiv_mkdirs(rt.c_str()), 0);
    ASSERT_EQ(kiv_copy_file(TROQ_PROGRAM, (rt + "/TROQRecomp").c_str()), 0);
    ASSERT_TRUE(put_file(rt + "/helper.dll", "helper"));
    // The suffix has to match without regard to case, while the copied file keeps its name as it
    // was.
    ASSERT_TRUE(put_file(rt + "/UPPER.DLL", "upper"));
    // A game's own module is called NAME_code.dll, like Sample_code.dll for Sample. A file with
    // that ending belongs to some other game and has to stay behind, although it is a DLL like the
    // two above.
    ASSERT_TRUE(put_file(rt + "/Other_code.dll", "another game's module"));
    Outcome r = program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--interp-only", "-O0", "-q",
                               "--runtime", rt + "/TROQRecomp", "--outdir", root / "games"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string game = root / "games/Sample";
    EXPECT_EQ(get_file(game + "/helper.dll"), "helper");
    EXPECT_EQ(get_file(game + "/UPPER.DLL"), "upper");
    EXPECT_FALSE(kiv_path_exists((game + "/Other_code.dll").c_str()));
    // The runtime is published under the game's name with its bytes unchanged.
    EXPECT_EQ(get_file(game + "/Sample.exe"), get_file(TROQ_PROGRAM));
    EXPECT_FALSE(kiv_path_exists((game + "/Sample.exe.tmp").c_str()));
}

// Covers the parsing of options, not their effect: status 0 shows that a spelling was taken, not
// that, say, eight jobs were used.
TEST(Recompile, AcceptedOptionSpellings)
{
    // Each is accepted: the staging-only run ends with status 0.
    for (const char *opts : {"-O3", "-O 3", "-O s", "--jobs=8", "--chunk 1000", "--target=win64",
                             "--keep-c", "--backend=llvm -q"}) {
        SCOPED_TRACE(opts);
        TmpDir root("opts");
        std::vector<std::string> args = {"-r", TROQ_SAMPLE_NRO, "--no-build", "--outdir",
                                         root / "games"};
        // The split decides the form under test: "-O 3" becomes two arguments, while "-O3" and
        // "--jobs=8" stay one.
        for (std::string a : split(opts))
            args.push_back(a);
        Outcome r = program(root, args);
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// Feeds broken NRO and NSO inputs to a full run, without --no-build, and expects one error line
// and no folder for the game.
TEST(Recompile, DamagedInputLeavesNoGameFolder)
{
    std::string good = get_file(TROQ_SAMPLE_NRO);
    // The edits below write at offset 0x10 and cut at 0x50, so a shorter sample must stop the test
    // here. It also means that half the file is at least 0x80 bytes, longer than the "header only"
    // row.
    ASSERT_GT(good.size(), 0x100u);
    struct Case {
        const char *name;
        // A std::string and not a C string, because the data may hold zero bytes: the last row is
        // "NSO0" plus 0x40 zeros, 68 bytes, of which a C string would keep 4.
        std::string bytes;
        bool exefs; // an ExeFS folder whose main is these bytes
    };
    std::string bad_magic = good;
    // Changes one byte and keeps the length, so nothing but the magic can be the reason for the
    // refusal.
    bad_magic[0x10] = 'X';
    std::string cut = good.substr(0, good.size() / 2);
    const Case cases[] = {
        {"empty", "", false},
        {"header only", good.substr(0, 0x50), false},
        {"truncated image", cut, false},
        {"bad magic", bad_magic, false},
        {"NSO that is not one", "NSO0 but nothing after it", true},
        {"truncated NSO", std::string("NSO0") + std::string(0x40, '\0'), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TmpDir root("damaged");
        std::string input;
        // The two kinds of input are passed differently: for an NSO the folder above exefs, for an
        // NRO the file itself.
        if (k.exefs) {
            ASSERT_EQ(kiv_mkdirs((root / "in/exefs").c_str()), 0);
            ASSERT_TRUE(put_file(root / "in/exefs/main", k.bytes));
            input = root / "in";
        } else {
            input = root / "game.nro";
            ASSERT_TRUE(put_file(input, k.bytes));
        }
        Outcome r = program(root, {"-r", input, "Broken", "--outdir", root / "games"});
        EXPECT_EQ(r.status, 1) << r.out;
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test.
        EXPECT_EQ(r.out.rfind("TROQRecomp: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        // Only the game's own folder is ruled out; the games folder above it may have been
        // created.
        EXPECT_FALSE(kiv_path_exists((root / "games/Broken").c_str())) << r.out;
    }
}

// With --no-build the data and the settings file are still laid out, but nothing that a build
// produces.
TEST(Recompile, NoBuildStagesDataAndSettingsOnly)
{
    TmpDir root("nobuild");
    Outcome r =
        program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--no-build", "--outdir", root / "games"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string game = root / "games/Sample";
    EXPECT_TRUE(kiv_is_file((game + "/Sample_data/exefs/main.nro").c_str()));
    // The input is stored under the fixed name main.nro, whatever the sample file is called, and
    // byte for byte.
    EXPECT_EQ(get_file(game + "/Sample_data/exefs/main.nro"), get_file(TROQ_SAMPLE_NRO));
    // Outside every application folder the settings stay beside the game.
    EXPECT_EQ(get_file(game + "/Sample.ini"),
              "; TROQRecomp settings for Sample\n; Full option help is written on first "
              "run.\n[Display]\nlanguage=1\n");
    // The runtime copy, the code module and the marker must all be missing. A marker without a
    // build would be wrong, as the pipeline uses it to decide whether it can skip recompiling.
    for (const char *absent : {"Sample.exe", "Sample_code.dll", "Sample.abi"})
        EXPECT_FALSE(kiv_path_exists((game + "/" + absent).c_str())) << absent;
}

// Leaves out --outdir, so the game goes under the application folder that program() placed in
// root, and its settings go to a parallel config/games tree instead of beside the game.
TEST(Recompile, SettingsGoToTheApplicationFoldersConfig)
{
    TmpDir root("appsettings");
    std::string app = root / "appdata/TROQRecomp";
    Outcome r = program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--no-build"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(kiv_is_dir((app + "/games/Sample/Sample_data/exefs").c_str()));
    EXPECT_NE(get_file(app + "/config/games/Sample/Sample.ini").find("[Display]\nlanguage=1\n"),
              std::string::npos);
    // An edited settings file is never overwritten by a later run.
    ASSERT_TRUE(put_file(app + "/config/games/Sample/Sample.ini", "[Display]\nlanguage=3\n"));
    // The same command again. The edited value 3 differs from the default 1, so a rewritten file
    // would show.
    r = program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--no-build"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(get_file(app + "/config/games/Sample/Sample.ini"), "[Display]\nlanguage=3\n");
}

TEST(Recompile, AFailedBuildLeavesNoMarker)
{
    TmpDir root("nomarker");
    std::string game = root / "games/Sample";
    ASSERT_EQ(kiv_mkdirs(game.c_str()), 0);
    // Planted before the run, so that its absence afterwards proves it was removed and not merely
    // never written.
    ASSERT_TRUE(put_file(game + "/Sample.abi", "8\nold\n"));
    // The module is built, then the runtime copy fails: the old marker must be gone.
    Outcome r = program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--interp-only", "-q", "--runtime",
                               root / "no-such-runtime", "--outdir", root / "games"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("TROQRecomp: runtime unavailable; specify --runtime FILE\n"),
              std::string::npos)
        << r.out;
    // An old marker left beside a newly built module would describe a build that is no longer
    // there.
    EXPECT_FALSE(kiv_path_exists((game + "/Sample.abi").c_str()));
    EXPECT_FALSE(kiv_path_exists((game + "/Sample.exe").c_str()));
}

// The path where the folder should go is taken by a plain file. The run must fail and leave that
// file's contents alone, not replace it.
TEST(Recompile, AFileWhereTheGameFolderGoesIsRefused)
{
    TmpDir root("file");
    ASSERT_EQ(kiv_mkdirs((root / "games").c_str()), 0);
    ASSERT_TRUE(put_file(root / "games/Sample", "an old game"));
    Outcome r =
        program(root, {"-r", TROQ_SAMPLE_NRO, "Sample", "--no-build", "--outdir", root / "games"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is a file where this game's folder goes"), std::string::npos) << r.out;
    EXPECT_EQ(get_file(root / "games/Sample"), "an old game");
}

// Makes its own 32-bit input with the toolchain, packs it as an ExeFS folder and checks the
// refusal for each backend and for the default one.
TEST(Recompile, A32BitProgramIsRefusedBeforeAnythingIsWritten)
{
    TmpDir root("arm32");
    std::string src = std::string(TROQ_SOURCE_DIR) + "/tests/nx/runtime/driver/arm32.S";
    std::string ld = std::string(TROQ_SOURCE_DIR) + "/tests/nx/runtime/fixtures/guest.ld";
    // The steps table below keeps c_str() pointers into these strings, so they must be declared
    // before it and stay unchanged until its loop has finished.
    std::string obj = root / "arm32.o", elf = root / "arm32.elf", exefs = root / "in/exefs";
    std::string nso = exefs + "/main", npdm = exefs + "/main.npdm";
    ASSERT_EQ(kiv_mkdirs(exefs.c_str()), 0);
    // The order matters: the object file feeds the linker, and the linked ELF feeds the NSO
    // packer. Only the npdm step stands alone. Each row carries its own closing null, since
    // kiv_run gets no length.
    const char *steps[][12] = {
        {TROQ_CLANG, "--target=armv7a-none-eabi", "-c", src.c_str(), "-o", obj.c_str(), nullptr},
        {TROQ_LLD, "-T", ld.c_str(), "--build-id=sha1", obj.c_str(), "-o", elf.c_str(), nullptr},
        {TROQ_NXPACK, "nso", elf.c_str(), nso.c_str(), nullptr},
        {TROQ_NXPACK, "npdm", npdm.c_str(), "--32", nullptr},
    };
    for (auto &argv : steps) {
        char *out = nullptr;
        // EXPECT and not ASSERT, so that a failing tool's output is still freed below.
        EXPECT_EQ(kiv_run(argv, nullptr, nullptr, &out), 0) << argv[0] << ": " << out;
        free(out);
    }
    struct Case {
        const char *backend;
        const char *text;
    };
    // Each text must open the output. The llvm message has the input's path right after the
    // prefix, so its remaining words are searched for separately after the loop.
    const Case cases[] = {
        {"llvm", "TROQRecomp: " /* the input's path, then: */},
        {"gcc", "TROQRecomp: AArch32 programs are recompiled by the LLVM backend only "
                "(--backend=llvm)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.backend);
        // Both rows share one root, which works because a refused run must leave nothing behind.
        Outcome r = program(
            root, {"-r", root / "in", "Arm", "--backend", k.backend, "--outdir", root / "games"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.rfind(k.text, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        // Stricter than for damaged input: here not even the output folder may be created.
        EXPECT_FALSE(kiv_path_exists((root / "games").c_str())) << r.out;
    }
    // No --backend this time, so the message comes from the default choice.
    Outcome r = program(root, {"-r", root / "in", "Arm", "--outdir", root / "games"});
    EXPECT_NE(r.out.find("is a 32-bit (AArch32) program, and this build has no AArch32 "
                         "code-module builder yet\n"),
              std::string::npos)
        << r.out;
}

// Shows which source wins for the folder name and the display title, and how each is cleaned up.
TEST(GameNames, FromNameNpdmTitleIdOrPath)
{
    struct Case {
        const char *name, *npdm_name;
        uint64_t title_id;
        const char *input, *folder, *title;
    };
    // A given name wins over everything, then the npdm name unless it is empty or "Application",
    // then for the folder a title id, then the input's last path part. Only the first row gives a
    // folder and title that differ. Separators and leading dots are dropped, so "../../etc"
    // becomes "etc", and if nothing is left the result is "Game". Only the .nro ending is cut:
    // "Zelda v1.2.nro" keeps its ".2".
    const Case cases[] = {
        {nullptr, "Application", 0x0123456789ABCDEFull, "/x/exefs", "0123456789ABCDEF", "exefs"},
        {nullptr, "My Game!", 0x0100000000001000ull, "/x/in", "My Game", "My Game"},
        {nullptr, "", 0, "/x/hello.world.nro", "hello.world", "hello.world"},
        {nullptr, "Application", 0x0100000000001000ull, "/games/exefs", "exefs", "exefs"},
        {"Sample", "", 0x0123456789ABCDEFull, "/x/a.nro", "Sample", "Sample"},
        {"../../etc", "", 0, "/x/a.nro", "etc", "etc"},
        {"a/b\\c", "", 0, "/x/a.nro", "abc", "abc"},
        {"  . ", "", 0, "/x/.nro", "Game", "Game"},
        {nullptr, "", 0, "/x/...nro", "Game", "Game"},
        {nullptr, "", 0, "C:\\dumps\\Zelda v1.2.nro", "Zelda v1.2", "Zelda v1.2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.input);
        KivNpdm npdm{};
        npdm.title_id = k.title_id;
        // snprintf cuts a long name to the array and still ends it with a null.
        snprintf(npdm.name, sizeof npdm.name, "%s", k.npdm_name);
        // Both calls return buffers that the caller owns and releases with free.
        char *folder = kiv_game_name(k.name, &npdm, k.input);
        char *title = kiv_game_title(k.name, &npdm, k.input);
        EXPECT_STREQ(folder, k.folder);
        EXPECT_STREQ(title, k.title);
        free(folder);
        free(title);
    }
}

// One file is read twice, under the 64-bit and then the 32-bit rules, so the same lines show what
// each mode keeps.
TEST(Hints, LinesAreReadOrSkipped)
{
    TmpDir root("hints");
    std::string base = root / "Game";
    // In 64-bit mode three lines survive. 1235, 2 and 3 are not multiples of 4, the 17-digit line
    // does not fit 64 bits, "0x" has no digits, and "abc0 x" has text after the number. The prefix
    // is optional, in either case, and spaces around a number are ignored.
    ASSERT_TRUE(put_file(base + ".hints", "  0X1234 \n1235\n12345678901234567\n0x8000010\n"
                                          "\n0x\nzz\n7fffffffc\n  abc0 x\n2\n3\n"));
    size_t n = 0;
    uint64_t *h = read_hints(base.c_str(), 1, &n);
    // ASSERT, because the lines below index the array and a shorter result would be read past its
    // end.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(h[0], 0x1234u);
    EXPECT_EQ(h[1], 0x8000010u);
    EXPECT_EQ(h[2], 0x7fffffffcull);
    free(h);
    // 32-bit: below 2^32, odd (Thumb) values kept, low bits 2 refused.
    h = read_hints(base.c_str(), 0, &n);
    // The four are 0x1234, 0x1235, 0x8000010 and 3. The small 3 coming last shows that file order
    // is kept and nothing is sorted.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(h[1], 0x1235u);
    EXPECT_EQ(h[3], 3u); // 0x7fffffffc is above 2^32, 2 has low bits 2
    free(h);
    // n still holds 4 from the call above, so the zero below proves that a missing file resets the
    // count.
    EXPECT_EQ(read_hints((root / "none").c_str(), 1, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

} // namespace
