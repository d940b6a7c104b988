// The AArch64 code-module builder: how functions are cut into code units, the module of a
// real program (the sample game) loaded by our PE loader and its descriptor read back, the
// progress lines, and a failed write that leaves nothing at the output path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/tmp_dir.h"
#include "nx/loader/build.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

namespace {

// Each case gives instruction counts per function, a chunk size and the units expected as
// half-open index ranges. With chunk 5, counts 1, 1, 2, 1 add up to exactly 5 and close the unit 0
// to 4, leaving 2, 1 for 4 to 6. With 1, 1, 3, 1 the 3 is over half of 5, so the running unit
// closes before it and the 3 stands alone. With chunk 4 a 2 is only half, so 2, 1, 2 stay together
// although they reach 5: a unit may exceed the chunk.
TEST(Build, FunctionsAreCutIntoUnits)
{
    struct Case {
        const char *name;
        std::vector<size_t> counts;
        size_t chunk;
        std::vector<std::pair<size_t, size_t>> units;
    };
    const Case cases[] = {
        {"two over half the chunk, one small", {50000, 50000, 10}, 90000, {{0, 1}, {1, 2}, {2, 3}}},
        {"one larger than the chunk", {200000}, 90000, {{0, 1}}},
        {"none", {}, 90000, {}},
        {"exactly the chunk closes the unit", {1, 1, 2, 1, 2, 1}, 5, {{0, 4}, {4, 6}}},
        {"over half the chunk closes the unit before it",
         {1, 1, 3, 1},
         5,
         {{0, 2}, {2, 3}, {3, 4}}},
        {"exactly half the chunk stays", {2, 1, 2, 1}, 4, {{0, 3}, {3, 4}}},
        {"chunk of one", {1, 1, 1}, 1, {{0, 1}, {1, 2}, {2, 3}}},
        {"all in one", {4, 4, 4}, 90000, {{0, 3}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // There are never more units than functions, so one slot per function is enough; the extra
        // one keeps the arrays non-empty in the case without functions.
        std::vector<size_t> first(k.counts.size() + 1), last(k.counts.size() + 1);
        size_t n =
            kiv_cut_units(k.counts.data(), k.counts.size(), k.chunk, first.data(), last.data());
        // An assertion, not an expectation: the loop below indexes the expected units up to n.
        ASSERT_EQ(n, k.units.size());
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(first[i], k.units[i].first) << i;
            EXPECT_EQ(last[i], k.units[i].second) << i;
        }
    }
}

// The units are taken heaviest first: a lone function of a few thousand instructions must
// not wait behind units of more, smaller functions, and the size alone must still order
// units of alike functions.
TEST(Build, ALoneLargeFunctionWeighsMoreThanManySmallOnes)
{
    // The lone function has 3000 instructions against 50 × 100 = 5000 for the small ones, so a
    // plain sum of the counts would fail the first comparison. The second one sets 5000 against 25
    // × 100 = 2500 of the same kind, where the larger total must win.
    std::vector<size_t> small(50, 100), lone = {3000}, half(25, 100);
    uint64_t many = kiv_unit_work(small.data(), small.size());
    EXPECT_GT(kiv_unit_work(lone.data(), lone.size()), many);
    EXPECT_GT(many, kiv_unit_work(half.data(), half.size()));
    EXPECT_EQ(kiv_unit_work(nullptr, 0), 0u);
}

TEST(Build, BackendNames)
{
    int b = -1;
    EXPECT_EQ(kiv_backend_parse("llvm", &b), 0);
    EXPECT_EQ(b, KIV_BACKEND_LLVM);
    EXPECT_EQ(kiv_backend_parse("gcc", &b), 0);
    EXPECT_EQ(b, KIV_BACKEND_GCC);
    // Names match exactly, case included, and anything else answers -1.
    for (const char *bad : {"LLVM", "", "portable", "gccjit"})
        EXPECT_EQ(kiv_backend_parse(bad, &b), -1) << bad;
    EXPECT_STREQ(kiv_backend_name(KIV_BACKEND_GCC), "gcc");
    // An unknown backend number is given the name "llvm" rather than a null pointer.
    EXPECT_STREQ(kiv_backend_name(7), "llvm");
    // Pins the ABI number; tests below that set abi to a plain 8 rely on the same value.
    EXPECT_EQ(kiv_module_abi(), 8u);
}

// Runs fn with standard output and error caught in *out.
template <class F>
int caught(const std::string &file, std::string *out, F fn)
{
    // Text still buffered from before must go to the real output now, or it would end up in the
    // file.
    fflush(stdout);
    fflush(stderr);
    // Duplicates of the real descriptors, kept so that both streams can be put back afterwards.
    // Working on descriptors rather than on FILE streams also catches output that bypasses stdio.
    int o = dup(1), e = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both descriptors share one open file and so one write position: lines from the two streams
    // follow each other instead of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    int rc = fn();
    // Must come before the descriptors are restored, or what fn left in the buffers would go to
    // the real output and be missing from the file.
    fflush(stdout);
    fflush(stderr);
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
    *out = get_file(file);
    return rc;
}

// The sample program, loaded for the length of one test and freed with it. A constructor cannot
// use ASSERT macros, so a failed load is recorded as a failure and the test goes on; the program
// starts zeroed for that case.
struct Sample {
    KivProgram program{};
    Sample()
    {
        char error[1024];
        EXPECT_EQ(kiv_load_program(TROQ_SAMPLE_NRO, &program, error, sizeof error), 0) << error;
    }
    ~Sample() { kiv_free_program(&program); }
};

// With interp_only set no guest function is compiled: the module holds no code units and no
// entries, yet it must load and describe the program in full. The expected values come from the
// loaded program itself, so a changed sample needs no change here.
TEST(Build, InterpreterOnlyModuleCarriesTheDescriptor)
{
    TmpDir dir("build");
    Sample s;
    ASSERT_EQ(s.program.module_count, 1u);
    KivCodegenOptions o{};
    o.title = "The Sample";
    o.interp_only = 1;
    o.abi = kiv_module_abi();
    std::string dll = dir / "Sample_code.dll";
    // The last two fields are the folder for saved IR and the folder for cached units; null turns
    // each off.
    KivLlvmBuild b{dll.c_str(), '2', 4, 0, nullptr, nullptr};
    std::string out;
    ASSERT_EQ(caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &b); }),
              0)
        << out;
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix. It stops at the opening bracket because what follows varies.
    EXPECT_EQ(out.rfind("LLVM: 0 code units and the module descriptor\n"
                        "  compiled block 1/1: module, KivModule descriptor, 0 entries (",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\nLLVM module: "), std::string::npos) << out;
    // The temporary name beside the output must be gone after a success too.
    EXPECT_FALSE(kiv_path_exists((dll + ".tmp").c_str()));

    void *lib = plat_dl_open(dll.c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    KivModuleFn fn = (KivModuleFn)plat_dl_sym(lib, "kiv_module");
    ASSERT_NE(fn, nullptr);
    const KivModule *m = fn();
    const KivModuleImage &img = s.program.modules[0];
    EXPECT_EQ(m->abi, 8u);
    EXPECT_EQ(m->nmods, 1u);
    EXPECT_EQ(m->nentries, 0u);
    EXPECT_NE(m->interp, nullptr);
    EXPECT_STREQ(m->title, "The Sample");
    EXPECT_EQ(m->title_id, s.program.npdm.title_id);
    EXPECT_EQ(m->main_stack, s.program.npdm.stack);
    EXPECT_EQ(m->main_prio, s.program.npdm.prio);
    EXPECT_EQ(m->code_lo, img.base + img.text_off);
    EXPECT_EQ(m->code_hi, img.base + img.text_off + img.text_size);
    const KivModInfo &mi = m->mods[0];
    EXPECT_STREQ(mi.name, "main");
    EXPECT_EQ(mi.base, img.base);
    EXPECT_EQ(mi.size, img.size);
    EXPECT_EQ(memcmp(mi.build_id, img.build_id, 32), 0);
    EXPECT_EQ(mi.text_size, img.text_size);
    EXPECT_EQ(mi.ro_off, img.ro_off);
    EXPECT_EQ(mi.data_off, img.data_off);
    EXPECT_EQ(mi.data_size, img.data_size);
    EXPECT_EQ(mi.bss_size, img.bss);
    EXPECT_EQ(mi.is_nro, 1u);
    // A second call fills the same record again.
    EXPECT_EQ(fn(), m);
}

// Both outputs fail at the writing stage, one for want of its parent folder and one because a
// folder already has the name. The message is compared whole, so any other line printed would fail
// the test.
TEST(Build, AFailedWriteLeavesNothingBehind)
{
    TmpDir dir("buildfail");
    Sample s;
    KivCodegenOptions o{};
    o.interp_only = 1;
    o.abi = 8;
    struct Case {
        const char *name;
        std::string output;
    };
    ASSERT_EQ(kiv_mkdirs((dir / "taken").c_str()), 0);
    const Case cases[] = {
        {"missing folder", dir / "missing/Game_code.dll"},
        {"a folder in the way", dir / "taken"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        KivLlvmBuild b{k.output.c_str(), '0', 1, 1, nullptr, nullptr};
        std::string out;
        EXPECT_NE(
            caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &b); }),
            0);
        EXPECT_EQ(out, "TROQRecomp: Linking failed: cannot write " + k.output + "\n");
        EXPECT_FALSE(kiv_path_exists((k.output + ".tmp").c_str()));
    }
    // The folder in the way must survive the failed build and its cleanup.
    EXPECT_TRUE(kiv_is_dir((dir / "taken").c_str()));
    // A program without modules is turned down with its own message and the result 1.
    KivProgram empty{};
    KivLlvmBuild b{(dir / "x.dll").c_str(), '0', 1, 1, nullptr, nullptr};
    std::string out;
    EXPECT_EQ(caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&empty, &o, &b); }), 1);
    EXPECT_EQ(out, "TROQRecomp: No modules to generate\n");
}

