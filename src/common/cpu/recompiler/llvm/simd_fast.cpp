// Advanced SIMD forms lowered before any look-up by pattern: the commonest vector integer,
// logical, floating-point and element-move words, recognised by their raw encoding. Only
// the floating-point forms branch at run time (the library's per-lane routines sit on the
// rare side); everything else is straight-line.
#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/lower.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

unsigned field(uint32_t w, unsigned lo, unsigned n)
{
    return (w >> lo) & ((1u << n) - 1);
}

// Lane i of a lane vector, or the value itself when it is a scalar.
LLVMValueRef lane(KivIr *ir, LLVMValueRef v, unsigned n, unsigned i)
{
    return n == 1 ? v : LLVMBuildExtractElement(ir->b, v, ir_i32(ir, i), "");
}

// The per-lane results of the slow side as one lane vector (the scalar when n is 1).
LLVMValueRef gather(KivIr *ir, LLVMValueRef *values, unsigned n, unsigned width)
{
    LLVMTypeRef e = LLVMIntTypeInContext(ir->ctx, width);
    if (n == 1)
        return ir_cast(ir, values[0], e, 0);
    LLVMValueRef v = LLVMGetUndef(LLVMVectorType(e, n));
    for (unsigned i = 0; i < n; i++)
        v = LLVMBuildInsertElement(ir->b, v, ir_cast(ir, values[i], e, 0), ir_i32(ir, i), "");
    return v;
}

// The native operation and its guard, the library's per-lane routine on the rare side.
// op: the fast-path operation (0-3 the binary ones, 5 fused multiply-add with a x b +
// addend); q: the destination keeps its upper half only when set.
void fp_diamond(KivIr *ir, unsigned rd, unsigned op, unsigned width, unsigned n, LLVMValueRef a,
                LLVMValueRef b, LLVMValueRef addend, unsigned q)
{
    KivFpFast fast;
    ir_fp_fast(ir, op, width, n, a, b, addend, &fast);
    if (ir->fp_run) { // the fast side alone, its test gathered by the run
        ir_fp_run_cond(ir, fast.ok);
        write_lanes(ir, rd, fast.value, q);
        return;
    }
    LLVMBasicBlockRef slow, join = ir_fp_branch(ir, fast.ok, &slow);
    write_lanes(ir, rd, fast.value, q);
    ir_fp_else(ir, join, slow, fast.inexact);
    LLVMValueRef r[4];
    for (unsigned i = 0; i < n; i++) {
        LLVMValueRef x = lane(ir, a, n, i), y = lane(ir, b, n, i);
        r[i] = op == 5 ? ir_fp_fma_call(ir, lane(ir, addend, n, i), x, y, width)
                       : ir_fp_binary(ir, x, y, width, op);
    }
    write_lanes(ir, rd, gather(ir, r, n, width), q);
    ir_fp_join(ir, join);
}

// The fast-path operation of a floating-point three-same word (0-3, or 5 for FMLA and
// FMLS), or -1.
int three_same_fp(uint32_t w)
{
    unsigned q = field(w, 30, 1), u = field(w, 29, 1), size = field(w, 22, 2);
    unsigned opcode = field(w, 11, 5), sz = size & 1, high = size >> 1;
    if (opcode < 24 || (sz && !q))
        return -1;
    if (opcode == 26 && !u)
        return (int)high; // FADD, FSUB
    if (opcode == 27 && u && !high)
        return 2; // FMUL
    if (opcode == 31 && u && !high)
        return 3; // FDIV
    if (opcode == 25 && !u)
        return 5; // FMLA, FMLS
    return -1;
}

// The opcode of a floating-point by-element word (9 FMUL, 1 FMLA, 5 FMLS), or -1.
int by_element_fp(uint32_t w)
{
    unsigned scalar = field(w, 28, 1), q = field(w, 30, 1), sz = field(w, 22, 1);
    unsigned l = field(w, 21, 1), opcode = field(w, 12, 4);
    if (field(w, 29, 1) || !field(w, 23, 1) || (opcode != 9 && opcode != 1 && opcode != 5))
        return -1;
    if ((sz && l) || (!scalar && !q && sz))
        return -1;
    return (int)opcode;
}

