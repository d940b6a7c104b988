// Per-function code generation: the IR of function shapes pinned with FileCheck after the
// LLVM verifier has accepted it, and whole programs compiled into a module and run on the
// kernel's guest thread loop, printing what they print under qemu-aarch64.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/support.h"

namespace {

struct Discovered {
    GuestElf g;
    KivCodegen cg = {};
    KivCodeImage view = {};
    ~Discovered()
    {
        kiv_codegen_free(&cg);
        if (!g.path.empty())
            remove(g.path.c_str());
    }
};

// Builds and discovers one program; false with the reason in *why.
bool discover(const std::string &name, const std::vector<std::string> &sources,
              const std::string &flags, Discovered *d, std::string *why)
{
    std::string elf, log;
    if (!guest_build(name, sources, flags, &elf, &log))
        return *why = log, false;
    if (!guest_load(elf, &d->g, why))
        return false;
    d->view = d->g.view();
    kiv_codegen_analyze(&d->cg, &d->view, 1, nullptr, 0, 1);
    return true;
}

TEST(CodegenIr, FunctionShapesMatchTheirChecks)
{
    Discovered d;
    std::string why;
    ASSERT_TRUE(discover("shapes", {"shapes.S"}, "-Wl,-e,one_leader", &d, &why)) << why;
    std::string text = module_text(&d.cg, &why);
    ASSERT_FALSE(text.empty()) << why;
    EXPECT_EQ(text.find("kiv_zero"), std::string::npos); // no locals, no zero constant
    std::vector<std::string> defines;
    for (const auto &[name, address] : d.g.symbols) {
        std::string upper = name;
        for (char &ch : upper)
            ch = (char)toupper((unsigned char)ch);
        defines.push_back("#" + upper + "=" + std::to_string(address));
    }
    for (const char *prefix : {"ATTRS", "SCOPES", "ONE", "LOOP", "ROTATED", "ROTCALL", "COUNTED",
                               "JUMPS", "CALLS", "TRAPS", "FALLS"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(file_check(text, "shapes.txt", prefix, defines), "") << text;
    }
}

// A contiguous function whose last two words lie past the end of the image's bytes.
TEST(CodegenIr, UnfetchableWordIsAnUndefinedInstructionWithWordZero)
{
    const uint32_t words[2] = {0x91000400, 0xD65F03C0}; // add x0, x0, #1; ret
    uint8_t bytes[8];
    memcpy(bytes, words, sizeof bytes);
    KivFde fde = {0, 16};
    KivCodeImage img = {};
    img.image = bytes;
    img.image_size = sizeof bytes;
    img.base = 0x8000000;
    img.text_size = 16;
    img.fde = &fde;
    img.fde_count = 1;
    KivCodegen cg = {};
    kiv_codegen_analyze(&cg, &img, 1, nullptr, 0, 1);
    ASSERT_EQ(cg.function_count, 1u);
    EXPECT_EQ(cg.functions[0].count, 4u);
    std::string why, text = module_text(&cg, &why);
    kiv_codegen_free(&cg);
    ASSERT_FALSE(text.empty()) << why;
    EXPECT_EQ(file_check(text, "shapes.txt", "UNFETCHABLE"), "") << text;
}

// The word before every pc a supervisor call saw is that call.
void expect_svc_pcs_follow_their_call(const Discovered &d, const ThreadRun &r)
{
    EXPECT_FALSE(r.svc_pcs.empty());
    for (uint64_t pc : r.svc_pcs) {
        uint32_t w = 0;
        ASSERT_TRUE(kiv_codegen_word(&d.cg, pc - 4, &w)) << std::hex << pc;
        EXPECT_EQ(kiv_a64_decode(w)->kind, KIV_FLOW_SVC) << std::hex << pc;
    }
}

TEST(CodegenRun, ProgramsPrintWhatTheyPrintUnderQemu)
{
    // The same programs once more with every function of over 16 instructions built in
    // pieces: branches, loops, jump tables and entries that cross from piece to piece.
    struct Program {
        const char *name;
        std::vector<std::string> sources;
        const char *flags;
        uint64_t piece_max;
    } programs[] = {
        {"flow_O0", {"start.S", "flow.c"}, "-O0", 0},
        {"flow_O2", {"start.S", "flow.c"}, "-O2", 0},
        {"flow_Os", {"start.S", "flow.c"}, "-Os", 0},
        {"edges", {"start.S", "edges.S"}, "", 0},
        {"flow_O0_pieces", {"start.S", "flow.c"}, "-O0", 16},
        {"flow_O2_pieces", {"start.S", "flow.c"}, "-O2", 16},
    };
    const uint64_t piece_max = kiv_ir_piece_max;
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        Discovered d;
        std::string why;
        ASSERT_TRUE(discover(p.name, p.sources, p.flags, &d, &why)) << why;
        std::vector<uint64_t> pcs;
        std::string want;
        int want_status = -1;
        ASSERT_TRUE(qemu_trace(d.g.path, &pcs, &want, &want_status)) << want;
        unsigned fallbacks = 0;
        kiv_ir_piece_max = p.piece_max ? p.piece_max : piece_max;
        unsigned pieces = 0;
        for (size_t i = 0; i < d.cg.function_count; i++)
            pieces += kiv_ir_piece_count(&d.cg.functions[i]);
        if (p.piece_max)
            EXPECT_GT(pieces, d.cg.function_count + 5);
        void *dll = module_build(&d.cg, p.name, &fallbacks, &why);
        kiv_ir_piece_max = piece_max;
        ASSERT_NE(dll, nullptr) << why;
        ThreadRun r = run_on_thread(d.g, &d.cg, dll, d.g.entry);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, want_status);
        expect_svc_pcs_follow_their_call(d, r);
        // Discovery found every block these programs reach: nothing ran in the interpreter.
        EXPECT_TRUE(r.interp_pcs.empty()) << std::hex << r.interp_pcs[0];
    }
}

} // namespace