TEST(Build, KeepIrSavesTheDescriptor)
{
    TmpDir dir("keepir");
    Sample s;
    KivCodegenOptions o{};
    o.interp_only = 1;
    o.abi = 8;
    std::string dll = dir / "G_code.dll";
    std::string ir = dir.path;
    KivLlvmBuild b{dll.c_str(), '0', 1, 1, ir.c_str(), nullptr};
    ASSERT_EQ(kiv_build_module_llvm(&s.program, &o, &b), 0);
    std::string text = get_file(dir / "module.ll");
    // The function table keeps one null element even with zero entries. The record is a writable
    // global that starts zeroed, as kiv_module fills it when called.
    for (const char *want : {"@FNS = internal constant [1 x ptr] zeroinitializer",
                             "@MOD = internal global [96 x i8] zeroinitializer, align 8",
                             "define dllexport ptr @kiv_module()", "@kiv_interp_entry",
                             "declare hidden void @kiv_interp(ptr, i64)"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// A hand-laid program of one function (ADD X0, X0, #1; RET) whose text starts at base.
struct Tiny {
    uint8_t code[8] = {0x00, 0x04, 0x00, 0x91, 0xC0, 0x03, 0x5F, 0xD6};
    KivModuleImage module{};
    KivProgram program{};
    explicit Tiny(uint64_t base)
    {
        // The image and modules pointers set here point into this same object, so a Tiny must stay
        // where it was built: a copy would still refer to the first one's members.
        module.name = (char *)"main";
        module.image = code;
        module.image_size = sizeof code;
        module.text_size = sizeof code;
        module.base = base;
        module.size = 0x1000;
        program.modules = &module;
        program.module_count = 1;
        kiv_npdm_defaults(&program.npdm);
    }
};

// An entry is held as a 32-bit offset from 0x8000000. 0xFFFFFFFC is the last multiple of 4, the
// size of an instruction, that fits; 0x100000000 needs a 33rd bit, and a base of 0x4000000 would
// give a negative offset.
TEST(Build, EntriesMustFitTheDescriptorsOffsets)
{
    struct Case {
        const char *name;
        uint64_t base;
        bool ok;
    };
    const Case cases[] = {
        {"at the lowest entry address", 0x8000000, true},
        {"at the highest offset", 0x8000000 + 0xFFFFFFFCull, true},
        {"4 GiB above", 0x8000000 + 0x100000000ull, false},
        {"below the entry base", 0x4000000, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TmpDir dir("entries");
        Tiny t(k.base);
        KivCodegenOptions o{};
        o.abi = 8;
        std::string dll = dir / "T_code.dll";
        KivLlvmBuild b{dll.c_str(), '0', 1, 1, nullptr, nullptr};
        std::string out;
        int rc =
            caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&t.program, &o, &b); });
        if (!k.ok) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(out, "TROQRecomp: LLVM backend: AOT entry exceeds the module ABI's 32-bit "
                           "offset range\n");
            EXPECT_FALSE(kiv_path_exists(dll.c_str()));
            continue;
        }
        ASSERT_EQ(rc, 0) << out;
        void *lib = plat_dl_open(dll.c_str());
        ASSERT_NE(lib, nullptr) << plat_dl_error();
        const KivModule *m = ((KivModuleFn)plat_dl_sym(lib, "kiv_module"))();
        ASSERT_EQ(m->nentries, 1u);
        EXPECT_EQ(m->entry_addr[0], k.base);
        EXPECT_NE(m->entry_fn[0], nullptr);
        // The entry must lead to compiled code, not to the interpreter fallback.
        EXPECT_NE(m->entry_fn[0], m->interp);
        EXPECT_EQ(m->code_lo, k.base);
        EXPECT_EQ(m->code_hi, k.base + 8);
    }
}

