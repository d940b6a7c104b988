// Guest-function discovery: programs of our own against qemu-aarch64's trace (every pc it
// executes is a discovered instruction, every symbol and unwind-range start a function),
// and small hand-laid images for the rules at the edges.
#include <gtest/gtest.h>

#include <string.h>

#include <set>

#include "common/cpu/recompiler/llvm/support.h"
#include "nx/loader/fixture.h"

namespace {

// ---- programs against qemu ----

void expect_sorted_and_unique(const KivCodegen &cg)
{
    uint64_t total = 0;
    for (size_t i = 0; i < cg.function_count; i++) {
        const KivFunction &f = cg.functions[i];
        if (i) {
            EXPECT_LT(cg.functions[i - 1].start, f.start);
        }
        for (uint64_t k = 1; f.addresses && k < f.count; k++)
            EXPECT_LT(f.addresses[k - 1], f.addresses[k]);
        EXPECT_TRUE(f.leaders[kiv_function_index(&f, f.start)]) << std::hex << f.start;
        total += f.count;
    }
    EXPECT_EQ(cg.instruction_count, total);
    size_t n = 0;
    KivModuleEntry *e = kiv_module_entries(&cg, &n);
    for (size_t i = 1; i < n; i++)
        EXPECT_LT(e[i - 1].address, e[i].address);
    for (size_t i = 0; i < n; i++)
        EXPECT_TRUE(kiv_function_contains(&cg.functions[e[i].function], e[i].address));
    free(e);
}

TEST(Discovery, ProgramsCoverEverythingQemuExecutes)
{
    struct Program {
        const char *name;
        std::vector<std::string> sources;
        const char *flags;
        bool unwind; // C code has unwind ranges, the assembly none
    } programs[] = {
        {"flow_O0", {"start.S", "flow.c"}, "-O0", true},
        {"flow_O2", {"start.S", "flow.c"}, "-O2", true},
        {"flow_Os", {"start.S", "flow.c"}, "-Os", true},
        {"edges", {"start.S", "edges.S"}, "", false},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        std::string elf, log, why;
        ASSERT_TRUE(guest_build(p.name, p.sources, p.flags, &elf, &log)) << log;
        GuestElf g;
        ASSERT_TRUE(guest_load(elf, &g, &why)) << why;
        KivCodeImage view = g.view();
        KivCodegen cg = {};
        kiv_codegen_analyze(&cg, &view, 1, nullptr, 0, 1);

        for (uint64_t off : g.functions)
            EXPECT_NE(kiv_codegen_function(&cg, g.base + off), nullptr) << std::hex << off;
        for (const KivFde &fde : g.fde)
            EXPECT_NE(kiv_codegen_function(&cg, g.base + fde.start), nullptr)
                << std::hex << fde.start;
        EXPECT_EQ(!g.fde.empty(), p.unwind);

        std::vector<uint64_t> pcs;
        std::string out;
        int status = -1;
        ASSERT_TRUE(qemu_trace(elf, &pcs, &out, &status)) << out;
        ASSERT_FALSE(pcs.empty());
        std::set<uint64_t> discovered;
        for (size_t i = 0; i < cg.function_count; i++)
            for (uint64_t k = 0; k < cg.functions[i].count; k++)
                discovered.insert(kiv_function_address(&cg.functions[i], k));
        for (uint64_t pc : pcs)
            EXPECT_TRUE(discovered.count(pc)) << std::hex << pc;
        expect_sorted_and_unique(cg);
        kiv_codegen_free(&cg);
        remove(elf.c_str());
    }
}

// A program as the program reader gives it (an NRO of the reader's own fixture, with
// symbols, relocated pointers and unwind ranges): each of its seeds starts a function.
TEST(Discovery, ProgramReaderModules)
{
    std::string nro = fx::pack("nro", fx::elf(), fx::path("discovery.nro"));
    KivProgram prog = {};
    char err[256] = "";
    ASSERT_EQ(kiv_load_program(nro.c_str(), &prog, err, sizeof err), 0) << err;
    ASSERT_EQ(prog.module_count, 1u);
    const KivModuleImage &m = prog.modules[0];
    EXPECT_GT(m.relptr_count, 0u);
    EXPECT_GT(m.fde_count, 0u);
    KivCodegen cg = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_nx_codegen_analyze(&cg, &prog, nullptr, 0, 0), 0);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "Functions: " + std::to_string(cg.function_count) +
                        "  instructions: " + std::to_string(cg.instruction_count) + "\n");
    ASSERT_EQ(cg.module_count, 1u);
    EXPECT_EQ(cg.modules[0].base, m.base);
    EXPECT_EQ(cg.modules[0].text_size, m.text_size);
    for (size_t k = 0; k < m.function_count; k++)
        EXPECT_NE(kiv_codegen_function(&cg, m.base + m.functions[k]), nullptr);
    for (size_t k = 0; k < m.fde_count; k++)
        if (m.fde[k].start < m.text_size && m.fde[k].size) {
            EXPECT_NE(kiv_codegen_function(&cg, m.base + m.fde[k].start), nullptr);
        }
    expect_sorted_and_unique(cg);
    kiv_codegen_free(&cg);
    kiv_free_program(&prog);
}

