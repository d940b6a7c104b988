// The IR helpers of the AArch32 block translator (see arm_ir.h): register and record
// access, conditions, the adder and the barrel shifter, exits, guest memory and the
// exclusive monitor.
#include "common/cpu/arm/arm_ir.h"

#include <string.h>

LLVMValueRef c32(ArmIR *a, uint32_t v)
{
    return LLVMConstInt(a->i32, v, 0);
}

LLVMValueRef c64(ArmIR *a, uint64_t v)
{
    return LLVMConstInt(a->i64, v, 0);
}

static LLVMValueRef field(ArmIR *a, unsigned offset)
{
    LLVMValueRef &slot = a->fields[offset / 4];
    if (!slot) {
        LLVMValueRef off = c64(a, offset);
        slot = LLVMBuildGEP2(a->fields_at, a->i8, a->cpu, &off, 1, "");
    }
    return slot;
}

void tag_cpu(ArmIR *a, LLVMValueRef access)
{
    LLVMSetMetadata(access, a->kind_scope, a->scope_cpu);
    LLVMSetMetadata(access, a->kind_noalias, a->scope_guest);
}

void tag_guest(ArmIR *a, LLVMValueRef access)
{
    LLVMSetMetadata(access, a->kind_scope, a->scope_guest);
    LLVMSetMetadata(access, a->kind_noalias, a->scope_cpu);
}

void put(ArmIR *a, unsigned offset, LLVMValueRef v)
{
    tag_cpu(a, LLVMBuildStore(a->b, v, field(a, offset)));
}

LLVMValueRef get(ArmIR *a, unsigned offset, LLVMTypeRef type)
{
    LLVMValueRef v = LLVMBuildLoad2(a->b, type, field(a, offset), "");
    tag_cpu(a, v);
    return v;
}

LLVMValueRef reg(ArmIR *a, unsigned r)
{
    if (r == 15)
        return c32(a, a->thumb ? (a->pc & ~3u) + 4 : a->pc + 8);
    return get(a, ARM_OFF_R + 4 * r, a->i32);
}

LLVMValueRef treg(ArmIR *a, unsigned r)
{
    if (r == 15)
        return c32(a, a->pc + 4);
    return get(a, ARM_OFF_R + 4 * r, a->i32);
}

void setreg(ArmIR *a, unsigned r, LLVMValueRef v)
{
    put(a, ARM_OFF_R + 4 * r, v);
}

LLVMValueRef flag(ArmIR *a, unsigned bit)
{
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    return LLVMBuildAnd(a->b, LLVMBuildLShr(a->b, cpsr, c32(a, bit), ""), c32(a, 1), "");
}

static LLVMValueRef nonzero(ArmIR *a, LLVMValueRef v)
{
    return LLVMBuildICmp(a->b, LLVMIntNE, v, LLVMConstNull(LLVMTypeOf(v)), "");
}

// The base condition of cond >> 1 from the loaded CPSR, as an i1.
static LLVMValueRef base_condition(ArmIR *a, LLVMValueRef cpsr, unsigned base)
{
    LLVMBuilderRef b = a->b;
    auto bit = [&](unsigned n) {
        return LLVMBuildTrunc(b, LLVMBuildLShr(b, cpsr, c32(a, n), ""), a->i1, "");
    };
    switch (base) {
    case 0: return bit(ARM_Z);
    case 1: return bit(ARM_C);
    case 2: return bit(ARM_N);
    case 3: return bit(ARM_V);
    case 4: return LLVMBuildAnd(b, bit(ARM_C), LLVMBuildNot(b, bit(ARM_Z), ""), "");
    case 5: return LLVMBuildICmp(b, LLVMIntEQ, bit(ARM_N), bit(ARM_V), "");
    case 6:
        return LLVMBuildAnd(b, LLVMBuildNot(b, bit(ARM_Z), ""),
                            LLVMBuildICmp(b, LLVMIntEQ, bit(ARM_N), bit(ARM_V), ""), "");
    default: return LLVMConstInt(a->i1, 1, 0);
    }
}

LLVMValueRef condition(ArmIR *a, unsigned cond)
{
    if (cond >= 14)
        return LLVMConstInt(a->i1, 1, 0);
    LLVMValueRef v = base_condition(a, get(a, ARM_OFF_CPSR, a->i32), cond >> 1);
    return cond & 1 ? LLVMBuildNot(a->b, v, "") : v;
}

