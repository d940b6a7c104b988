// The IR target: the host-feature reading, the optimisation characters, module creation
// for the Windows triple, object emission with its failures, and the run-time library's
// bitcode compiled to an object.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "common/cpu/recompiler/ir.h"

namespace {

class IrTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char err[256] = "";
        ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    }
};

TEST(IrFeatures, WholeItemsOnly)
{
    struct Row {
        const char *name, *features;
        KivIrFeatures want;
    } rows[] = {
        {"empty", "", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"prefix and minus items",
         "+sse4.2,+avx512bwx,-gfni,+fma4",
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"crc32 without sse4.2", "+crc32,+sse4.1", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"crc32 with minus sse4.2", "-sse4.2,+crc32", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"crc32 before sse4.2", "+crc32,+sse4.2", {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"every flag",
         "+sse4.2,+crc32,+pclmul,+aes,+gfni,+fma,+avx2,+avx512bw,+avx512vl,+avx512bitalg",
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"last item without comma", "-aes,+avx512vl", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"name without plus", "avx2,+avx512bitalg", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KivIrFeatures got;
        memset(&got, 0x55, sizeof got);
        kiv_ir_parse_features(r.features, &got);
        EXPECT_EQ(memcmp(&got, &r.want, sizeof got), 0);
    }
}

TEST_F(IrTest, ProbeRanOnce)
{
    EXPECT_EQ(kiv_ir_host.x86, 1);
    KivIrFeatures before = kiv_ir_host;
    kiv_ir_host.avx512bitalg ^= 1; // a second start must not probe again
    char err[64];
    EXPECT_EQ(kiv_ir_init(err, sizeof err), 0);
    EXPECT_NE(kiv_ir_host.avx512bitalg, before.avx512bitalg);
    kiv_ir_host = before;
}

TEST(IrLevels, CodeGenerationLevelOfEachCharacter)
{
    struct Row {
        char opt;
        LLVMCodeGenOptLevel want;
    } rows[] = {{'0', LLVMCodeGenLevelNone},    {'1', LLVMCodeGenLevelLess},
                {'2', LLVMCodeGenLevelDefault}, {'3', LLVMCodeGenLevelAggressive},
                {'s', LLVMCodeGenLevelDefault}, {'z', LLVMCodeGenLevelDefault},
                {'4', LLVMCodeGenLevelDefault}};
    for (const Row &r : rows)
        EXPECT_EQ(kiv_ir_codegen_level(r.opt), r.want) << r.opt;
}

// A module with one guest function that loads x0 through the CPU-state tags.
void add_guest_function(KivIr *ir, bool terminate)
{
    ir->fn = LLVMAddFunction(ir->mod, "g", ir->t_guest);
    LLVMBasicBlockRef entry = LLVMAppendBasicBlockInContext(ir->ctx, ir->fn, "entry");
    LLVMPositionBuilderAtEnd(ir->b, entry);
    ir->c = LLVMGetParam(ir->fn, 0);
    LLVMValueRef ld = LLVMBuildLoad2(ir->b, ir->t_i64, ir->c, "x0");
    LLVMSetMetadata(ld, ir->kind_scope, ir->scope_cpu);
    LLVMSetMetadata(ld, ir->kind_noalias, ir->scope_guest);
    LLVMValueRef sum = LLVMBuildAdd(ir->b, ld, LLVMGetParam(ir->fn, 1), "");
    LLVMBuildStore(ir->b, sum, ir->c);
    if (terminate)
        LLVMBuildRetVoid(ir->b);
}

bool is_coff_x64(const uint8_t *p, size_t n)
{
    return n >= 20 && p[0] == 0x64 && p[1] == 0x86;
}

TEST_F(IrTest, NewModuleIsForWindowsWithItsTypesAndScopes)
{
    char err[256] = "";
    KivIr *ir = kiv_ir_new("unit", '2', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    EXPECT_STREQ(LLVMGetTarget(ir->mod), "x86_64-pc-windows-msvc");
    EXPECT_EQ(ir->windows, 1);
    EXPECT_EQ(ir->features, &kiv_ir_host);
    EXPECT_EQ(LLVMGetIntTypeWidth(ir->t_i128), 128u);
    EXPECT_EQ(LLVMCountParamTypes(ir->t_guest), 2u);
    EXPECT_EQ(LLVMGetReturnType(ir->t_guest), ir->t_void);
    EXPECT_EQ(ir->fallbacks, 0u);
    for (LLVMValueRef h : ir->helpers)
        EXPECT_EQ(h, nullptr);
    add_guest_function(ir, true);
    char *text = kiv_ir_text(ir);
    std::string t = text;
    LLVMDisposeMessage(text);
    EXPECT_NE(t.find("!alias.scope"), std::string::npos);
    EXPECT_NE(t.find("!noalias"), std::string::npos);
    EXPECT_NE(t.find("!\"kiv.cpu\""), std::string::npos);
    EXPECT_NE(t.find("!\"kiv.guest\""), std::string::npos);
    EXPECT_NE(t.find("!\"kiv.domain\""), std::string::npos);
    kiv_ir_free(ir);
    kiv_ir_free(nullptr);
}

// Reads one word of the record, writes another, stores to guest memory, reads the second
// again: with the scope tags LLVM may forward the first store to the second read across
// the guest store. The words lie past the registers, which the optimiser moves onto the
// stack anyway.
size_t loads_left(bool tagged)
{
    char err[256] = "";
    KivIr *ir = kiv_ir_new("scopes", '2', err, sizeof err);
    if (!ir)
        return 0;
    ir->fn = LLVMAddFunction(ir->mod, "g", ir->t_guest);
    LLVMPositionBuilderAtEnd(ir->b, LLVMAppendBasicBlockInContext(ir->ctx, ir->fn, "entry"));
    ir->c = LLVMGetParam(ir->fn, 0);
    auto cpu_at = [&](uint64_t off) {
        LLVMValueRef idx = LLVMConstInt(ir->t_i64, off, 0);
        return LLVMBuildGEP2(ir->b, ir->t_i8, ir->c, &idx, 1, "");
    };
    auto tag = [&](LLVMValueRef access, bool cpu) {
        if (!tagged)
            return;
        LLVMSetMetadata(access, ir->kind_scope, cpu ? ir->scope_cpu : ir->scope_guest);
        LLVMSetMetadata(access, ir->kind_noalias, cpu ? ir->scope_guest : ir->scope_cpu);
    };
    LLVMValueRef x1 = LLVMBuildLoad2(ir->b, ir->t_i64, cpu_at(800), "");
    tag(x1, true);
    LLVMValueRef sum = LLVMBuildAdd(ir->b, x1, LLVMConstInt(ir->t_i64, 1, 0), "");
    tag(LLVMBuildStore(ir->b, sum, cpu_at(808)), true);
    LLVMValueRef guest = LLVMBuildIntToPtr(ir->b, LLVMGetParam(ir->fn, 1), ir->t_ptr, "");
    tag(LLVMBuildStore(ir->b, LLVMConstInt(ir->t_i64, 5, 0), guest), false);
    LLVMValueRef x0 = LLVMBuildLoad2(ir->b, ir->t_i64, cpu_at(808), "");
    tag(x0, true);
    LLVMBuildStore(ir->b, LLVMBuildMul(ir->b, x0, LLVMConstInt(ir->t_i64, 3, 0), ""), cpu_at(816));
    LLVMBuildRetVoid(ir->b);
    uint8_t *obj = nullptr;
    size_t n = 0;
    if (kiv_ir_object(ir, '2', &obj, &n, err, sizeof err))
        return 0;
    free(obj);
    char *text = kiv_ir_text(ir); // optimised by now
    std::string t = text;
    LLVMDisposeMessage(text);
    kiv_ir_free(ir);
    size_t count = 0;
    for (size_t p = t.find("= load "); p != std::string::npos; p = t.find("= load ", p + 1))
        count++;
    return count;
}

TEST_F(IrTest, ScopeTagsSeparateCpuStateFromGuestMemory)
{
    EXPECT_EQ(loads_left(true), 1u);
    EXPECT_EQ(loads_left(false), 2u);
}

TEST_F(IrTest, ObjectsForEveryLevel)
{
    for (char opt : {'0', '1', '2', '3', 's', 'z'}) {
        SCOPED_TRACE(opt);
        char err[256] = "";
        KivIr *ir = kiv_ir_new("unit", opt, err, sizeof err);
        ASSERT_NE(ir, nullptr) << err;
        add_guest_function(ir, true);
        uint8_t *obj = nullptr;
        size_t n = 0;
        ASSERT_EQ(kiv_ir_object(ir, opt, &obj, &n, err, sizeof err), 0) << err;
        EXPECT_TRUE(is_coff_x64(obj, n));
        free(obj);
        kiv_ir_free(ir);
    }
}

TEST_F(IrTest, EmptyModuleStillGivesABlock)
{
    char err[256] = "";
    KivIr *ir = kiv_ir_new("empty", '2', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    uint8_t *obj = nullptr;
    size_t n = 0;
    ASSERT_EQ(kiv_ir_object(ir, '2', &obj, &n, err, sizeof err), 0) << err;
    ASSERT_NE(obj, nullptr);
    EXPECT_GE(n, 1u);
    EXPECT_TRUE(is_coff_x64(obj, n));
    free(obj);
    kiv_ir_free(ir);
}

TEST_F(IrTest, FailuresAreReportedInTheBuffer)
{
    char err[256] = "";
    KivIr *ir = kiv_ir_new("broken", '2', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    add_guest_function(ir, false); // a block without a terminator
    uint8_t *obj = (uint8_t *)1;
    size_t n = 7;
    EXPECT_EQ(kiv_ir_object(ir, '2', &obj, &n, err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("invalid IR: ", 0), 0u) << err;
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(n, 0u);
    kiv_ir_free(ir);

    ir = kiv_ir_new("badlevel", '2', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    EXPECT_EQ(kiv_ir_object(ir, 'q', &obj, &n, err, sizeof err), -1);
    EXPECT_EQ(std::string(err).rfind("LLVM passes: ", 0), 0u) << err;
    // A short buffer gets the message cut, still terminated.
    char tiny[8];
    EXPECT_EQ(kiv_ir_object(ir, 'q', &obj, &n, tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "LLVM pa");
    kiv_ir_free(ir);
}

TEST_F(IrTest, RuntimeLibraryCompilesToAnObject)
{
    ASSERT_GT(kiv_rtlib_bitcode_size, 4u);
    EXPECT_EQ(memcmp(kiv_rtlib_bitcode, "BC\xC0\xDE", 4), 0);
    for (char opt : {'0', '2'}) {
        SCOPED_TRACE(opt);
        uint8_t *obj = nullptr;
        size_t n = 0;
        char err[256] = "";
        ASSERT_EQ(kiv_ir_rtlib_object(opt, &obj, &n, err, sizeof err), 0) << err;
        EXPECT_TRUE(is_coff_x64(obj, n));
        // The entry points keep their names in the object's string table.
        std::string bytes((const char *)obj, n);
        for (const char *name : {"kiv_step", "kiv_interp_entry", "kiv_cas128", "__udivti3",
                                 "DllMainCRTStartup", "-exclude-symbols:memcpy"})
            EXPECT_NE(bytes.find(name), std::string::npos) << name;
        free(obj);
    }
}

} // namespace
