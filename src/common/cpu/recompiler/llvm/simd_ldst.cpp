// Advanced SIMD structure loads and stores: byte-vector guest accesses, with the
// interleaving of LD2-LD4 and ST2-ST4 done by constant shuffles, so no run-time call and no
// per-element loop is left. Every access of one word uses the base read at its start.
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

unsigned field(uint32_t w, unsigned lo, unsigned n)
{
    return (w >> lo) & ((1u << n) - 1);
}

LLVMValueRef plus(KivIr *ir, LLVMValueRef base, uint64_t offset)
{
    return offset ? LLVMBuildAdd(ir->b, base, ir_i64(ir, offset), "") : base;
}

// The base register's write-back after a post-indexed transfer of bytes (Rm = 31), or by
// Rm. Rm is read before Rn changes, so Rm = Rn adds the old base.
void post_index(KivIr *ir, uint32_t w, LLVMValueRef base, uint64_t bytes)
{
    if (!field(w, 23, 1))
        return;
    unsigned rm = field(w, 16, 5);
    LLVMValueRef offset = rm == 31 ? ir_i64(ir, bytes) : ir_x(ir, rm);
    ir_set_x(ir, field(w, 5, 5), LLVMBuildAdd(ir->b, base, offset, ""));
}

} // namespace

int simd_ldst_multiple(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), load = field(w, 22, 1), opcode = field(w, 12, 4);
    unsigned size = field(w, 10, 2), rt = field(w, 0, 5);
    // Without post-index the offset register field must be zero, and bit 21 always; the
    // executor turns those unallocated words into the undefined-instruction path.
    if (field(w, 21, 1) || (!field(w, 23, 1) && field(w, 16, 5)))
        return 0;
    unsigned count = 0, interleaved = 0;
    switch (opcode) {
    case 2: count = 4; break;
    case 6: count = 3; break;
    case 7: count = 1; break;
    case 10: count = 2; break;
    case 0: count = 4, interleaved = 1; break;
    case 4: count = 3, interleaved = 1; break;
    case 8: count = 2, interleaved = 1; break;
    default: return 0;
    }
    if (interleaved && size == 3 && !q)
        return 0;
    unsigned B = q ? 16 : 8, e = 1u << size;
    LLVMValueRef base = ir_x(ir, field(w, 5, 5));
    if (!interleaved) {
        for (unsigned k = 0; k < count; k++) {
            LLVMValueRef at = plus(ir, base, (uint64_t)k * B);
            if (load)
                write_lanes(ir, rt + k, ir_rd_bytes(ir, at, B), q);
            else
                ir_wr_bytes(ir, at, vlanes(ir, vreg(ir, rt + k), 0, B));
        }
    } else if (load) {
        // Register j takes member j of every structure: byte i is byte i mod e of element
        // i / e of member j.
        LLVMValueRef parts[4];
        for (unsigned k = 0; k < count; k++)
            parts[k] = ir_rd_bytes(ir, plus(ir, base, (uint64_t)k * B), B);
        LLVMValueRef s = concat(ir, parts, count, B);
        LLVMValueRef values[4];
        for (unsigned j = 0; j < count; j++) {
            int index[16];
            for (unsigned i = 0; i < B; i++)
                index[i] = (int)((((i >> size) * count + j) << size) + (i & (e - 1)));
            values[j] = shuffle(ir, s, LLVMGetUndef(LLVMTypeOf(s)), index, B);
        }
        for (unsigned j = 0; j < count; j++)
            write_lanes(ir, rt + j, values[j], q);
    } else {
        LLVMValueRef parts[4];
        for (unsigned k = 0; k < count; k++)
            parts[k] = vlanes(ir, vreg(ir, rt + k), 0, B);
        LLVMValueRef r = concat(ir, parts, count, B);
        for (unsigned k = 0; k < count; k++) {
            int index[16];
            for (unsigned i = 0; i < B; i++) {
                unsigned y = k * B + i, z = y >> size;
                index[i] = (int)((z % count) * B + ((z / count) << size) + (y & (e - 1)));
            }
            LLVMValueRef chunk = shuffle(ir, r, LLVMGetUndef(LLVMTypeOf(r)), index, B);
            ir_wr_bytes(ir, plus(ir, base, (uint64_t)k * B), chunk);
        }
    }
    post_index(ir, w, base, (uint64_t)count * B);
    return 1;
}

int simd_ldst_single(KivIr *ir, uint32_t w)
{
    unsigned q = field(w, 30, 1), load = field(w, 22, 1), r = field(w, 21, 1);
    unsigned s = field(w, 12, 1), size = field(w, 10, 2), rt = field(w, 0, 5);
    unsigned selector = field(w, 14, 2), count = (field(w, 13, 1) << 1 | r) + 1;
    if (!field(w, 23, 1) && field(w, 16, 5))
        return 0; // unallocated: an offset register field without post-index
    LLVMValueRef base;
    if (selector == 3) { // load and replicate
        if (s || !load)
            return 0;
        base = ir_x(ir, field(w, 5, 5));
        for (unsigned k = 0; k < count; k++) {
            LLVMValueRef x = ir_rd(ir, plus(ir, base, (uint64_t)k << size), 8u << size);
            write_lanes(ir, rt + k, vsplat(ir, x, (q ? 16 : 8) >> size), q);
        }
        post_index(ir, w, base, (uint64_t)count << size);
        return 1;
    }
    unsigned scale = selector, index = 0;
    switch (selector) {
    case 0: index = q << 3 | s << 2 | size; break;
    case 1:
        if (size & 1)
            return 0;
        index = q << 2 | s << 1 | size >> 1;
        break;
    default:
        if (size & 2)
            return 0;
        if (!(size & 1)) {
            index = q << 1 | s;
        } else {
            if (s)
                return 0;
            scale = 3, index = q;
        }
        break;
    }
    base = ir_x(ir, field(w, 5, 5));
    unsigned bytes = 1u << scale;
    for (unsigned k = 0; k < count; k++) {
        LLVMValueRef at = plus(ir, base, (uint64_t)k * bytes);
        if (load)
            write_element(ir, rt + k, scale, index, ir_rd(ir, at, 8u << scale));
        else
            ir_wr(ir, at, 8u << scale, ir_ve(ir, rt + k, scale, index));
    }
    post_index(ir, w, base, (uint64_t)count * bytes);
    return 1;
}