// cond_value's body, built once per module as a private function of (cpsr, cond): it only
// serves the cold resume path of Thumb blocks entered inside an IT block.
static LLVMValueRef cond_function(ArmIR *a)
{
    static const char k_name[] = "kiv.arm.cond";
    LLVMTypeRef params[2] = {a->i32, a->i32};
    LLVMTypeRef type = LLVMFunctionType(a->i1, params, 2, 0);
    if (LLVMValueRef fn = LLVMGetNamedFunction(a->mod, k_name))
        return fn;
    LLVMValueRef fn = LLVMAddFunction(a->mod, k_name, type);
    LLVMSetLinkage(fn, LLVMPrivateLinkage);
    LLVMBuilderRef saved = a->b;
    a->b = LLVMCreateBuilderInContext(a->ctx);
    LLVMPositionBuilderAtEnd(a->b, LLVMAppendBasicBlockInContext(a->ctx, fn, "entry"));
    LLVMValueRef cpsr = LLVMGetParam(fn, 0), cond = LLVMGetParam(fn, 1);
    LLVMValueRef base = LLVMBuildLShr(a->b, cond, c32(a, 1), "");
    LLVMValueRef v = LLVMConstInt(a->i1, 1, 0);
    for (unsigned k = 0; k < 7; k++)
        v = LLVMBuildSelect(a->b, LLVMBuildICmp(a->b, LLVMIntEQ, base, c32(a, k), ""),
                            base_condition(a, cpsr, k), v, "");
    // Odd codes invert, except 15 (always).
    LLVMValueRef invert = LLVMBuildAnd(a->b, LLVMBuildTrunc(a->b, cond, a->i1, ""),
                                       LLVMBuildICmp(a->b, LLVMIntNE, cond, c32(a, 15), ""), "");
    LLVMBuildRet(a->b, LLVMBuildXor(a->b, v, invert, ""));
    LLVMDisposeBuilder(a->b);
    a->b = saved;
    return fn;
}

LLVMValueRef cond_value(ArmIR *a, LLVMValueRef cond)
{
    LLVMValueRef fn = cond_function(a);
    LLVMTypeRef params[2] = {a->i32, a->i32};
    LLVMValueRef args[2] = {get(a, ARM_OFF_CPSR, a->i32), cond};
    return LLVMBuildCall2(a->b, LLVMFunctionType(a->i1, params, 2, 0), fn, args, 2, "");
}

static LLVMValueRef to32(ArmIR *a, LLVMValueRef v)
{
    return LLVMTypeOf(v) == a->i32 ? v : LLVMBuildZExt(a->b, v, a->i32, "");
}

void nz(ArmIR *a, LLVMValueRef value, LLVMValueRef carry, LLVMValueRef overflow)
{
    LLVMBuilderRef b = a->b;
    uint32_t keep = ~(3u << ARM_Z);
    LLVMValueRef bits = LLVMBuildAnd(b, value, c32(a, 1u << ARM_N), "");
    LLVMValueRef z =
        LLVMBuildZExt(b, LLVMBuildICmp(b, LLVMIntEQ, value, c32(a, 0), ""), a->i32, "");
    bits = LLVMBuildOr(b, bits, LLVMBuildShl(b, z, c32(a, ARM_Z), ""), "");
    if (carry) {
        keep &= ~(1u << ARM_C);
        bits = LLVMBuildOr(b, bits, LLVMBuildShl(b, to32(a, carry), c32(a, ARM_C), ""), "");
    }
    if (overflow) {
        keep &= ~(1u << ARM_V);
        bits = LLVMBuildOr(b, bits, LLVMBuildShl(b, to32(a, overflow), c32(a, ARM_V), ""), "");
    }
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    put(a, ARM_OFF_CPSR, LLVMBuildOr(b, LLVMBuildAnd(b, cpsr, c32(a, keep), ""), bits, ""));
}