// ---- hand-laid images ----

constexpr uint64_t k_base = 0x10000;
constexpr uint32_t NOP = 0xD503201F, RET = 0xD65F03C0;

uint32_t B(uint64_t from, uint64_t to)
{
    return 0x14000000 | (uint32_t)(((to - from) / 4) & 0x3FFFFFF);
}
uint32_t CBZ(uint64_t from, uint64_t to)
{
    return 0xB4000000 | (uint32_t)((((to - from) / 4) & 0x7FFFF) << 5);
}
uint32_t BR(unsigned n)
{
    return 0xD61F0000 | n << 5;
}
uint32_t ADRP(unsigned d, int64_t pages)
{
    uint32_t imm = (uint32_t)pages & 0x1FFFFF;
    return 0x90000000 | (imm & 3) << 29 | (imm >> 2) << 5 | d;
}
uint32_t ADD(unsigned d, unsigned n, uint32_t imm12)
{
    return 0x91000000 | imm12 << 10 | n << 5 | d;
}

struct Image {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> symbols; // offsets
    std::vector<KivFde> fde;
    KivCodeImage view;

    Image(std::initializer_list<std::pair<uint64_t, uint32_t>> words, uint64_t size)
        : bytes(size, 0)
    {
        for (auto [off, w] : words)
            memcpy(bytes.data() + off, &w, 4);
    }
    void analyze(KivCodegen *cg, const std::vector<uint64_t> &hints = {})
    {
        view = {};
        view.image = bytes.data();
        view.image_size = bytes.size();
        view.base = k_base;
        view.text_size = bytes.size();
        view.functions = symbols.data();
        view.function_count = symbols.size();
        view.fde = fde.data();
        view.fde_count = fde.size();
        kiv_codegen_analyze(cg, &view, 1, hints.data(), hints.size(), 1);
    }
};

// The discovered functions as {start, instruction count}.
std::vector<std::pair<uint64_t, uint64_t>> shape(const KivCodegen &cg)
{
    std::vector<std::pair<uint64_t, uint64_t>> s;
    for (size_t i = 0; i < cg.function_count; i++)
        s.push_back({cg.functions[i].start - k_base, cg.functions[i].count});
    return s;
}

bool leader(const KivCodegen &cg, uint64_t start, uint64_t at)
{
    const KivFunction *f = kiv_codegen_function(&cg, k_base + start);
    int64_t i = f ? kiv_function_index(f, k_base + at) : -1;
    return i >= 0 && f->leaders[i];
}

TEST(Discovery, ImageWithoutSeedsYieldsItsTextStart)
{
    Image img({{0, NOP}, {4, RET}}, 16);
    KivCodegen cg = {};
    img.analyze(&cg);
    EXPECT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}}));
    kiv_codegen_free(&cg);
}

TEST(Discovery, UnwindRangesKeepTheFirstOfOverlappingOnes)
{
    Image img({{0, NOP}, {4, NOP}, {8, NOP}, {12, RET}, {16, RET}}, 20);
    // Same start: the first collected (16 bytes) wins; one starting inside it is dropped,
    // and so are a misaligned one, an empty one and one outside the text.
    img.fde = {{0, 16}, {0, 8}, {8, 12}, {2, 8}, {16, 0}, {64, 8}};
    img.symbols = {4, 8}; // 4 becomes a leader; 8 is an unwind start, so never a seed
    KivCodegen cg = {};
    img.analyze(&cg);
    EXPECT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}}));
    EXPECT_EQ(cg.functions[0].end, k_base + 16);
    EXPECT_EQ(cg.functions[0].addresses, nullptr);
    EXPECT_TRUE(leader(cg, 0, 4));
    EXPECT_FALSE(leader(cg, 0, 8));
    kiv_codegen_free(&cg);
}

