// The A32 instruction emitter: one classified A32 word (or the A32 form of a 32-bit Thumb
// instruction) into IR inside the block frame, which has already stored the instruction's
// address into r15 and branched on its condition. Every operand is re-read from the word;
// the media, miscellaneous and vector classes have emitters of their own.
//
// Order of effects, where the architecture makes it visible: flags before the destination;
// a load's register writes before the base writeback; every memory check of an instruction
// before any part of its transfer.
#include "common/cpu/arm/arm_ir.h"

namespace {

inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}

int data_processing(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, opcode = bits(w, 24, 21), s = bit(w, 20), rd = bits(w, 15, 12);
    LLVMValueRef c = flag(a, ARM_C);
    LLVMValueRef op1 = reg(a, bits(w, 19, 16));
    const ArmShifted op2 = operand2(a, w);
    LLVMValueRef result = nullptr;
    bool logical = false;
    switch (opcode) {
    case 0:
    case 8:
        result = LLVMBuildAnd(b, op1, op2.value, "");
        logical = true;
        break;
    case 1:
    case 9:
        result = LLVMBuildXor(b, op1, op2.value, "");
        logical = true;
        break;
    case 2:
    case 10: result = arithmetic(a, op1, LLVMBuildNot(b, op2.value, ""), c32(a, 1), s); break;
    case 3: result = arithmetic(a, op2.value, LLVMBuildNot(b, op1, ""), c32(a, 1), s); break;
    case 4:
    case 11: result = arithmetic(a, op1, op2.value, c32(a, 0), s); break;
    case 5: result = arithmetic(a, op1, op2.value, c, s); break;
    case 6: result = arithmetic(a, op1, LLVMBuildNot(b, op2.value, ""), c, s); break;
    case 7: result = arithmetic(a, op2.value, LLVMBuildNot(b, op1, ""), c, s); break;
    case 12:
        result = LLVMBuildOr(b, op1, op2.value, "");
        logical = true;
        break;
    case 13:
        result = op2.value;
        logical = true;
        break;
    case 14:
        result = LLVMBuildAnd(b, op1, LLVMBuildNot(b, op2.value, ""), "");
        logical = true;
        break;
    default:
        result = LLVMBuildNot(b, op2.value, "");
        logical = true;
        break;
    }
    if (logical && s)
        nz(a, result, op2.carry);
    if (opcode >= 8 && opcode <= 11)
        return 0;
    if (rd == 15) {
        branch_exchange(a, result);
        return 1;
    }
    setreg(a, rd, result);
    return 0;
}

// SINGLE and EXTRA loads and stores.
int load_store(ArmIR *a, KivA32Kind kind)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, p = bit(w, 24), u = bit(w, 23), wb = bit(w, 21);
    uint32_t load = bit(w, 20);
    const uint32_t rn = bits(w, 19, 16), rd = bits(w, 15, 12);
    LLVMValueRef base = reg(a, rn), offset;
    unsigned bytes = 4;
    bool sign = false, pair = false;
    if (kind == KIV_A32_SINGLE) {
        if (bit(w, 25))
            offset = shift(a, reg(a, w & 15), bits(w, 6, 5), nullptr, true, bits(w, 11, 7)).value;
        else
            offset = c32(a, w & 0xFFF);
        bytes = bit(w, 22) ? 1 : 4;
    } else {
        offset = bit(w, 22) ? c32(a, bits(w, 11, 8) << 4 | (w & 15)) : reg(a, w & 15);
        switch (bits(w, 6, 5)) {
        case 1: bytes = 2; break;
        case 2:
            if (load) {
                bytes = 1;
                sign = true;
            } else {
                pair = true;
            }
            break;
        default:
            if (load) {
                bytes = 2;
                sign = true;
            } else {
                pair = true;
            }
            break;
        }
        if (pair)
            load = !bit(w, 5); // LDRD is 10, STRD 11
    }
    LLVMValueRef offset_addr =
        u ? LLVMBuildAdd(b, base, offset, "") : LLVMBuildSub(b, base, offset, "");
    LLVMValueRef addr = p ? offset_addr : base;
    const bool into_pc = load && !pair && rd == 15;
    bounds(a, addr, pair ? 8 : bytes, pair || into_pc ? 4 : 1);
    int stops = 0;
    if (load) {
        LLVMValueRef v = readmem(a, addr, bytes, sign);
        if (pair) {
            LLVMValueRef v2 = readmem(a, LLVMBuildAdd(b, addr, c32(a, 4), ""), 4, false);
            setreg(a, rd, v);
            setreg(a, rd + 1, v2);
        } else if (into_pc) {
            branch_exchange(a, v);
            stops = 1;
        } else {
            setreg(a, rd, v);
        }
    } else {
        LLVMValueRef v = reg(a, rd);
        if (pair) {
            LLVMValueRef v2 = reg(a, rd + 1);
            writemem(a, addr, 4, v);
            writemem(a, LLVMBuildAdd(b, addr, c32(a, 4), ""), 4, v2);
        } else {
            writemem(a, addr, bytes, v);
        }
    }
    if (!p || wb)
        setreg(a, rn, offset_addr);
    return stops;
}

