// The translator keeps no state between calls: blocks translated on several threads at once,
// each thread with its own LLVM context, come out exactly as when translated one at a time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_gen.h"

namespace {

// The module text of every case translated into one module of a fresh context.
std::string translate_all(const std::vector<ArmCase> &cases)
{
    LLVMContextRef ctx = LLVMContextCreate();
    LLVMModuleRef m = LLVMModuleCreateWithNameInContext("m", ctx);
    for (size_t i = 0; i < cases.size(); i++) {
        const ArmCase &c = cases[i];
        const std::string name = (c.thumb ? "T_" : "A_") + std::to_string(i);
        size_t used = 0;
        if (c.thumb) {
            std::vector<uint16_t> h(c.code.begin(), c.code.end());
            kiv_thumb_llvm_block(m, name.c_str(), h.data(), h.size(), c.addr, &used);
        } else {
            kiv_arm_llvm_block(m, name.c_str(), c.code.data(), c.code.size(), c.addr, &used);
        }
    }
    char *s = LLVMPrintModuleToString(m);
    std::string text = s;
    LLVMDisposeMessage(s);
    LLVMDisposeModule(m);
    LLVMContextDispose(ctx);
    return text;
}

TEST(ArmTranslateThreads, ParallelTranslationsMatchSerialOnes)
{
    std::vector<std::vector<ArmCase>> work;
    for (ArmGroup g : {GROUP_A32_DATA, GROUP_A32_MEMORY, GROUP_THUMB_DATA, GROUP_THUMB_BRANCH,
                       GROUP_VFP, GROUP_SIMD})
        work.push_back(arm_generate(g, 99, 300));
    std::vector<std::string> serial, parallel(work.size());
    for (const auto &w : work)
        serial.push_back(translate_all(w));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < work.size(); i++)
        threads.emplace_back([&, i] { parallel[i] = translate_all(work[i]); });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < work.size(); i++)
        EXPECT_EQ(parallel[i], serial[i]) << "group set " << i;
}

} // namespace