TEST(Discovery, HugeUnwindRangeEndsAtTheTextEnd)
{
    Image img({{0, RET}}, 8);
    img.fde = {{0, ~0ull}};
    KivCodegen cg = {};
    img.analyze(&cg);
    ASSERT_EQ(cg.function_count, 1u);
    EXPECT_EQ(cg.functions[0].end, k_base + 8);
    EXPECT_EQ(cg.functions[0].count, 2u);
    kiv_codegen_free(&cg);
}

// Views that claim more than they hold only yield fewer or smaller functions.
TEST(Discovery, HostileViews)
{
    Image img({{0, NOP}, {4, RET}}, 8);
    img.fde = {{0, 0x1000}};
    img.view = {};
    img.view.image = img.bytes.data();
    img.view.image_size = 8;
    img.view.base = 0xFFFFFFFFFFFFFF00ull; // a text running into the top of the address space
    img.view.text_size = 0x100;
    img.view.fde = img.fde.data();
    img.view.fde_count = 1;
    KivCodegen cg = {};
    kiv_codegen_analyze(&cg, &img.view, 1, nullptr, 0, 1);
    ASSERT_EQ(cg.function_count, 1u);
    EXPECT_EQ(cg.functions[0].end, 0xFFFFFFFFFFFFFFFCull);
    EXPECT_EQ(cg.functions[0].count, 0xFCu / 4);
    kiv_codegen_free(&cg);

    // A text far larger than the image: only what the image holds is explored.
    img.view.base = k_base;
    img.view.text_size = 1ull << 40;
    img.view.fde_count = 0;
    uint64_t seeds[] = {0x100, 1ull << 39};
    img.view.functions = seeds;
    img.view.function_count = 2;
    kiv_codegen_analyze(&cg, &img.view, 1, nullptr, 0, 1);
    EXPECT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}}));
    kiv_codegen_free(&cg);
}

TEST(Discovery, ExplorationRules)
{
    struct Case {
        const char *name;
        Image img;
        std::vector<std::pair<uint64_t, uint64_t>> want;
    } cases[] = {
        // A far B is a tail call; the further pass makes its target a function.
        {"far branch",
         Image({{0, B(0, 0x100000)}, {0x100000, RET}}, 0x100008),
         {{0, 1}, {0x100000, 1}}},
        // A conditional branch into another function's entry is not explored.
        {"branch into a known entry",
         Image({{0, CBZ(0, 8)}, {4, RET}, {8, RET}}, 12),
         {{0, 2}, {8, 1}}},
        // ADRP/ADD whose register feeds a BR is a jump table, not a function pointer...
        {"jump table base",
         Image({{0, ADRP(1, 0)}, {4, ADD(1, 1, 0x40)}, {8, BR(1)}, {0x40, RET}}, 0x44),
         {{0, 3}}},
        // ...without the BR its target is a function.
        {"code pointer",
         Image({{0, ADRP(1, 0)}, {4, ADD(1, 1, 0x40)}, {8, RET}, {0x40, RET}}, 0x44),
         {{0, 3}, {0x40, 1}}},
        // Falling into a known entry ends the function before it.
        {"fall into an entry", Image({{0, NOP}, {4, NOP}, {8, RET}}, 12), {{0, 2}, {8, 1}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!strcmp(c.name, "branch into a known entry") || !strcmp(c.name, "fall into an entry"))
            c.img.symbols = {0, 8};
        KivCodegen cg = {};
        c.img.analyze(&cg);
        EXPECT_EQ(shape(cg), c.want);
        kiv_codegen_free(&cg);
    }
}

TEST(Discovery, RunawayRegionStopsAfter200001Instructions)
{
    Image img({}, 4 * 200100);
    for (size_t i = 0; i < 200100; i++)
        memcpy(img.bytes.data() + 4 * i, &NOP, 4);
    KivCodegen cg = {};
    img.analyze(&cg);
    ASSERT_GE(cg.function_count, 1u);
    EXPECT_EQ(cg.functions[0].start, k_base);
    EXPECT_EQ(cg.functions[0].count, 200001u);
    kiv_codegen_free(&cg);
}

TEST(Discovery, SharedLeaderBelongsToTheLowerFunction)
{
    // 0: B 0x10, explored; [0xC, 0x14) an unwind range whose inner 0x10 is a symbol.
    Image img({{0, B(0, 0x10)}, {0xC, NOP}, {0x10, RET}}, 0x14);
    img.fde = {{0xC, 8}};
    img.symbols = {0, 0x10};
    KivCodegen cg = {};
    img.analyze(&cg);
    ASSERT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {0xC, 2}}));
    EXPECT_TRUE(leader(cg, 0, 0x10));
    EXPECT_TRUE(leader(cg, 0xC, 0x10));
    size_t n = 0;
    KivModuleEntry *e = kiv_module_entries(&cg, &n);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (size_t i = 0; i < n; i++)
        got.push_back({e[i].address - k_base, e[i].function});
    free(e);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0xC, 1}, {0x10, 0}}));
    kiv_codegen_free(&cg);
}