int load_store_multiple(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, p = bit(w, 24), u = bit(w, 23), wb = bit(w, 21), load = bit(w, 20);
    const uint32_t rn = bits(w, 19, 16), list = w & 0xFFFF;
    const uint32_t n = (uint32_t)__builtin_popcount(list);
    LLVMValueRef base = reg(a, rn);
    LLVMValueRef back =
        u ? LLVMBuildAdd(b, base, c32(a, 4 * n), "") : LLVMBuildSub(b, base, c32(a, 4 * n), "");
    LLVMValueRef start;
    if (u)
        start = p ? LLVMBuildAdd(b, base, c32(a, 4), "") : base;
    else
        start = LLVMBuildSub(b, base, c32(a, p ? 4 * n : 4 * n - 4), "");
    bounds(a, start, 4 * n, 4);
    LLVMValueRef values[16] = {};
    unsigned k = 0;
    if (load) {
        for (unsigned r = 0; r < 16; r++)
            if (list >> r & 1)
                values[r] = readmem(a, LLVMBuildAdd(b, start, c32(a, 4 * k++), ""), 4, false);
        if (list >> 15 & 1)
            branch_exchange(a, values[15]);
        for (unsigned r = 0; r < 15; r++)
            if (values[r])
                setreg(a, r, values[r]);
        if (wb && !(list >> rn & 1))
            setreg(a, rn, back);
        return list >> 15 & 1;
    }
    for (unsigned r = 0; r < 16; r++)
        if (list >> r & 1)
            values[r] = reg(a, r);
    for (unsigned r = 0; r < 16; r++)
        if (values[r])
            writemem(a, LLVMBuildAdd(b, start, c32(a, 4 * k++), ""), 4, values[r]);
    if (wb)
        setreg(a, rn, back);
    return 0;
}

int branch(ArmIR *a, KivA32Kind kind)
{
    const uint32_t w = a->word;
    const int32_t off = (int32_t)(w << 8) >> 6; // imm24 sign-extended, times 4
    if (kind == KIV_A32_BRANCH) {
        if (bit(w, 24))
            setreg(a, 14, c32(a, a->pc + 4));
        setreg(a, 15, c32(a, a->pc + 8 + (uint32_t)off));
        return 1;
    }
    if (kind == KIV_A32_BLX_IMM) {
        setreg(a, 14, c32(a, a->pc + 4));
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        put(a, ARM_OFF_CPSR, LLVMBuildOr(a->b, cpsr, c32(a, ARM_CPSR_T), ""));
        setreg(a, 15, c32(a, a->pc + 8 + (uint32_t)off + (bit(w, 24) << 1)));
        return 1;
    }
    LLVMValueRef target = reg(a, w & 15);
    branch_exchange(a, target);
    if (bit(w, 5))
        setreg(a, 14, c32(a, a->pc + 4));
    return 1;
}

void multiply(ArmIR *a, KivA32Kind kind)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, dhi = bits(w, 19, 16), acc = bits(w, 15, 12);
    LLVMValueRef n = reg(a, w & 15), m = reg(a, bits(w, 11, 8));
    if (kind == KIV_A32_MUL || kind == KIV_A32_MLS) {
        LLVMValueRef product = LLVMBuildMul(b, n, m, "");
        LLVMValueRef v = product;
        if (kind == KIV_A32_MLS)
            v = LLVMBuildSub(b, reg(a, acc), product, "");
        else if (bit(w, 21))
            v = LLVMBuildAdd(b, product, reg(a, acc), "");
        if (kind == KIV_A32_MUL && bit(w, 20))
            nz(a, v);
        setreg(a, dhi, v);
        return;
    }
    LLVMValueRef lo = reg(a, acc), hi = reg(a, dhi);
    auto wide = [&](LLVMValueRef v, bool sign) {
        return sign ? LLVMBuildSExt(b, v, a->i64, "") : LLVMBuildZExt(b, v, a->i64, "");
    };
    LLVMValueRef v;
    if (bits(w, 23, 21) == 2) { // UMAAL
        v = LLVMBuildMul(b, wide(n, false), wide(m, false), "");
        v = LLVMBuildAdd(b, v, wide(lo, false), "");
        v = LLVMBuildAdd(b, v, wide(hi, false), "");
    } else {
        const bool sign = bit(w, 22);
        v = LLVMBuildMul(b, wide(n, sign), wide(m, sign), "");
        if (bit(w, 21))
            v = LLVMBuildAdd(b, v,
                             LLVMBuildOr(b, wide(lo, false),
                                         LLVMBuildShl(b, wide(hi, false), c64(a, 32), ""), ""),
                             "");
        if (bit(w, 20)) {
            LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
            LLVMValueRef nbit =
                LLVMBuildAnd(b, LLVMBuildTrunc(b, LLVMBuildLShr(b, v, c64(a, 32), ""), a->i32, ""),
                             c32(a, 1u << ARM_N), "");
            LLVMValueRef zbit = LLVMBuildShl(
                b, LLVMBuildZExt(b, LLVMBuildICmp(b, LLVMIntEQ, v, c64(a, 0), ""), a->i32, ""),
                c32(a, ARM_Z), "");
            put(a, ARM_OFF_CPSR,
                LLVMBuildOr(b, LLVMBuildAnd(b, cpsr, c32(a, ~(3u << ARM_Z)), ""),
                            LLVMBuildOr(b, nbit, zbit, ""), ""));
        }
    }
    setreg(a, acc, LLVMBuildTrunc(b, v, a->i32, ""));
    setreg(a, dhi, LLVMBuildTrunc(b, LLVMBuildLShr(b, v, c64(a, 32), ""), a->i32, ""));
}

