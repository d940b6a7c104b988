// Guest registers kept in host registers: loops built with the IR primitives, compiled at
// -O2 and called on a CPU record. Whatever the runtime is handed the record for must see
// the registers as the code left them, and the code must go on with what it changed.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/support.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

namespace {

// A guest function that enters the loop built after this call; the loop's block.
LLVMBasicBlockRef open_loop(KivIr *ir, const char *name)
{
    LLVMValueRef f = LLVMAddFunction(ir->mod, name, ir->t_guest);
    ir->fn = f;
    ir->c = LLVMGetParam(f, 0);
    LLVMBasicBlockRef entry = ir_block(ir, "entry"), loop = ir_block(ir, "loop");
    LLVMPositionBuilderAtEnd(ir->b, entry);
    LLVMBuildBr(ir->b, loop);
    LLVMPositionBuilderAtEnd(ir->b, loop);
    return loop;
}

// Goes round again while more holds, then returns.
void close_loop(KivIr *ir, LLVMValueRef more, LLVMBasicBlockRef loop)
{
    LLVMBasicBlockRef out = ir_block(ir, "out");
    LLVMBuildCondBr(ir->b, more, loop, out);
    LLVMPositionBuilderAtEnd(ir->b, out);
    LLVMBuildRetVoid(ir->b);
}

// Counts x2 down to zero; each pass adds x1 to x0, then either makes a supervisor call
// (svc) or adds 1.0 + 2^-30 into s0 through the library's addition and sets FPSR.IOC
// itself afterwards (fp).
void build_loop(KivIr *ir, const char *name, bool svc)
{
    LLVMBasicBlockRef loop = open_loop(ir, name);
    ir_set_x(ir, 0, LLVMBuildAdd(ir->b, ir_x(ir, 0), ir_x(ir, 1), ""));
    if (svc) {
        LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i32};
        LLVMValueRef args[2] = {ir->c, ir_i32(ir, 7)};
        ir_rt_call(ir, ir_rt_svc, ir->t_void, params, args, 2);
    } else {
        LLVMValueRef s0 = ir_u64(ir, ir_ve(ir, 0, 2, 0));
        LLVMValueRef r = ir_fp_binary(ir, s0, ir_i64(ir, 0x30800000), 32, 0); // + 2^-30
        ir_set_ve(ir, 0, 2, 0, r);
        LLVMValueRef fpsr = ir_cpu_load(ir, ir->t_i32, ir_off_fpsr);
        ir_cpu_store(ir, LLVMBuildOr(ir->b, fpsr, ir_i32(ir, 1), ""), ir_off_fpsr);
    }
    LLVMValueRef left = LLVMBuildSub(ir->b, ir_x(ir, 2), ir_i64(ir, 1), "");
    ir_set_x(ir, 2, left);
    LLVMValueRef more = LLVMBuildICmp(ir->b, LLVMIntNE, left, ir_i64(ir, 0), "");
    close_loop(ir, more, loop);
}

// Each pass copies v0 whole to v2, then adds the single in w1 into s0 natively, writing s0
// zero-extended over v0 as the scalar lowering does; until s0 reaches s3.
void build_lane_loop(KivIr *ir, const char *name)
{
    LLVMBasicBlockRef loop = open_loop(ir, name);
    LLVMTypeRef f32 = LLVMFloatTypeInContext(ir->ctx), v4 = LLVMVectorType(f32, 4);
    ir_cpu_store(ir, ir_cpu_load(ir, v4, ir_off_v(0)), ir_off_v(2));
    LLVMValueRef step =
        LLVMBuildBitCast(ir->b, LLVMBuildTrunc(ir->b, ir_x(ir, 1), ir->t_i32, ""), f32, "");
    LLVMValueRef sum = LLVMBuildFAdd(ir->b, ir_cpu_load(ir, f32, ir_off_v(0)), step, "");
    ir_cpu_store(ir, LLVMBuildInsertElement(ir->b, LLVMConstNull(v4), sum, ir_i32(ir, 0), ""),
                 ir_off_v(0));
    LLVMValueRef more =
        LLVMBuildFCmp(ir->b, LLVMRealOLT, sum, ir_cpu_load(ir, f32, ir_off_v(3)), "");
    close_loop(ir, more, loop);
}