// The sample's heap sort picks the larger child with a CSEL inside its sift-down loop, an
// unpredictable choice its compiler made branch-free; the host code must keep it so (as a
// conditional move) rather than turn it into a branch, which made the sort twice as slow.
TEST(Build, AGuestSelectInALoopStaysAConditionalMove)
{
    std::string elf = TROQ_SAMPLE_NRO;
    // The ELF file is expected beside the sample under the same name; only the four-character
    // extension is swapped.
    elf.replace(elf.size() - 4, 4, ".elf");
    uint64_t sort = 0;
    FILE *nm = popen(("llvm-nm-22 " + elf).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[256];
    while (fgets(line, sizeof line, nm)) {
        unsigned long long a;
        char name[128];
        // A line reads address, type letter, name. The skipped type is not counted, hence 2;
        // undefined symbols have no address and fail the first conversion.
        if (sscanf(line, "%llx %*s %127s", &a, name) == 2 && strcmp(name, "sample_sort") == 0)
            sort = a;
    }
    pclose(nm);
    ASSERT_NE(sort, 0u) << "no sample_sort in " << elf;

    TmpDir dir("cmov");
    Sample s;
    KivCodegenOptions o{};
    o.abi = kiv_module_abi();
    o.quiet = 1;
    std::string dll = dir / "Sample_code.dll";
    KivLlvmBuild b{dll.c_str(), '2', 4, 1, nullptr, nullptr};
    std::string out;
    ASSERT_EQ(caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &b); }),
              0)
        << out;
    void *lib = plat_dl_open(dll.c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    const KivModule *m = ((KivModuleFn)plat_dl_sym(lib, "kiv_module"))();
    // The symbol's address counts from the start of the image, so the module's base is added to
    // get the guest address.
    uint64_t at = s.program.modules[0].base + sort;
    const uint8_t *code = nullptr;
    // All host starts are collected because the order of guest entries says nothing about where
    // their host code lies; the nearest start above code marks its end.
    std::vector<const uint8_t *> starts;
    for (uint32_t i = 0; i < m->nentries; i++) {
        const uint8_t *fn = (const uint8_t *)m->entry_fn[i];
        starts.push_back(fn);
        if (m->entry_addr[i] == at)
            code = fn;
    }
    ASSERT_NE(code, nullptr) << "no entry for sample_sort";
    // The host function ends where the next one starts (or within 64 KiB).
    const uint8_t *end = code + 65536;
    for (const uint8_t *p : starts)
        if (p > code && p < end)
            end = p;
    int cmovs = 0;
    // Looks for a REX prefix (0x40 to 0x4F), then 0x0F and 0x40 to 0x4F, the encoding of CMOVcc.
    // The bound keeps all three bytes inside the function.
    for (const uint8_t *p = code; p + 3 <= end; p++)
        cmovs += (p[0] & 0xF0) == 0x40 && p[1] == 0x0F && (p[2] & 0xF0) == 0x40;
    EXPECT_GT(cmovs, 0);
}

