// Compile workers share one discovery result: several threads emit units of the same
// functions at once, each into its own KivIr, while fetches alternate between two images
// (the one field lookups write, the image cache, is shared by all of them).
#include <gtest/gtest.h>

#include <string.h>

#include <llvm-c/Analysis.h>

#include <string>
#include <thread>
#include <vector>

#include "common/cpu/recompiler/llvm/codegen.h"

namespace {

constexpr uint32_t NOP = 0xD503201F, RET = 0xD65F03C0;

uint32_t BL(uint64_t from, uint64_t to)
{
    return 0x94000000 | (uint32_t)(((to - from) / 4) & 0x3FFFFFF);
}

// The IR text of one unit holding every function, or the verifier's complaint.
std::string emit_all(const KivCodegen *cg)
{
    char err[256] = "";
    KivIr *ir = kiv_ir_new("unit", '1', err, sizeof err);
    if (!ir)
        return err;
    for (size_t i = 0; i < cg->function_count; i++)
        kiv_ir_emit(ir, cg, &cg->functions[i]);
    char *msg = nullptr;
    std::string text;
    if (LLVMVerifyModule(ir->mod, LLVMReturnStatusAction, &msg)) {
        text = std::string("invalid: ") + (msg ? msg : "");
    } else {
        char *t = kiv_ir_text(ir);
        text = t;
        LLVMDisposeMessage(t);
    }
    LLVMDisposeMessage(msg);
    kiv_ir_free(ir);
    return text;
}

TEST(CodegenThreads, WorkersShareOneDiscoveryResult)
{
    char err[256] = "";
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    // Two images whose functions call each other's.
    const uint64_t a = 0x100000, b = 0x200000;
    std::vector<uint8_t> ia(64), ib(64);
    auto put = [](std::vector<uint8_t> &img, uint64_t off, uint32_t w) {
        memcpy(img.data() + off, &w, 4);
    };
    put(ia, 0, BL(a, b));
    put(ia, 4, NOP);
    put(ia, 8, RET);
    put(ib, 0, BL(b, a + 12));
    put(ib, 4, RET);
    put(ia, 12, RET);
    uint64_t syms_a[] = {0, 12}, syms_b[] = {0};
    KivCodeImage views[2] = {};
    views[0].image = ia.data();
    views[0].image_size = ia.size();
    views[0].base = a;
    views[0].text_size = 16;
    views[0].functions = syms_a;
    views[0].function_count = 2;
    views[1].image = ib.data();
    views[1].image_size = ib.size();
    views[1].base = b;
    views[1].text_size = 8;
    views[1].functions = syms_b;
    views[1].function_count = 1;
    KivCodegen cg = {};
    kiv_codegen_analyze(&cg, views, 2, nullptr, 0, 1);
    ASSERT_EQ(cg.function_count, 3u);

    std::string want = emit_all(&cg);
    ASSERT_EQ(want.find("invalid"), std::string::npos) << want;
    std::vector<std::string> got(4);
    std::vector<int> fetch_errors(4, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                got[t] = emit_all(&cg);
                for (int k = 0; k < 200; k++) {
                    uint32_t w = 0;
                    uint64_t at = (k + t) % 2 ? a + 8 : b + 4;
                    if (!kiv_codegen_word(&cg, at, &w) || w != RET)
                        fetch_errors[t]++;
                }
            }
        });
    for (std::thread &w : workers)
        w.join();
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(got[t], want) << t;
        EXPECT_EQ(fetch_errors[t], 0) << t;
    }
    kiv_codegen_free(&cg);
}

} // namespace