LLVMValueRef arithmetic(ArmIR *a, LLVMValueRef x, LLVMValueRef y, LLVMValueRef carry_in,
                        bool setflags)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef sum =
        LLVMBuildAdd(b, LLVMBuildZExt(b, x, a->i64, ""), LLVMBuildZExt(b, y, a->i64, ""), "");
    sum = LLVMBuildAdd(b, sum, LLVMBuildZExt(b, to32(a, carry_in), a->i64, ""), "");
    LLVMValueRef result = LLVMBuildTrunc(b, sum, a->i32, "");
    if (setflags) {
        LLVMValueRef c = LLVMBuildTrunc(b, LLVMBuildLShr(b, sum, c64(a, 32), ""), a->i32, "");
        LLVMValueRef v = LLVMBuildAnd(b, LLVMBuildNot(b, LLVMBuildXor(b, x, y, ""), ""),
                                      LLVMBuildXor(b, x, result, ""), "");
        nz(a, result, c, LLVMBuildLShr(b, v, c32(a, 31), ""));
    }
    return result;
}

LLVMValueRef ror(ArmIR *a, LLVMValueRef v, unsigned n)
{
    n &= 31;
    if (!n)
        return v;
    return LLVMBuildOr(a->b, LLVMBuildLShr(a->b, v, c32(a, n), ""),
                       LLVMBuildShl(a->b, v, c32(a, 32 - n), ""), "");
}

LLVMValueRef lsr(ArmIR *a, LLVMValueRef v, unsigned n)
{
    return n >= 32 ? c32(a, 0) : n ? LLVMBuildLShr(a->b, v, c32(a, n), "") : v;
}

LLVMValueRef shl(ArmIR *a, LLVMValueRef v, unsigned n)
{
    return n >= 32 ? c32(a, 0) : n ? LLVMBuildShl(a->b, v, c32(a, n), "") : v;
}

static LLVMValueRef bit_of(ArmIR *a, LLVMValueRef v, unsigned n)
{
    return LLVMBuildAnd(a->b, lsr(a, v, n), c32(a, 1), "");
}

ArmShifted shift(ArmIR *a, LLVMValueRef value, unsigned type, LLVMValueRef amount, bool immediate,
                 unsigned imm5)
{
    LLVMBuilderRef b = a->b;
    if (immediate) {
        const unsigned n = imm5 & 31;
        switch (type & 3) {
        case 0:
            if (!n)
                return {value, flag(a, ARM_C)};
            return {shl(a, value, n), bit_of(a, value, 32 - n)};
        case 1:
            if (!n)
                return {c32(a, 0), bit_of(a, value, 31)};
            return {lsr(a, value, n), bit_of(a, value, n - 1)};
        case 2: {
            const unsigned k = n ? n : 32;
            LLVMValueRef r = LLVMBuildAShr(b, value, c32(a, k == 32 ? 31 : k), "");
            return {r, bit_of(a, value, k - 1)};
        }
        default:
            if (!n) {
                LLVMValueRef r = LLVMBuildOr(b, shl(a, flag(a, ARM_C), 31), lsr(a, value, 1), "");
                return {r, bit_of(a, value, 0)};
            }
            LLVMValueRef r = ror(a, value, n);
            return {r, bit_of(a, r, 31)};
        }
    }
    // Register amounts: bits 7:0, up to 255. Computed in 64 bits with the amount clamped to
    // 63, where every amount of 33 or more already gives the architecture's answer.
    LLVMValueRef k = LLVMBuildAnd(b, amount, c32(a, 0xFF), "");
    LLVMValueRef zero = LLVMBuildICmp(b, LLVMIntEQ, k, c32(a, 0), "");
    LLVMValueRef k64 = LLVMBuildZExt(b, k, a->i64, "");
    k64 =
        LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntUGT, k64, c64(a, 63), ""), c64(a, 63), k64, "");
    LLVMValueRef result, carry;
    switch (type & 3) {
    case 0: {
        LLVMValueRef wide = LLVMBuildShl(b, LLVMBuildZExt(b, value, a->i64, ""), k64, "");
        result = LLVMBuildTrunc(b, wide, a->i32, "");
        carry = LLVMBuildTrunc(
            b, LLVMBuildAnd(b, LLVMBuildLShr(b, wide, c64(a, 32), ""), c64(a, 1), ""), a->i32, "");
        break;
    }
    case 1: {
        LLVMValueRef wide = LLVMBuildZExt(b, value, a->i64, "");
        result = LLVMBuildTrunc(b, LLVMBuildLShr(b, wide, k64, ""), a->i32, "");
        LLVMValueRef c = LLVMBuildLShr(b, LLVMBuildShl(b, wide, c64(a, 1), ""), k64, "");
        carry = LLVMBuildTrunc(b, LLVMBuildAnd(b, c, c64(a, 1), ""), a->i32, "");
        break;
    }
    case 2: {
        LLVMValueRef wide = LLVMBuildSExt(b, value, a->i64, "");
        result = LLVMBuildTrunc(b, LLVMBuildAShr(b, wide, k64, ""), a->i32, "");
        LLVMValueRef c = LLVMBuildAShr(b, LLVMBuildShl(b, wide, c64(a, 1), ""), k64, "");
        carry = LLVMBuildTrunc(b, LLVMBuildAnd(b, c, c64(a, 1), ""), a->i32, "");
        break;
    }
    default: {
        LLVMValueRef args[3] = {value, value, LLVMBuildAnd(b, k, c32(a, 31), "")};
        result = intrinsic(a, "llvm.fshr", a->i32, args, 3);
        carry = LLVMBuildLShr(b, result, c32(a, 31), "");
        break;
    }
    }
    return {LLVMBuildSelect(b, zero, value, result, ""),
            LLVMBuildSelect(b, zero, flag(a, ARM_C), carry, "")};
}