TEST(Build, UnitsWithTheirIrAndTheFirstUnitFailure)
{
    TmpDir dir("units");
    Sample s;
    KivCodegenOptions o{};
    o.abi = 8;
    o.quiet = 1;
    o.chunk_instrs = 40; // many small units
    // Every unit's IR is saved beside the descriptor's.
    std::string dll = dir / "S_code.dll";
    KivLlvmBuild b{dll.c_str(), '0', 4, 1, dir.path.c_str(), nullptr};
    ASSERT_EQ(kiv_build_module_llvm(&s.program, &o, &b), 0);
    for (const char *file : {"module.ll", "code_000.ll", "code_001.ll", "code_002.ll"})
        EXPECT_TRUE(kiv_is_file((dir / file).c_str())) << file;
    // F_ and the guest address in hexadecimal name a function; this one starts the first unit.
    EXPECT_NE(get_file(dir / "code_000.ll").find("define hidden void @F_8000000("),
              std::string::npos);
    // Every unit fails to save its IR: one line names the first failure, and no module.
    std::string missing = dir / "missing", dll2 = dir / "T_code.dll";
    // The folder for the IR is never created, so each save fails.
    KivLlvmBuild bad{dll2.c_str(), '0', 4, 1, missing.c_str(), nullptr};
    std::string out;
    EXPECT_NE(
        caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &bad); }), 0);
    // The text stops after the first digit of the unit's number, so it does not matter which of
    // the units below 100 is named.
    EXPECT_EQ(out.rfind("TROQRecomp: LLVM backend: cannot save the IR of code_0", 0), 0u) << out;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_FALSE(kiv_path_exists(dll2.c_str()));
}