// Counts x2 down to zero; each pass runs the guest words through the instruction lowering.
void build_word_loop(KivIr *ir, const char *name, const std::vector<uint32_t> &words)
{
    LLVMBasicBlockRef loop = open_loop(ir, name);
    for (uint32_t w : words)
        ASSERT_TRUE(kiv_ir_plain(ir, w, 0x1000, kiv_a64_decode(w))) << std::hex << w;
    LLVMValueRef left = LLVMBuildSub(ir->b, ir_x(ir, 2), ir_i64(ir, 1), "");
    ir_set_x(ir, 2, left);
    close_loop(ir, LLVMBuildICmp(ir->b, LLVMIntNE, left, ir_i64(ir, 0), ""), loop);
}

// x0 = 5 only when x3 is not zero, then a supervisor call (8), then x4 + 1 and a return:
// the call must see x0 whichever way it came, and what the call wrote must outlive the
// return, where only x4 was written since.
void build_path_call(KivIr *ir, const char *name)
{
    LLVMValueRef f = LLVMAddFunction(ir->mod, name, ir->t_guest);
    ir->fn = f;
    ir->c = LLVMGetParam(f, 0);
    LLVMBasicBlockRef entry = ir_block(ir, "entry"), set = ir_block(ir, "set"),
                      join = ir_block(ir, "join");
    LLVMPositionBuilderAtEnd(ir->b, entry);
    LLVMValueRef some = LLVMBuildICmp(ir->b, LLVMIntNE, ir_x(ir, 3), ir_i64(ir, 0), "");
    LLVMBuildCondBr(ir->b, some, set, join);
    LLVMPositionBuilderAtEnd(ir->b, set);
    ir_set_x(ir, 0, ir_i64(ir, 5));
    LLVMBuildBr(ir->b, join);
    LLVMPositionBuilderAtEnd(ir->b, join);
    LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i32};
    LLVMValueRef args[2] = {ir->c, ir_i32(ir, 8)};
    ir_rt_call(ir, ir_rt_svc, ir->t_void, params, args, 2);
    ir_set_x(ir, 4, LLVMBuildAdd(ir->b, ir_x(ir, 4), ir_i64(ir, 1), ""));
    LLVMBuildRetVoid(ir->b);
}

const uint32_t k_fadd = 0x1E212800;     // fadd s0, s0, s1
const uint32_t k_msr_fpsr = 0xD51B4423; // msr fpsr, x3
const uint32_t k_mrs_fpsr = 0xD53B4424; // mrs x4, fpsr

void *g_dll;
std::string g_error;

void *dll()
{
    static bool tried;
    if (!tried) {
        tried = true;
        KivIr *ir = new_unit("promote", '2', &g_error);
        if (!ir)
            return nullptr;
        build_loop(ir, "t_svc_loop", true);
        build_loop(ir, "t_fp_loop", false);
        build_lane_loop(ir, "t_lane_loop");
        build_word_loop(ir, "t_add_loop", {k_fadd});
        build_word_loop(ir, "t_msr_loop", {k_fadd, k_mrs_fpsr, k_msr_fpsr});
        build_path_call(ir, "t_path_call");
        g_dll = link_unit(ir,
                          {"kiv_interp_entry", "t_svc_loop", "t_fp_loop", "t_lane_loop",
                           "t_add_loop", "t_msr_loop", "t_path_call"},
                          "promote", &g_error);
    }
    return g_dll;
}

std::vector<uint64_t> g_seen; // x0 as each supervisor call saw it

void KIV_ABI on_svc(CPU *c, uint32_t imm)
{
    if (imm == 8) { // the path call's
        g_seen.push_back(c->x[0]);
        c->x[0] = 40, c->x[2] = 9, c->x[4] = 100;
        return;
    }
    if (imm != 7)
        return;
    g_seen.push_back(c->x[0]);
    c->x[1]++;
    if (g_seen.size() >= 100)
        c->x[2] = 1; // ends a loop that lost its count
}

TEST(Promote, CallsSeeAndChangeTheRegistersOfTheLoop)
{
    ASSERT_NE(dll(), nullptr) << g_error;
    auto loop = (GuestFn)plat_dl_sym(dll(), "t_svc_loop");
    ASSERT_NE(loop, nullptr);
    RtAPI rt = {};
    rt.svc = on_svc;
    CPU c = {};
    c.rt = &rt;
    c.x[1] = 1, c.x[2] = 5;
    g_seen.clear();
    loop(&c, 0);
    EXPECT_EQ(g_seen, (std::vector<uint64_t>{1, 3, 6, 10, 15}));
    EXPECT_EQ(c.x[0], 15u);
    EXPECT_EQ(c.x[1], 6u);
    EXPECT_EQ(c.x[2], 0u);
}

