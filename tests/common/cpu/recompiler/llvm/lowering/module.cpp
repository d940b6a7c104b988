// See harness.h: our side's module. Each case becomes one function "lh_case_N" (shared by
// the later cases with the same words at the same address) that runs its words the way
// per-function code generation runs them: ordinary words through kiv_ir_plain (or a
// kiv_step call when it declines), runs of scalar floating-point words through
// kiv_ir_fp_run, undefined words and BRK through their callbacks, and a control-flow word
// as the last of its case, its operand from kiv_ir_flow_operand, with pc left at the
// target. The exported table "lh_cases" holds the functions in case order.
#include <stdio.h>
#include <string.h>

#include <map>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "nx/runtime/platform/platform.h"
#include "common/cpu/recompiler/llvm/lowering/harness.h"

LhEmit lh_emit_hook;

namespace {

LLVMValueRef step_fn(KivIr *ir)
{
    LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i32, ir->t_i64};
    return ir_extern(ir, "kiv_step", ir->t_i64, params, 3);
}

// The body of one case; ends the function.
void emit_case(KivIr *ir, const LhCase &c, LhMode mode)
{
    for (uint32_t i = 0; i < c.nwords; i++) {
        uint32_t w = c.words[i];
        uint64_t a = c.in.pc + 4ull * i;
        const KivA64Case *cs = kiv_a64_decode(w);
        LLVMValueRef target = ir_i64(ir, kiv_a64_target(w, a));
        switch (cs->kind) {
        case KIV_FLOW_UNDEF:
            ir_set_pc(ir, ir_i64(ir, a));
            ir_undef(ir, ir_i64(ir, a), ir_i32(ir, w));
            LLVMBuildRetVoid(ir->b);
            return;
        case KIV_FLOW_PLAIN:
            if (mode == LH_LOWER) {
                // Speculative floating-point runs form as in per-function code generation.
                if (unsigned n = kiv_ir_fp_run(ir, c.words + i, c.nwords - i, a)) {
                    i += n - 1;
                    continue;
                }
                if ((lh_emit_hook && lh_emit_hook(ir, w)) || kiv_ir_plain(ir, w, a, cs))
                    continue;
            }
            {
                LLVMValueRef args[3] = {ir->c, ir_i32(ir, w), ir_i64(ir, a)};
                ir_call(ir, step_fn(ir), args, 3);
                ir->fallbacks++;
            }
            continue;
        case KIV_FLOW_B: ir_set_pc(ir, target); break;
        case KIV_FLOW_BL:
            ir_set_x(ir, 30, ir_i64(ir, a + 4));
            ir_set_pc(ir, target);
            break;
        case KIV_FLOW_BC: {
            LLVMValueRef taken = kiv_ir_flow_operand(ir, w, a, cs);
            ir_set_pc(ir, LLVMBuildSelect(ir->b, taken, target, ir_i64(ir, a + 4), ""));
            break;
        }
        case KIV_FLOW_BR:
        case KIV_FLOW_RET: ir_set_pc(ir, kiv_ir_flow_operand(ir, w, a, cs)); break;
        case KIV_FLOW_BLR: {
            LLVMValueRef t = kiv_ir_flow_operand(ir, w, a, cs); // before X30 changes
            ir_set_x(ir, 30, ir_i64(ir, a + 4));
            ir_set_pc(ir, t);
            break;
        }
        case KIV_FLOW_SVC: {
            LLVMValueRef imm = kiv_ir_flow_operand(ir, w, a, cs);
            ir_set_pc(ir, ir_i64(ir, a + 4));
            LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i32};
            LLVMValueRef args[2] = {ir->c, imm};
            ir_rt_call(ir, ir_rt_svc, ir->t_void, params, args, 2);
            break;
        }
        case KIV_FLOW_BRK: {
            LLVMValueRef imm = kiv_ir_flow_operand(ir, w, a, cs);
            ir_set_pc(ir, ir_i64(ir, a));
            LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i64, ir->t_i32};
            LLVMValueRef args[3] = {ir->c, ir_i64(ir, a), imm};
            ir_rt_call(ir, ir_rt_brk, ir->t_void, params, args, 3);
            break;
        }
        }
        LLVMBuildRetVoid(ir->b);
        return;
    }
    ir_set_pc(ir, ir_i64(ir, c.in.pc + 4ull * c.nwords));
    LLVMBuildRetVoid(ir->b);
}