// A build whose module cannot be written leaves its compiled units in the cache folder; run
// again, it takes them up (all but one damaged on purpose, which it compiles again) and
// writes the module a build without a cache writes, then removes the folder.
TEST(Build, ARunAfterAFailedBuildTakesUpItsUnits)
{
    TmpDir dir("unitcache");
    Sample s;
    KivCodegenOptions o{};
    o.abi = 8;
    o.chunk_instrs = 300; // several units
    ASSERT_EQ(kiv_mkdirs((dir / "ref").c_str()), 0);
    // The reference has the same file name as the later module, in another folder, so the name
    // cannot account for a difference between the two.
    std::string ref = dir / "ref/G_code.dll", cache = dir / "units";
    KivLlvmBuild plain{ref.c_str(), '0', 4, 1, nullptr, nullptr};
    ASSERT_EQ(kiv_build_module_llvm(&s.program, &o, &plain), 0);

    std::string missing = dir / "missing/G_code.dll";
    KivLlvmBuild failing{missing.c_str(), '0', 4, 0, nullptr, cache.c_str()};
    std::string out;
    EXPECT_NE(
        caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &failing); }),
        0);
    unsigned long units = 0;
    // Skips the first line and reads the number of units from the second.
    ASSERT_EQ(sscanf(out.c_str(), "%*[^\n]\nLLVM: %lu code units", &units), 1) << out;
    ASSERT_GE(units, 3u) << out;
    char **names = nullptr;
    size_t count = 0;
    ASSERT_EQ(kiv_list_dir(cache.c_str(), &names, &count), 0);
    EXPECT_EQ(count, units + 1) << "a unit each and the run-time library";
    // One entry cut short, as a disk that filled up might leave it.
    std::string damaged = dir / ("units/" + std::string(names[0]));
    kiv_free_strings(names, count);
    std::string bytes = get_file(damaged);
    // Keeps the first half of the entry, so the file exists under its right name but is
    // incomplete.
    ASSERT_EQ(kiv_write_file(damaged.c_str(), bytes.data(), bytes.size() / 2), 0);

    std::string dll = dir / "G_code.dll";
    KivLlvmBuild again{dll.c_str(), '0', 4, 0, nullptr, cache.c_str()};
    ASSERT_EQ(
        caught(dir / "out", &out, [&] { return kiv_build_module_llvm(&s.program, &o, &again); }), 0)
        << out;
    // Either the library's entry or a unit's was damaged: that one is compiled again.
    std::string kept_all = "LLVM: " + std::to_string(units) + " of them kept";
    std::string kept_one_less = "LLVM: " + std::to_string(units - 1) + " of them kept";
    EXPECT_TRUE(out.find(kept_all) != std::string::npos ||
                out.find(kept_one_less) != std::string::npos)
        << out;
    // Compared as a plain condition so that a mismatch does not print two binary files.
    EXPECT_TRUE(get_file(dll) == get_file(ref)) << "the module differs from one built afresh";
    EXPECT_FALSE(kiv_path_exists(cache.c_str()));
}

} // namespace
