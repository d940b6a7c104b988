// The lane helpers shared by the Advanced SIMD families. Register slots and locals are
// accessed with alignment 1: a slot lies 8 bytes off a 16-byte boundary in the CPU record.
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

LLVMTypeRef element(KivIr *ir, unsigned size)
{
    return LLVMIntTypeInContext(ir->ctx, 8u << (size > 3 ? 3 : size));
}

LLVMValueRef at(KivIr *ir, LLVMValueRef base, unsigned offset)
{
    if (!offset)
        return base;
    LLVMValueRef idx = ir_i64(ir, offset);
    return LLVMBuildGEP2(ir->b, ir->t_i8, base, &idx, 1, "");
}

// A register slot, or a byte of one: such accesses carry the CPU record's alias tags, the
// locals' none.
bool in_cpu(KivIr *ir, LLVMValueRef pointer)
{
    if (pointer == ir->c)
        return true;
    if (!LLVMIsAGetElementPtrInst(pointer))
        return false;
    LLVMValueRef base = LLVMGetOperand(pointer, 0);
    return base == ir->c || in_cpu(ir, base);
}

LLVMValueRef load1(KivIr *ir, LLVMTypeRef type, LLVMValueRef pointer)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, type, pointer, "");
    LLVMSetAlignment(v, 1);
    if (in_cpu(ir, pointer))
        ir_tag_cpu(ir, v);
    return v;
}

void store1(KivIr *ir, LLVMValueRef value, LLVMValueRef pointer)
{
    LLVMValueRef s = LLVMBuildStore(ir->b, value, pointer);
    LLVMSetAlignment(s, 1);
    if (in_cpu(ir, pointer))
        ir_tag_cpu(ir, s);
}

LLVMTypeRef bytes16(KivIr *ir)
{
    return LLVMVectorType(ir->t_i8, 16);
}

unsigned lane_bits(LLVMValueRef x)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    if (LLVMGetTypeKind(t) == LLVMVectorTypeKind)
        t = LLVMGetElementType(t);
    return LLVMGetIntTypeWidth(t);
}

// x's type with lanes of the given width.
LLVMTypeRef with_lane_bits(KivIr *ir, LLVMValueRef x, unsigned bits)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    LLVMTypeRef e = LLVMIntTypeInContext(ir->ctx, bits);
    if (LLVMGetTypeKind(t) == LLVMVectorTypeKind)
        return LLVMVectorType(e, LLVMGetVectorSize(t));
    return e;
}

} // namespace

LLVMValueRef vreg(KivIr *ir, unsigned n)
{
    return ir_cpu(ir, ir_off_v(n & 31));
}

LLVMValueRef copy_of(KivIr *ir, LLVMValueRef source)
{
    LLVMValueRef local = ir_local(ir, ir_v128(ir));
    assign(ir, local, source);
    return local;
}

LLVMValueRef get_lanes(KivIr *ir, LLVMValueRef base, unsigned size, unsigned n)
{
    LLVMTypeRef e = element(ir, size);
    return load1(ir, n == 1 ? e : LLVMVectorType(e, n), base);
}

void set_lanes(KivIr *ir, LLVMValueRef base, LLVMValueRef value)
{
    store1(ir, value, base);
}

LLVMValueRef get(KivIr *ir, LLVMValueRef base, unsigned size, unsigned index)
{
    unsigned s = size > 3 ? 3 : size;
    return load1(ir, element(ir, s), at(ir, base, (index << s) & 15));
}

void set(KivIr *ir, LLVMValueRef base, unsigned size, unsigned index, LLVMValueRef value)
{
    unsigned s = size > 3 ? 3 : size;
    store1(ir, ir_cast(ir, value, element(ir, s), 0), at(ir, base, (index << s) & 15));
}

void assign(KivIr *ir, LLVMValueRef destination, LLVMValueRef source)
{
    store1(ir, load1(ir, bytes16(ir), source), destination);
}

LLVMValueRef broadcast(KivIr *ir, LLVMValueRef scalar, unsigned n)
{
    return n == 1 ? scalar : vsplat(ir, scalar, n);
}