// The unit of the cases, every function built; features must outlive the IR state.
KivIr *build_ir(const std::vector<LhSource> &cases, LhMode mode, const KivIrFeatures *features,
                std::string *error)
{
    char err[1024] = "";
    KivIr *ir =
        kiv_ir_init(err, sizeof err) ? nullptr : kiv_ir_new("lowering_cases", '2', err, sizeof err);
    if (!ir) {
        *error = err;
        return nullptr;
    }
    ir->features = features;
    std::vector<LLVMValueRef> fns;
    // Cases with the same words at the same address share one function (the floating-point
    // families run each word from many states).
    std::map<std::string, LLVMValueRef> same;
    for (size_t k = 0; k < cases.size(); k++) {
        const LhCase &c = cases[k].c;
        std::string key((const char *)c.words, sizeof c.words);
        key += std::to_string(c.nwords) + "@" + std::to_string(c.in.pc);
        if (auto it = same.find(key); it != same.end()) {
            fns.push_back(it->second);
            continue;
        }
        char name[32];
        snprintf(name, sizeof name, "lh_case_%zu", k);
        LLVMValueRef fn = LLVMAddFunction(ir->mod, name, ir->t_guest);
        LLVMSetLinkage(fn, LLVMInternalLinkage);
        if (ir->windows)
            LLVMAddAttributeAtIndex(
                fn, LLVMAttributeFunctionIndex,
                LLVMCreateStringAttribute(ir->ctx, "no-stack-arg-probe", 18, "", 0));
        ir->fn = fn;
        LLVMPositionBuilderAtEnd(ir->b, LLVMAppendBasicBlockInContext(ir->ctx, fn, "entry"));
        ir->c = LLVMGetParam(fn, 0);
        ir->M = ir_cpu_load(ir, ir->t_ptr, ir_off_mem);
        emit_case(ir, cases[k].c, mode);
        fns.push_back(fn);
        same.emplace(key, fn);
    }
    LLVMTypeRef at = LLVMArrayType2(ir->t_ptr, fns.size());
    LLVMValueRef table = LLVMAddGlobal(ir->mod, at, "lh_cases");
    LLVMSetInitializer(table, LLVMConstArray2(ir->t_ptr, fns.data(), fns.size()));
    LLVMSetGlobalConstant(table, 1);
    return ir;
}

} // namespace

std::string lh_ir_text(const std::vector<LhSource> &cases, LhMode mode,
                       const KivIrFeatures &features, std::string *error)
{
    KivIrFeatures ft = features;
    KivIr *ir = build_ir(cases, mode, &ft, error);
    if (!ir)
        return "";
    char *text = kiv_ir_text(ir);
    std::string s = text;
    LLVMDisposeMessage(text);
    kiv_ir_free(ir);
    return s;
}

bool lh_object(const std::vector<LhSource> &cases, LhMode mode, const KivIrFeatures &features,
               std::vector<uint8_t> *object, unsigned *fallbacks, std::string *error)
{
    KivIrFeatures ft = features; // the IR state points at it until the object is made
    KivIr *ir = build_ir(cases, mode, &ft, error);
    if (!ir)
        return false;
    char err[1024] = "";
    if (fallbacks)
        *fallbacks = ir->fallbacks;
    uint8_t *obj = nullptr;
    size_t size = 0;
    int rc = kiv_ir_object(ir, '2', &obj, &size, err, sizeof err);
    kiv_ir_free(ir);
    if (rc) {
        *error = err;
        return false;
    }
    object->assign(obj, obj + size);
    free(obj);
    return true;
}

bool lh_table(LhModule *module, size_t count, std::string *error)
{
    auto table_ptr = (const GuestFn *)plat_dl_sym(module->dll, "lh_cases");
    if (!table_ptr) {
        *error = "the cases' module lacks its table";
        return false;
    }
    module->fns.assign(table_ptr, table_ptr + count);
    return true;
}

bool lh_build(const std::vector<LhSource> &cases, LhMode mode, const KivIrFeatures &features,
              LhModule *module, std::string *error)
{
    const std::vector<uint8_t> &rt = lh_rtlib_object(error);
    if (rt.empty())
        return false;
    std::vector<uint8_t> object;
    if (!lh_object(cases, mode, features, &object, &module->fallbacks, error))
        return false;
    if (!lh_link({&rt, &object}, {"lh_cases"}, &module->dll, error))
        return false;
    return lh_table(module, cases.size(), error);
}