void acquire_release(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word;
    const unsigned size = bits(w, 22, 21) == 0 ? 4 : bits(w, 22, 21) == 2 ? 1 : 2;
    LLVMTypeRef type = size == 1 ? a->i8 : size == 2 ? a->i16 : a->i32;
    LLVMValueRef addr = reg(a, bits(w, 19, 16));
    bounds(a, addr, size, size);
    if (bit(w, 20)) {
        LLVMValueRef v = LLVMBuildLoad2(b, type, guest_ptr(a, addr), "");
        LLVMSetAlignment(v, size);
        LLVMSetOrdering(v, LLVMAtomicOrderingSequentiallyConsistent);
        tag_guest(a, v);
        setreg(a, bits(w, 15, 12), size < 4 ? LLVMBuildZExt(b, v, a->i32, "") : v);
        return;
    }
    LLVMValueRef v = reg(a, w & 15);
    if (size < 4)
        v = LLVMBuildTrunc(b, v, type, "");
    LLVMValueRef s = LLVMBuildStore(b, v, guest_ptr(a, addr));
    LLVMSetAlignment(s, size);
    LLVMSetOrdering(s, LLVMAtomicOrderingSequentiallyConsistent);
    tag_guest(a, s);
    put(a, ARM_OFF_EXCLUSIVE_VALID, c32(a, 0));
}

} // namespace

int instruction(ArmIR *a, KivA32Kind kind)
{
    const uint32_t w = a->word;
    switch (kind) {
    case KIV_A32_DATA: return data_processing(a);
    case KIV_A32_SINGLE:
    case KIV_A32_EXTRA: return load_store(a, kind);
    case KIV_A32_MULTIPLE: return load_store_multiple(a);
    case KIV_A32_BRANCH:
    case KIV_A32_BLX_IMM:
    case KIV_A32_BX: return branch(a, kind);
    case KIV_A32_MUL:
    case KIV_A32_MULL:
    case KIV_A32_MLS: multiply(a, kind); return 0;
    case KIV_A32_EXCLUSIVE: exclusive(a); return 0;
    case KIV_A32_ACQUIRE_RELEASE: acquire_release(a); return 0;
    case KIV_A32_CLREX: put(a, ARM_OFF_EXCLUSIVE_VALID, c32(a, 0)); return 0;
    case KIV_A32_BARRIER:
        LLVMBuildFence(a->b, LLVMAtomicOrderingSequentiallyConsistent, 0, "");
        return 0;
    case KIV_A32_HINT: return 0;
    case KIV_A32_SVC:
        setreg(a, 15, c32(a, a->pc + 4));
        store_it_after(a);
        trap(a, ARM_EXIT_SVC, c32(a, w & 0xFFFFFF));
        return 1;
    case KIV_A32_BKPT:
        setreg(a, 15, c32(a, a->pc + 4));
        store_it_after(a);
        trap(a, ARM_EXIT_BREAKPOINT, c32(a, bits(w, 19, 8) << 4 | (w & 15)));
        return 1;
    case KIV_A32_COPROC: {
        LLVMValueRef word = c32(a, w);
        rt_call(a, "kiv_arm_coproc", &word, 1);
        stop_on_exit(a);
        return 0;
    }
    case KIV_A32_MSR:
        miscellaneous(a, kind);
        if (bit(w, 17)) {
            setreg(a, 15, c32(a, a->next));
            return 1;
        }
        return 0;
    case KIV_A32_SETEND:
        media(a, kind);
        setreg(a, 15, c32(a, a->next));
        return 1;
    case KIV_A32_VECTOR: vector_instruction(a); return 0;
    case KIV_A32_PARALLEL: parallel(a); return 0;
    case KIV_A32_SATURATE:
    case KIV_A32_PACK:
    case KIV_A32_SELECT:
    case KIV_A32_QARITH:
    case KIV_A32_HALF_MUL:
    case KIV_A32_DUAL_MUL:
    case KIV_A32_ABS_DIFF:
    case KIV_A32_CRC32: media(a, kind); return 0;
    case KIV_A32_MOVW:
    case KIV_A32_MOVT:
    case KIV_A32_DIV:
    case KIV_A32_CLZ:
    case KIV_A32_REV:
    case KIV_A32_EXTEND:
    case KIV_A32_BITFIELD:
    case KIV_A32_MRS: miscellaneous(a, kind); return 0;
    default: trap(a, ARM_EXIT_UNDEFINED, c32(a, w)); return 1;
    }
}