ArmShifted operand2(ArmIR *a, uint32_t w)
{
    if (w >> 25 & 1) {
        const unsigned rot = (w >> 8 & 15) * 2;
        const uint32_t imm = w & 0xFF, v = rot ? (imm >> rot | imm << (32 - rot)) : imm;
        return {c32(a, v), rot ? c32(a, v >> 31) : flag(a, ARM_C)};
    }
    const bool by_register = w >> 4 & 1;
    return shift(a, reg(a, w & 15), w >> 5 & 3, by_register ? reg(a, w >> 8 & 15) : nullptr,
                 !by_register, w >> 7 & 31);
}

void branch_exchange(ArmIR *a, LLVMValueRef target)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef t = LLVMBuildAnd(b, target, c32(a, 1), "");
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    cpsr = LLVMBuildOr(b, LLVMBuildAnd(b, cpsr, c32(a, ~ARM_CPSR_T), ""),
                       LLVMBuildShl(b, t, c32(a, 5), ""), "");
    put(a, ARM_OFF_CPSR, cpsr);
    setreg(a, 15, LLVMBuildAnd(b, target, c32(a, ~1u), ""));
}

LLVMBasicBlockRef block(ArmIR *a, const char *name)
{
    return LLVMAppendBasicBlockInContext(a->ctx, a->fn, name);
}

bool terminated(ArmIR *a)
{
    return LLVMGetBasicBlockTerminator(LLVMGetInsertBlock(a->b)) != nullptr;
}

void store_it_after(ArmIR *a)
{
    if (!a->it_after)
        return;
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    put(a, ARM_OFF_CPSR,
        LLVMBuildOr(a->b, LLVMBuildAnd(a->b, cpsr, c32(a, ~ARM_CPSR_IT), ""), a->it_after, ""));
}

static LLVMTypeRef helper_type(ArmIR *a, unsigned count)
{
    LLVMTypeRef params[8] = {a->ptr, a->i32, a->i32, a->i32, a->i32, a->i32, a->i32, a->i32};
    return LLVMFunctionType(LLVMVoidTypeInContext(a->ctx), params, count + 1, 0);
}

void rt_call(ArmIR *a, const char *name, LLVMValueRef *args, unsigned count)
{
    LLVMTypeRef type = helper_type(a, count);
    LLVMValueRef fn = LLVMGetNamedFunction(a->mod, name);
    if (!fn) {
        fn = LLVMAddFunction(a->mod, name, type);
        LLVMSetFunctionCallConv(fn, LLVMWin64CallConv);
    }
    LLVMValueRef all[8] = {a->cpu};
    for (unsigned i = 0; i < count && i < 7; i++)
        all[i + 1] = args[i];
    LLVMValueRef call = LLVMBuildCall2(a->b, type, fn, all, count + 1, "");
    LLVMSetInstructionCallConv(call, LLVMWin64CallConv);
}

LLVMValueRef intrinsic(ArmIR *a, const char *name, LLVMTypeRef type, LLVMValueRef *args,
                       unsigned count)
{
    unsigned id = LLVMLookupIntrinsicID(name, strlen(name));
    LLVMValueRef fn = LLVMGetIntrinsicDeclaration(a->mod, id, &type, type ? 1 : 0);
    LLVMTypeRef ft = LLVMIntrinsicGetType(a->ctx, id, &type, type ? 1 : 0);
    return LLVMBuildCall2(a->b, ft, fn, args, count, "");
}