LLVMValueRef negate_lanes(KivIr *ir, LLVMValueRef x, unsigned sz, unsigned n)
{
    (void)n;
    return LLVMBuildXor(ir->b, x, splat_like(ir, x, sz ? 0x8000000000000000ull : 0x80000000ull),
                        "");
}

void write_lanes(KivIr *ir, unsigned rd, LLVMValueRef value, unsigned q)
{
    LLVMValueRef local = ir_local(ir, ir_v128(ir));
    store1(ir, ir_i64(ir, 0), local);
    store1(ir, ir_i64(ir, 0), at(ir, local, 8));
    store1(ir, value, local);
    if (!q)
        store1(ir, ir_i64(ir, 0), at(ir, local, 8));
    store1(ir, load1(ir, bytes16(ir), local), vreg(ir, rd));
}

void write_upper(KivIr *ir, unsigned rd, LLVMValueRef value)
{
    // The merged register stored whole, not 8 bytes into its upper half: a later 16-byte
    // read of it in the function (the next instruction's operand, a store to guest memory)
    // then takes the merged value instead of reloading it over a narrower store, which
    // stalls store forwarding. (The back end may still narrow a store whose other half it
    // cannot see; the reads after it in the function are forwarded all the same.)
    LLVMTypeRef halves = LLVMVectorType(ir->t_i64, 2);
    LLVMValueRef slot = vreg(ir, rd);
    LLVMValueRef merged =
        LLVMBuildInsertElement(ir->b, load1(ir, halves, slot),
                               LLVMBuildBitCast(ir->b, value, ir->t_i64, ""), ir_i32(ir, 1), "");
    store1(ir, merged, slot);
}

void write_element(KivIr *ir, unsigned reg, unsigned size, unsigned index, LLVMValueRef value)
{
    // A whole-register read-modify-write, for the same reason as write_upper.
    unsigned s = size > 3 ? 3 : size, n = 16u >> s;
    LLVMTypeRef e = element(ir, s);
    LLVMValueRef slot = vreg(ir, reg);
    LLVMValueRef merged =
        LLVMBuildInsertElement(ir->b, load1(ir, LLVMVectorType(e, n), slot),
                               ir_cast(ir, value, e, 0), ir_i32(ir, index & (n - 1)), "");
    store1(ir, merged, slot);
}

LLVMValueRef vlanes(KivIr *ir, LLVMValueRef base, unsigned size, unsigned n)
{
    return load1(ir, LLVMVectorType(element(ir, size), n), base);
}

LLVMValueRef half_lanes(KivIr *ir, unsigned reg, unsigned size, unsigned upper)
{
    return load1(ir, LLVMVectorType(element(ir, size), 8u >> (size > 3 ? 3 : size)),
                 at(ir, vreg(ir, reg), upper ? 8 : 0));
}

LLVMValueRef shuffle(KivIr *ir, LLVMValueRef a, LLVMValueRef b, const int *index, unsigned n)
{
    std::vector<LLVMValueRef> mask(n);
    for (unsigned i = 0; i < n; i++)
        mask[i] = index[i] < 0 ? LLVMGetUndef(ir->t_i32) : ir_i32(ir, (uint64_t)index[i]);
    return LLVMBuildShuffleVector(ir->b, a, b, LLVMConstVector(mask.data(), n), "");
}

LLVMValueRef concat(KivIr *ir, LLVMValueRef *parts, unsigned count, unsigned n)
{
    // Shuffles take operands of one type, so each part is first padded to the running width.
    LLVMValueRef acc = parts[0];
    unsigned have = n;
    std::vector<int> index((size_t)count * n);
    for (unsigned k = 1; k < count; k++) {
        LLVMValueRef part = parts[k];
        if (have > n) {
            for (unsigned i = 0; i < have; i++)
                index[i] = i < n ? (int)i : -1;
            part = shuffle(ir, part, LLVMGetUndef(LLVMTypeOf(part)), index.data(), have);
        }
        for (unsigned i = 0; i < have + n; i++)
            index[i] = (int)i;
        acc = shuffle(ir, acc, part, index.data(), have + n);
        have += n;
    }
    return acc;
}