// Copies go back to the record where they may have been written since it was last read,
// on any path, and nowhere else: not over what the call wrote.
TEST(Promote, CallsSeeWritesOfEitherPathAndKeepTheirOwn)
{
    ASSERT_NE(dll(), nullptr) << g_error;
    auto call = (GuestFn)plat_dl_sym(dll(), "t_path_call");
    ASSERT_NE(call, nullptr);
    RtAPI rt = {};
    rt.svc = on_svc;
    struct Row {
        const char *name;
        uint64_t x3, seen_x0;
    } rows[] = {{"the path that writes x0", 1, 5}, {"the path that does not", 0, 77}};
    for (const Row &r : rows) {
        CPU c = {};
        c.rt = &rt;
        c.x[0] = 77, c.x[3] = r.x3;
        g_seen.clear();
        call(&c, 0);
        EXPECT_EQ(g_seen, std::vector<uint64_t>{r.seen_x0}) << r.name;
        EXPECT_EQ(c.x[0], 40u) << r.name; // the call's, not the copy from before it
        EXPECT_EQ(c.x[2], 9u) << r.name;
        EXPECT_EQ(c.x[4], 101u) << r.name; // written after the call, so written back
    }
}

TEST(Promote, LibraryRoutinesKeepTheirFlagsAndTheRegisters)
{
    ASSERT_NE(dll(), nullptr) << g_error;
    auto loop = (GuestFn)plat_dl_sym(dll(), "t_fp_loop");
    ASSERT_NE(loop, nullptr);
    CPU c = {};
    c.x[1] = 2, c.x[2] = 3;
    uint32_t one = 0x3F800000;
    memcpy(&c.v[0], &one, 4);
    loop(&c, 0);
    uint32_t s0 = 0;
    memcpy(&s0, &c.v[0], 4);
    EXPECT_EQ(s0, one);       // 1.0 + 2^-30 rounds back to 1.0 ...
    EXPECT_EQ(c.fpsr, 0x11u); // ... setting IXC, kept under the code's own IOC
    EXPECT_EQ(c.x[0], 6u);    // registers the routine never sees stay right
    EXPECT_EQ(c.x[2], 0u);
}

// The sum's lane is carried round the loop as a scalar, while v0 and its copy in v2 still
// hold the whole register: upper lanes as they came in before the first write, zero after.
TEST(Promote, ALaneCarriedRoundALoopKeepsTheWholeRegister)
{
    ASSERT_NE(dll(), nullptr) << g_error;
    auto loop = (GuestFn)plat_dl_sym(dll(), "t_lane_loop");
    ASSERT_NE(loop, nullptr);
    const float start = 1.5f, step = 0.25f;
    const uint32_t junk[3] = {0x7FC00001, 0x80000000, 0x12345678};
    for (int passes : {1, 2, 5}) {
        CPU c = {};
        uint32_t v0[4] = {0, junk[0], junk[1], junk[2]};
        memcpy(&v0[0], &start, 4);
        memcpy(&c.v[0], v0, 16);
        memcpy(&c.x[1], &step, 4);
        float last = start + step * (float)passes;
        memcpy(&c.v[3], &last, 4);
        loop(&c, 0);
        uint32_t got0[4], got2[4], want0[4] = {}, want2[4] = {};
        memcpy(got0, &c.v[0], 16);
        memcpy(got2, &c.v[2], 16);
        float sum = start + step * (float)passes, before = sum - step;
        memcpy(&want0[0], &sum, 4);
        memcpy(&want2[0], &before, 4);
        if (passes == 1)
            memcpy(&want2[1], junk, 12);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(got0[i], want0[i]) << passes << " passes, v0 lane " << i;
            EXPECT_EQ(got2[i], want2[i]) << passes << " passes, v2 lane " << i;
        }
    }

    // And the loop's addition takes the lane from a float phi, not from the vector.
    std::string why;
    KivIr *ir = new_unit("lanes", '2', &why);
    ASSERT_NE(ir, nullptr) << why;
    build_lane_loop(ir, "t_lane_loop");
    uint8_t *obj = nullptr;
    size_t size = 0;
    char err[512] = "";
    ASSERT_EQ(kiv_ir_object(ir, '2', &obj, &size, err, sizeof err), 0) << err;
    free(obj);
    char *text = kiv_ir_text(ir);
    std::string ll = text ? text : "";
    LLVMDisposeMessage(text);
    kiv_ir_free(ir);
    EXPECT_NE(ll.find("= phi float"), std::string::npos) << ll;
}