void stop_on_exit(ArmIR *a)
{
    LLVMValueRef exit = get(a, ARM_OFF_EXIT, a->i32);
    LLVMBasicBlockRef stop = block(a, "stop"), go = block(a, "go");
    LLVMBuildCondBr(a->b, nonzero(a, exit), stop, go);
    LLVMPositionBuilderAtEnd(a->b, stop);
    LLVMBuildRetVoid(a->b);
    LLVMPositionBuilderAtEnd(a->b, go);
}

void trap(ArmIR *a, uint32_t code, LLVMValueRef syndrome)
{
    if (code == ARM_EXIT_UNDEFINED || code == ARM_EXIT_BACKEND) {
        LLVMValueRef args[2] = {syndrome, c32(a, code)};
        rt_call(a, "kiv_arm_undefined", args, 2);
        stop_on_exit(a);
        // Handled: the guest goes on after the instruction.
        setreg(a, 15, c32(a, a->next));
        store_it_after(a);
        LLVMBuildRetVoid(a->b);
        return;
    }
    put(a, ARM_OFF_EXIT, c32(a, code));
    put(a, ARM_OFF_SYNDROME, syndrome);
    LLVMBuildRetVoid(a->b);
}

// Branches to a new "fault" block ending in trap(code, syndrome) when failed is true, and
// continues in a new "ok" block.
static void check(ArmIR *a, LLVMValueRef failed, uint32_t code, LLVMValueRef syndrome)
{
    LLVMBasicBlockRef fault = block(a, "fault"), ok = block(a, "ok");
    LLVMBuildCondBr(a->b, failed, fault, ok);
    LLVMPositionBuilderAtEnd(a->b, fault);
    trap(a, code, syndrome);
    LLVMPositionBuilderAtEnd(a->b, ok);
}

void bounds(ArmIR *a, LLVMValueRef addr, unsigned bytes, unsigned alignment)
{
    LLVMBuilderRef b = a->b;
    if (alignment > 1)
        check(a, nonzero(a, LLVMBuildAnd(b, addr, c32(a, alignment - 1), "")), ARM_EXIT_ALIGNMENT,
              addr);
    LLVMValueRef end = LLVMBuildAdd(b, LLVMBuildZExt(b, addr, a->i64, ""), c64(a, bytes), "");
    check(a, LLVMBuildICmp(b, LLVMIntUGT, end, a->limit, ""), ARM_EXIT_DATA_ABORT, addr);
}

LLVMValueRef guest_ptr(ArmIR *a, LLVMValueRef addr)
{
    LLVMValueRef off = LLVMBuildZExt(a->b, addr, a->i64, "");
    return LLVMBuildGEP2(a->b, a->i8, a->mem, &off, 1, "");
}

static LLVMTypeRef int_type(ArmIR *a, unsigned bytes)
{
    return bytes == 1 ? a->i8 : bytes == 2 ? a->i16 : bytes == 4 ? a->i32 : a->i64;
}

LLVMValueRef readmem(ArmIR *a, LLVMValueRef addr, unsigned bytes, bool sign)
{
    LLVMValueRef v = LLVMBuildLoad2(a->b, int_type(a, bytes), guest_ptr(a, addr), "");
    LLVMSetAlignment(v, 1);
    LLVMSetVolatile(v, 1);
    tag_guest(a, v);
    if (bytes < 4)
        v = sign ? LLVMBuildSExt(a->b, v, a->i32, "") : LLVMBuildZExt(a->b, v, a->i32, "");
    return v;
}

static LLVMValueRef fit(ArmIR *a, LLVMValueRef v, LLVMTypeRef type)
{
    if (LLVMTypeOf(v) == type)
        return v;
    if (LLVMGetIntTypeWidth(LLVMTypeOf(v)) > LLVMGetIntTypeWidth(type))
        return LLVMBuildTrunc(a->b, v, type, "");
    return LLVMBuildZExt(a->b, v, type, "");
}

void writemem(ArmIR *a, LLVMValueRef addr, unsigned bytes, LLVMValueRef value)
{
    LLVMValueRef s = LLVMBuildStore(a->b, fit(a, value, int_type(a, bytes)), guest_ptr(a, addr));
    LLVMSetAlignment(s, 1);
    LLVMSetVolatile(s, 1);
    tag_guest(a, s);
    // Every ordinary store by a thread closes its exclusive monitor.
    put(a, ARM_OFF_EXCLUSIVE_VALID, c32(a, 0));
}