LLVMValueRef narrow(KivIr *ir, LLVMValueRef x)
{
    return LLVMBuildTrunc(ir->b, x, with_lane_bits(ir, x, lane_bits(x) / 2), "");
}

LLVMValueRef widen(KivIr *ir, LLVMValueRef x, int u)
{
    return extend(ir, x, u, lane_bits(x) * 2);
}

LLVMValueRef extend(KivIr *ir, LLVMValueRef x, int u, unsigned bits)
{
    unsigned have = lane_bits(x);
    if (have == bits)
        return x;
    LLVMTypeRef t = with_lane_bits(ir, x, bits);
    if (bits < have)
        return LLVMBuildTrunc(ir->b, x, t, "");
    return u ? LLVMBuildZExt(ir->b, x, t, "") : LLVMBuildSExt(ir->b, x, t, "");
}

LLVMValueRef splat_like(KivIr *ir, LLVMValueRef x, uint64_t v)
{
    (void)ir;
    LLVMTypeRef t = LLVMTypeOf(x);
    if (LLVMGetTypeKind(t) != LLVMVectorTypeKind)
        return LLVMConstInt(t, v, 0);
    LLVMValueRef lane = LLVMConstInt(LLVMGetElementType(t), v, 0);
    std::vector<LLVMValueRef> lanes(LLVMGetVectorSize(t), lane);
    return LLVMConstVector(lanes.data(), (unsigned)lanes.size());
}

LLVMValueRef vsplat(KivIr *ir, LLVMValueRef scalar, unsigned n)
{
    LLVMTypeRef vt = LLVMVectorType(LLVMTypeOf(scalar), n);
    LLVMValueRef one = LLVMBuildInsertElement(ir->b, LLVMGetUndef(vt), scalar, ir_i32(ir, 0), "");
    if (n == 1)
        return one;
    std::vector<int> index(n, 0);
    return shuffle(ir, one, LLVMGetUndef(vt), index.data(), n);
}

void set_qc(KivIr *ir, LLVMValueRef lanes)
{
    LLVMValueRef any = lanes;
    LLVMTypeRef t = LLVMTypeOf(lanes);
    if (LLVMGetTypeKind(t) == LLVMVectorTypeKind)
        any = ir_intrinsic(ir, "llvm.vector.reduce.or", t, &lanes, 1);
    LLVMValueRef bit =
        LLVMBuildShl(ir->b, LLVMBuildZExt(ir->b, any, ir->t_i32, ""), ir_i32(ir, 27), "");
    LLVMValueRef fpsr = ir_cpu_load(ir, ir->t_i32, ir_off_fpsr);
    ir_cpu_store(ir, LLVMBuildOr(ir->b, fpsr, bit, ""), ir_off_fpsr);
}

LLVMValueRef saturate_narrow(KivIr *ir, LLVMValueRef x, int from_signed, int to_signed)
{
    unsigned half = lane_bits(x) / 2;
    uint64_t high = to_signed ? (1ull << (half - 1)) - 1 : half == 64 ? ~0ull : (1ull << half) - 1;
    LLVMValueRef hi = splat_like(ir, x, high);
    LLVMValueRef above = from_signed ? LLVMBuildICmp(ir->b, LLVMIntSGT, x, hi, "")
                                     : LLVMBuildICmp(ir->b, LLVMIntUGT, x, hi, "");
    LLVMValueRef clamped = LLVMBuildSelect(ir->b, above, hi, x, "");
    LLVMValueRef hit = above;
    if (from_signed) {
        // The signed bound is negative at every width, 128-bit lanes included.
        LLVMValueRef lo =
            to_signed ? LLVMConstSub(splat_like(ir, x, 0), splat_like(ir, x, 1ull << (half - 1)))
                      : splat_like(ir, x, 0);
        LLVMValueRef below = LLVMBuildICmp(ir->b, LLVMIntSLT, x, lo, "");
        clamped = LLVMBuildSelect(ir->b, below, lo, clamped, "");
        hit = LLVMBuildOr(ir->b, above, below, "");
    }
    set_qc(ir, hit);
    return narrow(ir, clamped);
}
