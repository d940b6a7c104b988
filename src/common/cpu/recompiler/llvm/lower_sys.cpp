// Hints, the exclusive-monitor clear, barriers, SYS and the system-register moves.
//
// WFE, SEV and SEVL reach the runtime (they are how guest spin locks sleep and wake); WFI
// and every other hint do nothing in user code. Of SYS only DC ZVA has an effect on guest
// state. System registers are read and written by the library, which decides per register
// what the guest sees.
#include "common/cpu/recompiler/llvm/lower.h"

void kiv_lower_hint(KivIr *ir, uint32_t w)
{
    unsigned hint = (w >> 5) & 0x7F;
    if (hint == 1) {
        ir_yield(ir);
    } else if (hint == 2) {
        LLVMTypeRef params[1] = {ir->t_ptr};
        LLVMValueRef args[1] = {ir->c};
        ir_rt_call(ir, ir_rt_wfe, ir->t_void, params, args, 1);
    } else if (hint == 4 || hint == 5) {
        ir_rt_call(ir, ir_rt_sev, ir->t_void, nullptr, nullptr, 0);
    }
}

void kiv_lower_clrex(KivIr *ir)
{
    ir_cpu_store(ir, ir_i32(ir, 0), ir_off_excl_on);
}

void kiv_lower_barrier(KivIr *ir)
{
    ir_fence(ir);
}

void kiv_lower_sys(KivIr *ir, uint32_t w)
{
    unsigned op1 = (w >> 16) & 7, crn = (w >> 12) & 15, crm = (w >> 8) & 15, op2 = (w >> 5) & 7;
    if (op1 == 3 && crn == 7 && crm == 4 && op2 == 1) {
        LLVMValueRef args[2] = {ir->M, ir_rx(ir, w & 31)};
        ir_call_helper(ir, KIV_IR_DC_ZVA, args, 2);
    }
}

void kiv_lower_mrs(KivIr *ir, uint32_t w)
{
    LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i32};
    LLVMValueRef f = ir_extern(ir, "kiv_mrs", ir->t_i64, params, 2);
    LLVMValueRef args[2] = {ir->c, ir_i32(ir, (w >> 5) & 0x7FFF)};
    ir_setx(ir, w & 31, ir_call(ir, f, args, 2));
}

void kiv_lower_msr(KivIr *ir, uint32_t w)
{
    LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i32, ir->t_i64};
    LLVMValueRef f = ir_extern(ir, "kiv_msr", ir->t_void, params, 3);
    LLVMValueRef args[3] = {ir->c, ir_i32(ir, (w >> 5) & 0x7FFF), ir_rx(ir, w & 31)};
    ir_call(ir, f, args, 3);
}
