// Advanced SIMD data movement: the permutes and EXT as one constant shuffle each, the table
// lookups by the host's byte shuffle (or a per-byte select where it lacks one), SMOV and
// the scalar DUP.
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

unsigned field(uint32_t w, unsigned lo, unsigned n)
{
    return (w >> lo) & ((1u << n) - 1);
}

LLVMValueRef bytes_of(KivIr *ir, unsigned reg)
{
    return vlanes(ir, vreg(ir, reg), 0, 16);
}

LLVMValueRef byte_splat(KivIr *ir, uint64_t v)
{
    LLVMValueRef lanes[16];
    for (LLVMValueRef &l : lanes)
        l = LLVMConstInt(ir->t_i8, v, 0);
    return LLVMConstVector(lanes, 16);
}

// Lookup through the byte shuffle, one table register at a time: indexes below 16 after
// the table's offset is taken off select its byte, the others keep the running result.
LLVMValueRef lookup_shuffled(KivIr *ir, LLVMValueRef *tables, unsigned count, LLVMValueRef index,
                             LLVMValueRef result)
{
    for (unsigned k = 0; k < count; k++) {
        LLVMValueRef t = LLVMBuildSub(ir->b, index, byte_splat(ir, 16 * k), "");
        LLVMValueRef in = LLVMBuildICmp(ir->b, LLVMIntULT, t, byte_splat(ir, 16), "");
        LLVMValueRef args[2] = {tables[k], t};
        LLVMValueRef picked = ir_intrinsic(ir, "llvm.x86.ssse3.pshuf.b.128", nullptr, args, 2);
        result = LLVMBuildSelect(ir->b, in, picked, result, "");
    }
    return result;
}

// The generic lookup: byte by byte over the tables joined into one vector. An index past
// the tables selects byte 0 before the select discards it, so no lane index is ever out
// of range.
LLVMValueRef lookup_bytes(KivIr *ir, LLVMValueRef *tables, unsigned count, LLVMValueRef index,
                          LLVMValueRef result, unsigned bytes)
{
    LLVMValueRef all = concat(ir, tables, count, 16);
    LLVMValueRef limit = LLVMConstInt(ir->t_i8, 16 * count, 0), zero = ir_i8(ir, 0);
    for (unsigned i = 0; i < bytes; i++) {
        LLVMValueRef x = LLVMBuildExtractElement(ir->b, index, ir_i32(ir, i), "");
        LLVMValueRef in = LLVMBuildICmp(ir->b, LLVMIntULT, x, limit, "");
        LLVMValueRef at = ir_u32(ir, LLVMBuildSelect(ir->b, in, x, zero, ""));
        LLVMValueRef picked = LLVMBuildExtractElement(ir->b, all, at, "");
        LLVMValueRef old = LLVMBuildExtractElement(ir->b, result, ir_i32(ir, i), "");
        result = LLVMBuildInsertElement(ir->b, result, LLVMBuildSelect(ir->b, in, picked, old, ""),
                                        ir_i32(ir, i), "");
    }
    return result;
}

} // namespace

int simd_permute(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), size = field(w, 22, 2), opcode = field(w, 12, 2);
    unsigned p = field(w, 14, 1);
    if ((size == 3 && !q) || !opcode)
        return 0;
    unsigned n = (q ? 16 : 8) >> size;
    int index[16];
    for (unsigned i = 0; i < n; i++) {
        unsigned even = !(i & 1), h = p * n / 2;
        switch (opcode) {
        case 1: index[i] = (int)(2 * i + p); break;                         // UZP
        case 2: index[i] = (int)(even ? i + p : n + (i - 1) + p); break;    // TRN
        default: index[i] = (int)(even ? h + i / 2 : n + h + i / 2); break; // ZIP
        }
    }
    LLVMValueRef a = vlanes(ir, vreg(ir, field(w, 5, 5)), size, n);
    LLVMValueRef b = vlanes(ir, vreg(ir, field(w, 16, 5)), size, n);
    write_lanes(ir, field(w, 0, 5), shuffle(ir, a, b, index, n), q);
    return 1;
}

int simd_ext(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), imm4 = field(w, 11, 4);
    if (!q && imm4 >= 8)
        return 0;
    unsigned bytes = q ? 16 : 8;
    int index[16];
    for (unsigned i = 0; i < bytes; i++) {
        unsigned at = imm4 + i;
        // The 8-byte form continues into the low half of Rm.
        index[i] = (int)(!q && at >= 8 ? at + 8 : at);
    }
    LLVMValueRef a = bytes_of(ir, field(w, 5, 5)), b = bytes_of(ir, field(w, 16, 5));
    write_lanes(ir, field(w, 0, 5), shuffle(ir, a, b, index, bytes), q);
    return 1;
}

int simd_tbl(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), count = field(w, 13, 2) + 1, tbx = field(w, 12, 1);
    unsigned rn = field(w, 5, 5), rd = field(w, 0, 5);
    LLVMValueRef tables[4];
    for (unsigned k = 0; k < count; k++)
        tables[k] = bytes_of(ir, rn + k); // register numbers wrap
    LLVMValueRef index = bytes_of(ir, field(w, 16, 5));
    LLVMValueRef result = tbx ? bytes_of(ir, rd) : byte_splat(ir, 0);
    const KivIrFeatures *ft = ir->features;
    if (ft && ft->x86 && ft->sse42)
        result = lookup_shuffled(ir, tables, count, index, result);
    else
        result = lookup_bytes(ir, tables, count, index, result, q ? 16 : 8);
    write_lanes(ir, rd, result, q);
    return 1;
}

int simd_elem_move(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), imm5 = field(w, 16, 5), rd = field(w, 0, 5);
    if (field(w, 29, 1) || field(w, 11, 4) != 5 || !imm5)
        return 0; // only SMOV is left here
    unsigned size = (unsigned)__builtin_ctz(imm5);
    if (size > 2 || (size == 2 && !q))
        return 0;
    LLVMValueRef x = ir_s64(ir, get(ir, vreg(ir, field(w, 5, 5)), size, imm5 >> (size + 1)));
    if (!q) // a W destination: the upper word is zero
        x = ir_u64(ir, ir_cast(ir, x, ir->t_i32, 0));
    ir_setx(ir, rd, x);
    return 1;
}

int simd_dup_scalar(KivIr *ir, uint32_t w)
{
    unsigned imm5 = field(w, 16, 5);
    if (!imm5)
        return 0;
    unsigned size = (unsigned)__builtin_ctz(imm5);
    if (size > 3)
        return 0;
    write_lanes(ir, field(w, 0, 5), get(ir, vreg(ir, field(w, 5, 5)), size, imm5 >> (size + 1)), 0);
    return 1;
}