bool is_three_same(uint32_t w)
{
    return (w & 0x9F200400) == 0x0E200400;
}
bool is_by_element(uint32_t w)
{
    return (w & 0x9F000400) == 0x0F000000 || (w & 0xDF000400) == 0x5F000000;
}

int three_same(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), u = field(w, 29, 1), size = field(w, 22, 2);
    unsigned opcode = field(w, 11, 5), rd = field(w, 0, 5), rn = field(w, 5, 5);
    unsigned rm = field(w, 16, 5);
    if (opcode == 16) { // ADD, SUB
        if (size == 3 && !q)
            return 0;
        unsigned n = (q ? 16 : 8) >> size;
        LLVMValueRef a = vlanes(ir, vreg(ir, rn), size, n), b = vlanes(ir, vreg(ir, rm), size, n);
        write_lanes(ir, rd, u ? LLVMBuildSub(ir->b, a, b, "") : LLVMBuildAdd(ir->b, a, b, ""), q);
        return 1;
    }
    if (opcode == 3) { // logical
        // The register as one 16-byte value, read and written whole: the halves would be two
        // 8-byte stores, which stall the next 16-byte read of Rd.
        if (rn == rm && !u && size == 2) { // MOV
            write_lanes(ir, rd, reg_lanes(ir, rn, 3, 2), q);
            return 1;
        }
        if (u && size)
            return 0; // BSL, BIT, BIF
        LLVMValueRef a = reg_lanes(ir, rn, 3, 2), b = reg_lanes(ir, rm, 3, 2);
        if (!u && (size & 1))
            b = LLVMBuildNot(ir->b, b, "");
        LLVMValueRef r = u          ? LLVMBuildXor(ir->b, a, b, "")
                         : size < 2 ? LLVMBuildAnd(ir->b, a, b, "")
                                    : LLVMBuildOr(ir->b, a, b, "");
        write_lanes(ir, rd, r, q);
        return 1;
    }
    int op = three_same_fp(w);
    if (op < 0)
        return 0;
    unsigned sz = size & 1, high = size >> 1;
    unsigned width = sz ? 64 : 32, n = sz ? 2 : q ? 4 : 2, esize = sz ? 3 : 2;
    LLVMValueRef a = vlanes(ir, vreg(ir, rn), esize, n), b = vlanes(ir, vreg(ir, rm), esize, n);
    LLVMValueRef addend = nullptr;
    if (op == 5) {
        addend = vlanes(ir, vreg(ir, rd), esize, n);
        if (high)
            a = negate_lanes(ir, a, sz, n);
    }
    fp_diamond(ir, rd, (unsigned)op, width, n, a, b, addend, q);
    return 1;
}

int by_element(KivIr *ir, uint32_t w)
{
    unsigned scalar = field(w, 28, 1), q = field(w, 30, 1), sz = field(w, 22, 1);
    unsigned l = field(w, 21, 1), h = field(w, 11, 1), opcode = field(w, 12, 4);
    unsigned rd = field(w, 0, 5), rn = field(w, 5, 5), rm = field(w, 16, 5);
    if (by_element_fp(w) < 0)
        return 0;
    unsigned index = sz ? h : h << 1 | l, esize = sz ? 3 : 2, width = sz ? 64 : 32;
    unsigned n = scalar ? 1 : sz ? 2 : q ? 4 : 2;
    LLVMValueRef a = get_lanes(ir, vreg(ir, rn), esize, n);
    LLVMValueRef e = broadcast(ir, get(ir, vreg(ir, rm), esize, index), n);
    if (opcode == 9) {
        fp_diamond(ir, rd, 2, width, n, a, e, nullptr, scalar ? 0 : q);
        return 1;
    }
    LLVMValueRef addend = get_lanes(ir, vreg(ir, rd), esize, n);
    if (opcode == 5)
        a = negate_lanes(ir, a, sz, n);
    fp_diamond(ir, rd, 5, width, n, a, e, addend, scalar ? 0 : q);
    return 1;
}