// Whether v is computed from itself round a loop (it reaches itself through its operands).
bool carried(LLVMValueRef v)
{
    std::vector<LLVMValueRef> todo;
    std::vector<LLVMValueRef> seen;
    for (int k = 0; k < LLVMGetNumOperands(v); k++)
        todo.push_back(LLVMGetOperand(v, (unsigned)k));
    while (!todo.empty() && seen.size() < 4096) {
        LLVMValueRef o = todo.back();
        todo.pop_back();
        if (o == v)
            return true;
        if (!LLVMIsAInstruction(o) || std::find(seen.begin(), seen.end(), o) != seen.end())
            continue;
        seen.push_back(o);
        for (int k = 0; k < LLVMGetNumOperands(o); k++)
            todo.push_back(LLVMGetOperand(o, (unsigned)k));
    }
    return false;
}

// A loop whose slow side only adds flags tests IXC on fpsr as the loop was entered, off the
// value carried round. One that writes FPSR itself tests what it wrote, so that the flags
// its additions raise after the write are still set.
TEST(Promote, ALoopTestsIxcAsItWasEnteredUnlessItWritesFpsr)
{
    ASSERT_NE(dll(), nullptr) << g_error;
    auto add = (GuestFn)plat_dl_sym(dll(), "t_add_loop");
    auto msr = (GuestFn)plat_dl_sym(dll(), "t_msr_loop");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(msr, nullptr);
    const uint32_t one = 0x3F800000, tiny = 0x30800000, five = 0x40A00000;
    // The second loop reads FPSR after its addition into x4 and then clears it.
    struct Row {
        bool with_msr;
        uint32_t step, fpsr_in, fpsr_out;
    } rows[] = {
        {false, tiny, 0, 0x10},    // 1.0 + 2^-30 rounds to 1.0: IXC from the first pass
        {false, tiny, 0x10, 0x10}, // IXC set on entry
        {false, one, 0, 0},        // exact: no flag
        {false, one, 0x8, 0x8},    // other flags stay
        {true, tiny, 0x10, 0},     // entered with IXC, cleared: each addition sets it again
        {true, one, 0x10, 0},      // cleared and exact
    };
    for (const Row &r : rows) {
        CPU c = {};
        memcpy(&c.v[0], &one, 4);
        memcpy(&c.v[1], &r.step, 4);
        c.x[2] = 4;
        c.fpsr = r.fpsr_in;
        (r.with_msr ? msr : add)(&c, 0);
        uint32_t s0 = 0;
        memcpy(&s0, &c.v[0], 4);
        EXPECT_EQ(s0, r.step == one ? five : one) << r.with_msr << std::hex << " " << r.step;
        EXPECT_EQ(c.fpsr, r.fpsr_out) << r.with_msr << std::hex << " " << r.step;
        if (r.with_msr)
            EXPECT_EQ(c.x[4], r.step == one ? 0u : 0x10u) << "read in the last pass";
    }

    std::string why;
    KivIr *ir = new_unit("ixc", '2', &why);
    ASSERT_NE(ir, nullptr) << why;
    build_word_loop(ir, "t_add_loop", {k_fadd});
    uint8_t *obj = nullptr;
    size_t size = 0;
    char err[512] = "";
    ASSERT_EQ(kiv_ir_object(ir, '2', &obj, &size, err, sizeof err), 0) << err;
    free(obj);
    // kiv_ir_object leaves the optimised module: its tests of bit 16.
    int tests = 0, on_carried = 0;
    LLVMValueRef fn = LLVMGetNamedFunction(ir->mod, "t_add_loop");
    ASSERT_NE(fn, nullptr);
    for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(fn); bb; bb = LLVMGetNextBasicBlock(bb))
        for (LLVMValueRef i = LLVMGetFirstInstruction(bb); i; i = LLVMGetNextInstruction(i)) {
            LLVMValueRef mask =
                LLVMGetInstructionOpcode(i) == LLVMAnd ? LLVMGetOperand(i, 1) : nullptr;
            if (!mask || !LLVMIsAConstantInt(mask) || LLVMConstIntGetZExtValue(mask) != 16)
                continue;
            tests++;
            on_carried += carried(LLVMGetOperand(i, 0));
        }
    EXPECT_EQ(LLVMGetNamedFunction(ir->mod, ir_ixc_marker), nullptr);
    EXPECT_GT(tests, 0);
    EXPECT_EQ(on_carried, 0) << "an IXC test waits on the fpsr carried round";
    kiv_ir_free(ir);
}

} // namespace