void exclusive(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word;
    static const unsigned k_size[4] = {4, 8, 1, 2};
    const unsigned size = k_size[w >> 21 & 3], rt = w >> 12 & 15;
    LLVMTypeRef type = int_type(a, size);
    LLVMValueRef addr = reg(a, w >> 16 & 15);
    bounds(a, addr, size, size);
    if (w >> 20 & 1) {
        LLVMValueRef v = LLVMBuildLoad2(b, type, guest_ptr(a, addr), "");
        LLVMSetAlignment(v, size);
        LLVMSetOrdering(v, LLVMAtomicOrderingSequentiallyConsistent);
        tag_guest(a, v);
        LLVMValueRef v64 = fit(a, v, a->i64);
        put(a, ARM_OFF_EXCLUSIVE_VALUE, v64);
        put(a, ARM_OFF_EXCLUSIVE_ADDRESS, addr);
        put(a, ARM_OFF_EXCLUSIVE_SIZE, c32(a, size));
        put(a, ARM_OFF_EXCLUSIVE_VALID, c32(a, 1));
        setreg(a, rt, LLVMBuildTrunc(b, v64, a->i32, ""));
        if (size == 8)
            setreg(a, a->pair ? a->pair - 1 : rt + 1,
                   LLVMBuildTrunc(b, LLVMBuildLShr(b, v64, c64(a, 32), ""), a->i32, ""));
        return;
    }
    const unsigned data = w & 15;
    LLVMValueRef open = LLVMBuildAnd(
        b, nonzero(a, get(a, ARM_OFF_EXCLUSIVE_VALID, a->i32)),
        LLVMBuildAnd(
            b, LLVMBuildICmp(b, LLVMIntEQ, get(a, ARM_OFF_EXCLUSIVE_ADDRESS, a->i32), addr, ""),
            LLVMBuildICmp(b, LLVMIntEQ, get(a, ARM_OFF_EXCLUSIVE_SIZE, a->i32), c32(a, size), ""),
            ""),
        "");
    LLVMValueRef expected = get(a, ARM_OFF_EXCLUSIVE_VALUE, a->i64);
    put(a, ARM_OFF_EXCLUSIVE_VALID, c32(a, 0));
    LLVMBasicBlockRef try_ = block(a, "exclusive.try"), fail = block(a, "exclusive.fail");
    LLVMBasicBlockRef end = block(a, "exclusive.end");
    LLVMBuildCondBr(b, open, try_, fail);

    LLVMPositionBuilderAtEnd(b, try_);
    LLVMValueRef value;
    if (size == 8) {
        LLVMValueRef hi = reg(a, a->pair ? a->pair - 1 : data + 1);
        value = LLVMBuildOr(b, LLVMBuildZExt(b, reg(a, data), a->i64, ""),
                            LLVMBuildShl(b, LLVMBuildZExt(b, hi, a->i64, ""), c64(a, 32), ""), "");
    } else {
        value = fit(a, reg(a, data), type);
    }
    LLVMValueRef x = LLVMBuildAtomicCmpXchg(b, guest_ptr(a, addr), fit(a, expected, type), value,
                                            LLVMAtomicOrderingSequentiallyConsistent,
                                            LLVMAtomicOrderingSequentiallyConsistent, 0);
    LLVMSetAlignment(x, size);
    tag_guest(a, x);
    LLVMValueRef done = LLVMBuildExtractValue(b, x, 1, "");
    LLVMValueRef status_try = LLVMBuildZExt(b, LLVMBuildNot(b, done, ""), a->i32, "");
    LLVMBuildBr(b, end);
    LLVMBasicBlockRef try_end = LLVMGetInsertBlock(b);

    LLVMPositionBuilderAtEnd(b, fail);
    LLVMBuildBr(b, end);

    LLVMPositionBuilderAtEnd(b, end);
    LLVMValueRef status = LLVMBuildPhi(b, a->i32, "");
    LLVMValueRef values[2] = {status_try, c32(a, 1)};
    LLVMBasicBlockRef from[2] = {try_end, fail};
    LLVMAddIncoming(status, values, from, 2);
    setreg(a, rt, status);
}