int element_move(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), op = field(w, 29, 1), imm5 = field(w, 16, 5);
    unsigned imm4 = field(w, 11, 4), rd = field(w, 0, 5), rn = field(w, 5, 5);
    if (!imm5)
        return 0;
    unsigned size = (unsigned)__builtin_ctz(imm5);
    if (size > 3)
        return 0;
    unsigned index = imm5 >> (size + 1);
    if (!op && imm4 == 7) { // UMOV
        if (q != (size == 3))
            return 0;
        if (rd != 31)
            ir_set_x(ir, rd, ir_u64(ir, get(ir, vreg(ir, rn), size, index)));
        return 1;
    }
    if (q && !op && imm4 == 3) { // INS from a general register
        write_element(ir, rd, size, index, ir_rx(ir, rn));
        return 1;
    }
    if (q && op) { // INS from an element
        write_element(ir, rd, size, index, ir_ve(ir, rn, size, imm4 >> size));
        return 1;
    }
    if (!op && imm4 <= 1) { // DUP from an element or a general register
        if (size == 3 && !q)
            return 0;
        LLVMValueRef x =
            imm4 ? ir_cast(ir, ir_rx(ir, rn), LLVMIntTypeInContext(ir->ctx, 8u << size), 0)
                 : get(ir, vreg(ir, rn), size, index);
        write_lanes(ir, rd, vsplat(ir, x, (q ? 16 : 8) >> size), q);
        return 1;
    }
    return 0;
}

} // namespace

int kiv_ir_fast_simd(KivIr *ir, uint32_t w)
{
    if (is_three_same(w))
        return three_same(ir, w);
    if (is_by_element(w))
        return by_element(ir, w);
    if ((w & 0x9FE08400) == 0x0E000400)
        return element_move(ir, w);
    if ((w & 0xBFFFFFE0) == 0x2F00E400) { // MOVI Dd, #0 and MOVI Vd.2D, #0
        write_lanes(ir, w & 31, LLVMConstNull(LLVMVectorType(ir->t_i64, 2)), 1);
        return 1;
    }
    return 0;
}

int kiv_ir_simd_fp_speculable(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), u = field(w, 29, 1), a = field(w, 23, 1), sz = field(w, 22, 1);
    if (is_three_same(w)) {
        unsigned opcode = field(w, 11, 5);
        if (opcode == 3) // AND, BIC, ORR, ORN, EOR, BSL, BIT, BIF
            return 2;
        if (opcode < 24 || (sz && !q))
            return 0;
        int op = three_same_fp(w);
        if (op >= 0) // a fused form without the host's is never fast
            return op != 5 || ir_fp_has_fma(ir);
        // The compares, FABD and the min/max forms, all lanes at once.
        unsigned key = (opcode - 24) << 2 | u << 1 | a;
        return key <= 1 || key == 11 || key == 16 || key == 18 || key == 19 || key == 24 ||
               key == 25;
    }
    if (is_by_element(w)) {
        int opcode = by_element_fp(w);
        return opcode >= 0 && (opcode == 9 || ir_fp_has_fma(ir));
    }
    if ((w & 0x9F3E0C00) == 0x0E200800) { // two-register forms
        unsigned opcode = field(w, 12, 5);
        if (sz && !q)
            return 0;
        if (a && opcode >= 12 && opcode <= 14) // compares with zero (14 with U is unallocated)
            return !(opcode == 14 && u);
        if (opcode == 15) // FABS, FNEG
            return a ? 2 : 0;
        if (opcode == 29) // SCVTF, UCVTF
            return !a;
        if (opcode == 26 || opcode == 27 || (opcode == 28 && !a)) // FCVT*S, FCVT*U
            return (opcode == 27 && a) || ir_fp_has_native_round(ir);
        return 0;
    }
    if ((w & 0x9F800400) == 0x0F000400 && field(w, 19, 4) >= 4) { // fixed-point conversions
        unsigned opcode = field(w, 11, 5), immh = field(w, 19, 4);
        return (opcode == 28 || opcode == 31) && (q || !(immh & 8));
    }
    if ((w & 0x9FE08400) == 0x0E000400) { // DUP, INS; not UMOV, which writes X
        unsigned imm5 = field(w, 16, 5), imm4 = field(w, 11, 4), op = u;
        if (!imm5 || __builtin_ctz(imm5) > 3)
            return 0;
        if (q && (op || imm4 == 3))
            return 2;
        return !op && imm4 <= 1 && (__builtin_ctz(imm5) < 3 || q) ? 2 : 0;
    }
    return (w & 0xBFFFFFE0) == 0x2F00E400 ? 2 : 0; // MOVI #0
}