TEST(Discovery, HintsAreSeedsAndLeaders)
{
    // Hints inside a text are seeds, taken before the text start (the worklist is a stack).
    Image img({{0, NOP}, {4, NOP}, {8, RET}, {12, RET}}, 16);
    KivCodegen cg = {};
    img.analyze(&cg, {k_base + 4, k_base + 12, 0x99999990});
    EXPECT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {4, 2}, {12, 1}}));
    kiv_codegen_free(&cg);

    // Inside an unwind range a hint is a leader of that function.
    Image ranged({{0, NOP}, {4, NOP}, {8, RET}}, 12);
    ranged.fde = {{0, 12}};
    ranged.analyze(&cg, {k_base + 4});
    EXPECT_EQ(shape(cg), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}}));
    EXPECT_TRUE(leader(cg, 0, 4));
    EXPECT_FALSE(leader(cg, 0, 8));
    kiv_codegen_free(&cg);
}

TEST(Discovery, FetchAndLookups)
{
    Image img({{0, NOP}, {4, RET}}, 10); // the last two bytes hold no whole word
    img.fde = {{0, 10}};
    KivCodegen cg = {};
    img.analyze(&cg);
    uint32_t w = 0;
    struct Row {
        uint64_t address;
        int ok;
    } rows[] = {{k_base, 1},     {k_base + 4, 1}, {k_base + 2, 0},
                {k_base + 8, 0}, {k_base - 4, 0}, {0, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(kiv_codegen_word(&cg, r.address, &w), r.ok) << std::hex << r.address;
    EXPECT_TRUE(kiv_codegen_word(&cg, k_base + 4, &w));
    EXPECT_EQ(w, RET);
    ASSERT_EQ(cg.function_count, 1u);
    const KivFunction *f = kiv_codegen_function(&cg, k_base);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kiv_codegen_function(&cg, k_base + 4), nullptr);
    EXPECT_EQ(f->count, 3u);
    EXPECT_TRUE(kiv_function_contains(f, k_base + 8));
    EXPECT_FALSE(kiv_function_contains(f, k_base + 10));
    EXPECT_FALSE(kiv_function_contains(f, k_base + 6));
    EXPECT_EQ(kiv_function_address(f, 2), k_base + 8);
    kiv_codegen_free(&cg);
    EXPECT_EQ(cg.functions, nullptr);
    EXPECT_EQ(cg.function_count, 0u);
}

TEST(Discovery, UnitLabelsAndProgressLine)
{
    Image img({{0, NOP}, {4, RET}, {8, RET}}, 12);
    img.symbols = {0, 8};
    KivCodegen cg = {};
    img.analyze(&cg);
    ASSERT_EQ(cg.function_count, 2u);
    struct Row {
        size_t first, last;
        const char *want;
    } rows[] = {
        {0, 1, "0x10000-0x10008, 1 function, 2 instructions"},
        {0, 2, "0x10000-0x1000C, 2 functions, 3 instructions"},
        {1, 1, "no functions"},
    };
    for (const Row &r : rows) {
        char *label = kiv_chunk_label(&cg, r.first, r.last);
        EXPECT_STREQ(label, r.want);
        free(label);
    }
    kiv_codegen_free(&cg);

    testing::internal::CaptureStdout();
    kiv_report_unit(3, 7, "unit3", "0x10-0x20, 1 function, 4 instructions", 1.25);
    kiv_report_unit(4, 7, "unit4", nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  compiled block 3/7: unit3, 0x10-0x20, 1 function, 4 instructions (1.2 s)\n"
              "  compiled block 4/7: unit4,  (0.0 s)\n");
}

TEST(Discovery, SummaryLineUnlessQuiet)
{
    Image img({{0, NOP}, {4, RET}}, 8);
    img.view = {};
    img.view.image = img.bytes.data();
    img.view.image_size = 8;
    img.view.base = k_base;
    img.view.text_size = 8;
    KivCodegen cg = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_codegen_analyze(&cg, &img.view, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Functions: 1  instructions: 2\n");
    kiv_codegen_free(&cg);
}

} // namespace
