// The inline IR helper functions (see ir_prims.h): pieces of IR that many instructions
// need (flags of an addition, a condition test, shifted and extended operands, bit-field
// moves, divisions with the architecture's rules, the exclusive monitor, the dispatch
// lookup), each built once per module as an internal always-inline function and called
// wherever it is needed. The pass pipeline inlines every call, so the result is as if
// written inline while the IR text stays short.
//
// A helper is built on first request, with the caller's builder block, fn, c and M saved
// around it; a helper that uses another builds that one the same way.
#include <string.h>

#include "common/cpu/recompiler/llvm/ir_prims.h"

namespace {

// What ir_helper changes on the shared KivIr while it builds a body. Building one helper can start
// another, so each level of that recursion keeps its own copy on the C++ stack and puts it back
// when done.
struct Saved {
    LLVMBasicBlockRef block;
    LLVMValueRef fn, c, M;
};

// The signature of one helper in small codes, plus which parameters stand for the two values that
// bodies reach through the KivIr rather than by index. Where a record or memory base is present it
// takes the first parameter slots, which is why bodies such as build_ldx read their address from
// parameter 2.
struct HelperShape {
    const char *name;
    int ret;       // 0 void, 32, 64, or 1 for ptr
    // The longest list, ldxp, fills all six places and has no closing 0, so a reader of this array
    // must also stop at six.
    int params[6]; // 32, 64, 1 ptr; 0 ends the list
    // When this is 0, ir->c is null while the body is built, so a body that loads or stores CPU
    // fields needs it set.
    int cpu_at_0;  // the first parameter is the CPU record
    int mem_at;    // index of the memory base parameter, -1 none
};

// The table order is the helper id order.
const HelperShape k_shapes[KIV_IR_HELPER_COUNT] = {
    {"adds64", 64, {1, 64, 64, 32}, 1, -1},
    {"adds32", 32, {1, 32, 32, 32}, 1, -1},
    {"subs64", 64, {1, 64, 64}, 1, -1},
    {"subs32", 32, {1, 32, 32}, 1, -1},
    {"logic64", 0, {1, 64}, 1, -1},
    {"logic32", 0, {1, 32}, 1, -1},
    {"cond_ok", 32, {1, 32}, 1, -1},
    {"set_nzcv", 0, {1, 32}, 1, -1},
    {"ror64", 64, {64, 32}, 0, -1},
    {"ror32", 32, {32, 32}, 0, -1},
    {"shf64", 64, {64, 32, 32}, 0, -1},
    {"shf32", 32, {32, 32, 32}, 0, -1},
    {"ext64", 64, {64, 32, 32}, 0, -1},
    {"clz64", 32, {64}, 0, -1},
    {"clz32", 32, {32}, 0, -1},
    {"cls64", 32, {64}, 0, -1},
    {"cls32", 32, {32}, 0, -1},
    {"rbit64", 64, {64}, 0, -1},
    {"rbit32", 32, {32}, 0, -1},
    {"rev16_64", 64, {64}, 0, -1},
    {"rev32_64", 64, {64}, 0, -1},
    {"bswap32", 32, {32}, 0, -1},
    {"bswap64", 64, {64}, 0, -1},
    {"udiv64", 64, {64, 64}, 0, -1},
    {"udiv32", 32, {32, 32}, 0, -1},
    {"sdiv64", 64, {64, 64}, 0, -1},
    {"sdiv32", 32, {32, 32}, 0, -1},
    {"umulh64", 64, {64, 64}, 0, -1},
    {"smulh64", 64, {64, 64}, 0, -1},
    {"bmask", 64, {32}, 0, -1},
    {"ubfm_", 64, {64, 32, 32, 32}, 0, -1},
    {"sbfm_", 64, {64, 32, 32, 32}, 0, -1},
    {"bfm_", 64, {64, 64, 32, 32, 32}, 0, -1},
    {"ldx", 64, {1, 1, 64, 32}, 1, 1},
    {"stx", 32, {1, 1, 64, 32, 64}, 1, 1},
    {"ldxp", 0, {1, 1, 64, 32, 1, 1}, 1, 1},
    {"stxp", 32, {1, 1, 64, 32, 64, 64}, 1, 1},
    {"kiv_lookup", 1, {1, 64}, 1, -1},
    {"dc_zva", 0, {1, 64}, 0, 0},
    {"vfp_imm32", 32, {32}, 0, -1},
    {"vfp_imm64", 64, {32}, 0, -1},
};

// Maps a shape code to its LLVM type. Any code other than 0, 1 and 32 becomes i64, so a mistyped
// code in the table is not caught here.
LLVMTypeRef shape_type(KivIr *ir, int code)
{
    switch (code) {
    case 0: return ir->t_void;
    case 1: return ir->t_ptr;
    case 32: return ir->t_i32;
    default: return ir->t_i64;
    }
}

// Reads the parameter from ir->fn, so it gives the helper's own parameters only while ir_helper
// has fn pointed at that helper.
LLVMValueRef P(KivIr *ir, unsigned i)
{
    return LLVMGetParam(ir->fn, i);
}

// The value is taken as unsigned and not sign-extended, which matters for i128; an all-ones
// constant is made with LLVMConstAllOnes instead.
LLVMValueRef K(LLVMTypeRef t, uint64_t v)
{
    return LLVMConstInt(t, v, 0);
}

// Shorthands over the builder.
struct B {
    KivIr *ir;
    LLVMBuilderRef b;
    LLVMValueRef add(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildAdd(b, x, y, ""); }
    LLVMValueRef sub(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildSub(b, x, y, ""); }
    LLVMValueRef and_(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildAnd(b, x, y, ""); }
    LLVMValueRef or_(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildOr(b, x, y, ""); }
    LLVMValueRef xor_(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildXor(b, x, y, ""); }
    LLVMValueRef not_(LLVMValueRef x) { return LLVMBuildNot(b, x, ""); }
    LLVMValueRef shl(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildShl(b, x, y, ""); }
    LLVMValueRef lshr(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildLShr(b, x, y, ""); }
    LLVMValueRef ashr(LLVMValueRef x, LLVMValueRef y) { return LLVMBuildAShr(b, x, y, ""); }
    LLVMValueRef cmp(LLVMIntPredicate p, LLVMValueRef x, LLVMValueRef y)
    {
        return LLVMBuildICmp(b, p, x, y, "");
    }
    LLVMValueRef sel(LLVMValueRef c, LLVMValueRef x, LLVMValueRef y)
    {
        return LLVMBuildSelect(b, c, x, y, "");
    }
    // Comparisons yield an i1, while the flag words in the record are 32 bits wide; this makes the
    // i32 form that store_flags expects.
    LLVMValueRef flag(LLVMValueRef bit1) { return ir_bool32(ir, bit1); }
    void ret(LLVMValueRef v) { LLVMBuildRet(b, v); }
};

// The top bit of a w-bit value as an i32 0 or 1.
LLVMValueRef top_bit(B &o, LLVMValueRef v, unsigned w)
{
    return ir_u32(o.ir, o.lshr(v, K(LLVMTypeOf(v), w - 1)));
}

// The four flag words as two 64-bit stores (N with Z, C with V): stored one by one, LLVM
// pairs the middle two into a vector store whose lane shuffles cost more than the flags.
void store_flags(KivIr *ir, LLVMValueRef n, LLVMValueRef z, LLVMValueRef c, LLVMValueRef v)
{
    // The pairing below relies on Z lying directly after N and V directly after C, with each pair
    // starting on an 8-byte boundary. Moving one of these fields in the record must stop the build
    // here, since the wide store would otherwise overwrite a neighbour.
    static_assert(ir_off_z == ir_off_n + 4 && ir_off_vf == ir_off_cf + 4 && ir_off_n % 8 == 0 &&
                      ir_off_cf % 8 == 0,
                  "flag words in pairs");
    // The first flag takes the low half and so the lower address on a little-endian host. N = 0
    // with Z = 1 gives 0x0000000100000000. Both inputs are 0 or 1, so the halves cannot overlap.
    auto pair = [&](LLVMValueRef lo, LLVMValueRef hi) {
        LLVMValueRef h = LLVMBuildShl(ir->b, ir_u64(ir, hi), ir_i64(ir, 32), "");
        return LLVMBuildOr(ir->b, ir_u64(ir, lo), h, "");
    };
    ir_cpu_store(ir, pair(n, z), ir_off_n);
    ir_cpu_store(ir, pair(c, v), ir_off_cf);
}

// Adds with carry and sets all four flags; a plain addition passes a carry of 0. The carry
// parameter is added as it stands but tested only for being non-zero, so it has to be 0 or 1.
void build_adds(KivIr *ir, B &o, unsigned w)
{
    LLVMTypeRef t = w == 64 ? ir->t_i64 : ir->t_i32;
    LLVMValueRef a = P(ir, 1), b = P(ir, 2), carry = P(ir, 3);
    LLVMValueRef r = o.add(o.add(a, b), ir_cast(ir, carry, t, 0));
    LLVMValueRef has_carry = o.cmp(LLVMIntNE, carry, ir_i32(ir, 0));
    // The sum wrapped if it came out below a. With a carry in, equality also means a wrap: in 32
    // bits, 5 + 0xFFFFFFFF + 1 gives 5 again and must set C, whereas 5 + 0 + 0 gives 5 and must
    // not.
    LLVMValueRef c = o.sel(has_carry, o.cmp(LLVMIntULE, r, a), o.cmp(LLVMIntULT, r, a));
    // Signed overflow happens only when both operands have the same sign and the result has the
    // other one. The top bit of this word holds exactly that; the lower bits mean nothing and
    // top_bit drops them.
    LLVMValueRef v = o.and_(o.not_(o.xor_(a, b)), o.xor_(a, r));
    store_flags(ir, top_bit(o, r, w), o.flag(o.cmp(LLVMIntEQ, r, K(t, 0))), o.flag(c),
                top_bit(o, v, w));
    o.ret(r);
}

// Subtraction has its own helper instead of going through build_adds with an inverted operand, so
// C is a single comparison. C means "no borrow", the reverse of the x86 carry: 3 - 5 clears it, 5
// - 5 sets it.
void build_subs(KivIr *ir, B &o, unsigned w)
{
    LLVMTypeRef t = w == 64 ? ir->t_i64 : ir->t_i32;
    LLVMValueRef a = P(ir, 1), b = P(ir, 2);
    LLVMValueRef r = o.sub(a, b);
    // A subtraction can overflow only when the operands differ in sign, and it did if the result's
    // sign differs from a's.
    LLVMValueRef v = o.and_(o.xor_(a, b), o.xor_(a, r));
    store_flags(ir, top_bit(o, r, w), o.flag(o.cmp(LLVMIntEQ, r, K(t, 0))),
                o.flag(o.cmp(LLVMIntUGE, a, b)), top_bit(o, v, w));
    o.ret(r);
}

// Takes the finished result of a logical operation and derives N and Z from it. C and V are
// written as 0, not left alone, because all four flag words are stored together.
void build_logic(KivIr *ir, B &o, unsigned w)
{
    LLVMValueRef r = P(ir, 1);
    store_flags(ir, top_bit(o, r, w), o.flag(o.cmp(LLVMIntEQ, r, K(LLVMTypeOf(r), 0))),
                ir_i32(ir, 0), ir_i32(ir, 0));
    LLVMBuildRetVoid(o.b);
}

// Evaluates a condition code known only at run time. Bits 3-1 pick one of seven basic tests and
// bit 0 inverts it. Code 11 has k = 5, the test N == V, and its low bit is set, so the answer is N
// != V, signed less than.
void build_cond_ok(KivIr *ir, B &o)
{
    LLVMValueRef cond = P(ir, 1), zero = ir_i32(ir, 0);
    LLVMValueRef n = ir_cpu_load(ir, ir->t_i32, ir_off_n), z = ir_cpu_load(ir, ir->t_i32, ir_off_z);
    LLVMValueRef c = ir_cpu_load(ir, ir->t_i32, ir_off_cf);
    LLVMValueRef v = ir_cpu_load(ir, ir->t_i32, ir_off_vf);
    LLVMValueRef k = o.lshr(cond, ir_i32(ir, 1));
    LLVMValueRef zs = o.cmp(LLVMIntNE, z, zero), cs = o.cmp(LLVMIntNE, c, zero);
    LLVMValueRef ns = o.cmp(LLVMIntNE, n, zero), vs = o.cmp(LLVMIntNE, v, zero);
    // Comparing the two words directly is right only because each flag word holds 0 or 1. Whoever
    // writes flags must keep to that, as store_flags' callers do.
    LLVMValueRef nv = o.cmp(LLVMIntEQ, n, v), zc = o.cmp(LLVMIntEQ, z, zero);
    LLVMValueRef base[7] = {zs, cs, ns, vs, o.and_(cs, zc), nv, o.and_(zc, nv)};
    LLVMValueRef r = base[6];
    // The selects are nested from the last test to the first. Only one can match k, and base[6] is
    // the starting value, so it also stands in for k = 7 until that case is replaced below.
    for (int i = 5; i >= 0; i--)
        r = o.sel(o.cmp(LLVMIntEQ, k, ir_i32(ir, (uint64_t)i)), base[i], r);
    LLVMValueRef inv = o.cmp(LLVMIntNE, o.and_(cond, ir_i32(ir, 1)), zero);
    r = o.xor_(r, inv);
    // Codes 14 and 15 are both "always". This select has to follow the inversion, otherwise code
    // 15 would come out false.
    r = o.sel(o.cmp(LLVMIntEQ, k, ir_i32(ir, 7)), LLVMConstInt(ir->t_i1, 1, 0), r);
    o.ret(ir_bool32(ir, r));
}

// Spreads the low four bits of the argument over the flag words, N from bit 3 down to V from bit
// 0. An argument of 6 (binary 0110) sets Z and C and clears N and V. Higher bits are ignored.
void build_set_nzcv(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 1), one = ir_i32(ir, 1);
    LLVMValueRef bits[4];
    for (unsigned i = 0; i < 4; i++)
        bits[i] = o.and_(o.lshr(x, ir_i32(ir, 3 - i)), one);
    store_flags(ir, bits[0], bits[1], bits[2], bits[3]);
    LLVMBuildRetVoid(o.b);
}

// Rotation by s AND (w - 1); (x >> 0) OR (x << 0) is x, so no shift ever reaches w.
LLVMValueRef rotate(KivIr *ir, B &o, LLVMValueRef x, LLVMValueRef s32, unsigned w)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    LLVMValueRef s = o.and_(ir_cast(ir, s32, t, 0), K(t, w - 1));
    LLVMValueRef back = o.and_(o.sub(K(t, w), s), K(t, w - 1));
    return o.or_(o.lshr(x, s), o.shl(x, back));
}

// Shifts by a type known at run time: 0 left, 1 logical right, 2 arithmetic right, anything else
// rotate. All four results are computed and one is selected, so each must be well defined for
// every amount; masking the amount to w - 1 ensures that, since an LLVM shift by the full width is
// poison.
void build_shf(KivIr *ir, B &o, unsigned w)
{
    LLVMValueRef x = P(ir, 0), type = P(ir, 1), s32 = P(ir, 2);
    LLVMTypeRef t = LLVMTypeOf(x);
    LLVMValueRef s = o.and_(ir_cast(ir, s32, t, 0), K(t, w - 1));
    LLVMValueRef args[2] = {x, s32};
    LLVMValueRef rot = ir_call_helper(ir, w == 64 ? KIV_IR_ROR64 : KIV_IR_ROR32, args, 2);
    LLVMValueRef r = o.sel(o.cmp(LLVMIntEQ, type, ir_i32(ir, 2)), o.ashr(x, s), rot);
    r = o.sel(o.cmp(LLVMIntEQ, type, ir_i32(ir, 1)), o.lshr(x, s), r);
    r = o.sel(o.cmp(LLVMIntEQ, type, ir_i32(ir, 0)), o.shl(x, s), r);
    o.ret(r);
}

// Extends x as the option says, then shifts it left. Options 0 to 2 zero-extend a byte, halfword
// or word, 4 to 6 sign-extend them, and 3 and 7 keep all 64 bits. For x = 0x1FF, option 4 and
// shift 2, the byte 0xFF becomes -1 and the result is -4.
void build_ext64(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 0), option = P(ir, 1), shift = P(ir, 2);
    LLVMTypeRef t = ir->t_i64;
    LLVMValueRef forms[7] = {
        o.and_(x, K(t, 0xFF)),
        o.and_(x, K(t, 0xFFFF)),
        o.and_(x, K(t, 0xFFFFFFFFu)),
        x,
        LLVMBuildSExt(o.b, LLVMBuildTrunc(o.b, x, ir->t_i8, ""), t, ""),
        LLVMBuildSExt(o.b, LLVMBuildTrunc(o.b, x, ir->t_i16, ""), t, ""),
        LLVMBuildSExt(o.b, LLVMBuildTrunc(o.b, x, ir->t_i32, ""), t, ""),
    };
    // Option 7 has no entry in forms and falls through every select to this starting value.
    LLVMValueRef r = x;
    for (int i = 6; i >= 0; i--)
        r = o.sel(o.cmp(LLVMIntEQ, option, ir_i32(ir, (uint64_t)i)), forms[i], r);
    o.ret(o.shl(r, o.and_(ir_u64(ir, shift), K(t, 63))));
}

void build_clz(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 0);
    // The false flag tells llvm.ctlz that a zero input is defined, so clz of 0 returns the full
    // width, 32 or 64. With true it would be poison.
    LLVMValueRef args[2] = {x, LLVMConstInt(ir->t_i1, 0, 0)};
    o.ret(ir_u32(ir, ir_intrinsic(ir, "llvm.ctlz", LLVMTypeOf(x), args, 2)));
}

// Counts how many bits below the sign bit equal it. After the xor a bit is set where it differs
// from the bit above it, so the leading zeros measure the run. For 32-bit x = 1, y is 1, clz gives
// 31 and the result is 30.
void build_cls(KivIr *ir, B &o, unsigned w)
{
    LLVMValueRef x = P(ir, 0);
    LLVMValueRef y = o.xor_(x, o.ashr(x, K(LLVMTypeOf(x), 1)));
    LLVMValueRef clz = ir_call_helper(ir, w == 64 ? KIV_IR_CLZ64 : KIV_IR_CLZ32, &y, 1);
    // The top bit of y is always 0, because the arithmetic shift copies the sign into its own
    // place. So clz is at least 1 and this cannot go below 0; for x = 0 or -1 the result is w - 1.
    o.ret(o.sub(clz, ir_i32(ir, 1)));
}

void build_rbit64(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 0);
    if (ir->features && ir->features->x86 && ir->features->gfni) {
        // An affine transform with this matrix reverses the bits of every byte; a byte swap
        // then reverses the bytes.
        LLVMTypeRef v2 = LLVMVectorType(ir->t_i64, 2), v16 = LLVMVectorType(ir->t_i8, 16);
        // The scalar travels in lane 0. Lane 1 stays undefined, which does no harm because only
        // lane 0 is extracted afterwards.
        LLVMValueRef vec = LLVMBuildInsertElement(o.b, LLVMGetUndef(v2), x, ir_i32(ir, 0), "");
        vec = LLVMBuildBitCast(o.b, vec, v16, "");
        LLVMValueRef m[16];
        for (unsigned i = 0; i < 16; i++)
            m[i] = ir_i8(ir, 1u << (i & 7));
        LLVMValueRef args[3] = {vec, LLVMConstVector(m, 16), ir_i8(ir, 0)};
        LLVMValueRef r = ir_intrinsic(ir, "llvm.x86.vgf2p8affineqb.128", nullptr, args, 3);
        r = LLVMBuildExtractElement(o.b, LLVMBuildBitCast(o.b, r, v2, ""), ir_i32(ir, 0), "");
        o.ret(ir_intrinsic(ir, "llvm.bswap", ir->t_i64, &r, 1));
        return;
    }
    o.ret(ir_intrinsic(ir, "llvm.bitreverse", ir->t_i64, &x, 1));
}

// Reuses the 64-bit reversal: the 32 input bits end up reversed in the upper half, and the shift
// brings them down. For x = 1 the wide result is 1 << 63, and the helper returns 0x80000000.
void build_rbit32(KivIr *ir, B &o)
{
    LLVMValueRef x = ir_u64(ir, P(ir, 0));
    LLVMValueRef r = ir_call_helper(ir, KIV_IR_RBIT64, &x, 1);
    o.ret(ir_u32(ir, o.lshr(r, ir_i64(ir, 32))));
}

void build_rev16_64(KivIr *ir, B &o)
{
    // The mask keeps the low byte of each halfword. It is applied after the right shift but before
    // the left one, so no byte crosses into the next halfword: 0x1122 becomes 0x2211.
    LLVMValueRef x = P(ir, 0), m = ir_i64(ir, 0x00FF00FF00FF00FFull), eight = ir_i64(ir, 8);
    o.ret(o.or_(o.and_(o.lshr(x, eight), m), o.shl(o.and_(x, m), eight)));
}

// Reverses the bytes inside each 32-bit word. A full byte swap also exchanges the two words, and
// the rotation by 32 puts them back: 0x0011223344556677 swaps to 0x7766554433221100 and ends as
// 0x3322110077665544.
void build_rev32_64(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 0);
    LLVMValueRef y = ir_call_helper(ir, KIV_IR_BSWAP64, &x, 1);
    o.ret(o.or_(o.lshr(y, ir_i64(ir, 32)), o.shl(y, ir_i64(ir, 32))));
}

void build_bswap(KivIr *ir, B &o)
{
    LLVMValueRef x = P(ir, 0);
    o.ret(ir_intrinsic(ir, "llvm.bswap", LLVMTypeOf(x), &x, 1));
}

// Divisions never divide by 0 or overflow: the divisor is replaced by 1 on the lanes whose
// result is chosen otherwise.
void build_udiv(KivIr *ir, B &o)
{
    LLVMValueRef a = P(ir, 0), b = P(ir, 1);
    LLVMTypeRef t = LLVMTypeOf(a);
    LLVMValueRef zero = o.cmp(LLVMIntEQ, b, K(t, 0));
    LLVMValueRef q = LLVMBuildUDiv(o.b, a, o.sel(zero, K(t, 1), b), "");
    // Division by zero yields 0, as AArch64 defines it, instead of the trap that x86 would raise.
    o.ret(o.sel(zero, K(t, 0), q));
}

void build_sdiv(KivIr *ir, B &o)
{
    LLVMValueRef a = P(ir, 0), b = P(ir, 1);
    LLVMTypeRef t = LLVMTypeOf(a);
    LLVMValueRef zero = o.cmp(LLVMIntEQ, b, K(t, 0));
    LLVMValueRef minus1 = o.cmp(LLVMIntEQ, b, LLVMConstAllOnes(t));
    LLVMValueRef q = LLVMBuildSDiv(o.b, a, o.sel(o.or_(zero, minus1), K(t, 1), b), "");
    // Dividing by -1 is done as a negation that wraps, so the most negative value divided by -1
    // gives itself. A real sdiv of that pair would be undefined in LLVM and traps on x86.
    LLVMValueRef r = o.sel(minus1, o.sub(K(t, 0), a), q);
    o.ret(o.sel(zero, K(t, 0), r));
}

// Zero-extends both operands to 128 bits, where the product always fits, and returns the upper
// half.
void build_umulh(KivIr *ir, B &o)
{
    LLVMValueRef a = ir_cast(ir, P(ir, 0), ir->t_i128, 0), b = ir_cast(ir, P(ir, 1), ir->t_i128, 0);
    LLVMValueRef p = LLVMBuildMul(o.b, a, b, "");
    o.ret(ir_cast(ir, o.lshr(p, K(ir->t_i128, 64)), ir->t_i64, 0));
}

// Derives the signed high half from the unsigned one. Read as unsigned, a negative a is too large
// by 2^64, which adds b to the high half, and likewise for b. For a = -1 and b = 2 the unsigned
// high half is 1, and taking off 2 leaves -1, the high half of -2.
void build_smulh(KivIr *ir, B &o)
{
    LLVMValueRef a = P(ir, 0), b = P(ir, 1), zero = ir_i64(ir, 0);
    LLVMValueRef args[2] = {a, b};
    LLVMValueRef h = ir_call_helper(ir, KIV_IR_UMULH64, args, 2);
    h = o.sel(o.cmp(LLVMIntSLT, a, zero), o.sub(h, b), h);
    h = o.sel(o.cmp(LLVMIntSLT, b, zero), o.sub(h, a), h);
    o.ret(h);
}

// Returns n low one bits: 0 for n = 0, 0x1F for n = 5, all ones from 64 upwards. The comparison is
// unsigned, so a count that went negative in the caller's subtraction also gives all ones.
void build_bmask(KivIr *ir, B &o)
{
    LLVMValueRef n = P(ir, 0);
    LLVMValueRef all = o.cmp(LLVMIntUGE, n, ir_i32(ir, 64));
    // A shift by 64 or more would be poison, so the count is replaced before the shift and not
    // only in the final select.
    LLVMValueRef sh = ir_u64(ir, o.sel(all, ir_i32(ir, 0), n));
    LLVMValueRef m = o.sub(o.shl(ir_i64(ir, 1), sh), ir_i64(ir, 1));
    o.ret(o.sel(all, ir_i64(ir, ~0ull), m));
}

LLVMValueRef bmask(KivIr *ir, LLVMValueRef n)
{
    return ir_call_helper(ir, KIV_IR_BMASK, &n, 1);
}

// Shift amounts of the bit-field moves, kept below 64 so that no operand is poison.
LLVMValueRef amount(KivIr *ir, B &o, LLVMValueRef v32)
{
    return o.and_(ir_u64(ir, v32), ir_i64(ir, 63));
}

// The two cases of the bit-field moves: r and the position of its top bit.
void bitfield_parts(KivIr *ir, B &o, LLVMValueRef src, LLVMValueRef immr, LLVMValueRef imms,
                    LLVMValueRef ds, LLVMValueRef *r, LLVMValueRef *top, LLVMValueRef *ge)
{
    LLVMValueRef one = ir_i32(ir, 1);
    *ge = o.cmp(LLVMIntUGE, imms, immr);
    // With imms >= immr the field in bits immr to imms moves down to bit 0. For immr = 8 and imms
    // = 15, bits 15-8 land in bits 7-0 and top is 7.
    LLVMValueRef r1 =
        o.and_(o.lshr(src, amount(ir, o, immr)), bmask(ir, o.add(o.sub(imms, immr), one)));
    // Otherwise the low imms + 1 bits move up by ds - immr. A 64-bit left shift by 4 is immr = 60,
    // imms = 59: the low 60 bits move up 4 places and top is 63. Both forms are always computed;
    // the one not selected may hold a meaningless value, but never poison.
    LLVMValueRef r2 =
        o.shl(o.and_(src, bmask(ir, o.add(imms, one))), amount(ir, o, o.sub(ds, immr)));
    *r = o.sel(*ge, r1, r2);
    *top = o.sel(*ge, o.sub(imms, immr), o.add(o.sub(ds, immr), imms));
}

// A 32-bit result must leave the upper half of the 64-bit value zero. Sign extension fills all 64
// bits, and a bit-field insert can carry over upper bits of dst, so both pass through here.
LLVMValueRef fit_datasize(KivIr *ir, B &o, LLVMValueRef r, LLVMValueRef ds)
{
    LLVMValueRef low = o.and_(r, ir_i64(ir, 0xFFFFFFFFu));
    return o.sel(o.cmp(LLVMIntEQ, ds, ir_i32(ir, 32)), low, r);
}

// Needs no trimming to ds: with immr and imms below ds, the moved field already ends below it and
// everything above the field is zero.
void build_ubfm(KivIr *ir, B &o)
{
    LLVMValueRef r, top, ge;
    bitfield_parts(ir, o, P(ir, 0), P(ir, 1), P(ir, 2), P(ir, 3), &r, &top, &ge);
    o.ret(r);
}

void build_sbfm(KivIr *ir, B &o)
{
    LLVMValueRef r, top, ge, ds = P(ir, 3);
    bitfield_parts(ir, o, P(ir, 0), P(ir, 1), P(ir, 2), ds, &r, &top, &ge);
    LLVMValueRef bit = o.and_(o.lshr(r, amount(ir, o, top)), ir_i64(ir, 1));
    // Fills every bit above the field's top with ones, used when the top bit is set. For a byte
    // with immr = 0, imms = 7, ds = 32 and src = 0x80, ext is 0xFFFFFFFFFFFFFF80, and the cut to
    // 32 bits leaves 0xFFFFFF80.
    LLVMValueRef ext = o.or_(r, o.not_(bmask(ir, o.add(top, ir_i32(ir, 1)))));
    r = o.sel(o.cmp(LLVMIntNE, bit, ir_i64(ir, 0)), ext, r);
    o.ret(fit_datasize(ir, o, r, ds));
}

// Inserts the moved field into dst and keeps dst's other bits. It needs the masks as well as the
// moved value, so it repeats the two cases instead of using bitfield_parts. With dst = 0xFFFF, src
// = 0xAB00, immr = 8 and imms = 15, m1 is 0xFF and the result is 0xFFAB.
void build_bfm(KivIr *ir, B &o)
{
    LLVMValueRef dst = P(ir, 0), src = P(ir, 1), immr = P(ir, 2), imms = P(ir, 3), ds = P(ir, 4);
    LLVMValueRef one = ir_i32(ir, 1);
    LLVMValueRef ge = o.cmp(LLVMIntUGE, imms, immr);
    LLVMValueRef m1 = bmask(ir, o.add(o.sub(imms, immr), one));
    LLVMValueRef r1 = o.or_(o.and_(dst, o.not_(m1)), o.and_(o.lshr(src, amount(ir, o, immr)), m1));
    LLVMValueRef sh = amount(ir, o, o.sub(ds, immr));
    LLVMValueRef m2 = o.shl(bmask(ir, o.add(imms, one)), sh);
    LLVMValueRef r2 = o.or_(o.and_(dst, o.not_(m2)), o.and_(o.shl(src, sh), m2));
    o.ret(fit_datasize(ir, o, o.sel(ge, r1, r2), ds));
}

// A switch on an access size code 0..3 (anything else counts as 3): one block per size,
// each made by body, joined in "done" with the values body gave.
template <class F>
LLVMValueRef by_size(KivIr *ir, LLVMValueRef size, LLVMTypeRef result, F body)
{
    LLVMBasicBlockRef blocks[4], done = ir_block(ir, "done");
    for (unsigned i = 0; i < 4; i++)
        blocks[i] = ir_block(ir, "size");
    // Size 3 is the default destination and not a case, so three cases cover four blocks.
    LLVMValueRef sw = LLVMBuildSwitch(ir->b, size, blocks[3], 3);
    for (unsigned i = 0; i < 3; i++)
        LLVMAddCase(sw, ir_i32(ir, i), blocks[i]);
    LLVMValueRef values[4];
    LLVMBasicBlockRef from[4];
    for (unsigned i = 0; i < 4; i++) {
        LLVMPositionBuilderAtEnd(ir->b, blocks[i]);
        values[i] = body(i);
        // The phi must name the block that really branches to done. body may have added blocks of
        // its own, so the block is read back from the builder after body has run.
        from[i] = LLVMGetInsertBlock(ir->b);
        LLVMBuildBr(ir->b, done);
    }
    LLVMPositionBuilderAtEnd(ir->b, done);
    LLVMValueRef phi = LLVMBuildPhi(ir->b, result, "");
    LLVMAddIncoming(phi, values, from, 4);
    return phi;
}

// Exchanges at a guest address and returns the i1 success bit, not the value found. Both operands
// are cut to the access width first, so unused upper bits of a register do not take part. The
// exchange is a strong one and fails only if memory differs from expected.
LLVMValueRef cmpxchg(KivIr *ir, LLVMValueRef address, LLVMValueRef expected, LLVMValueRef value,
                     unsigned bits)
{
    LLVMTypeRef t = LLVMIntTypeInContext(ir->ctx, bits);
    LLVMValueRef x = LLVMBuildAtomicCmpXchg(
        ir->b, ir_mp(ir, address), ir_cast(ir, expected, t, 0), ir_cast(ir, value, t, 0),
        LLVMAtomicOrderingSequentiallyConsistent, LLVMAtomicOrderingSequentiallyConsistent, 0);
    LLVMSetAlignment(x, bits / 8);
    ir_tag_guest(ir, x);
    return LLVMBuildExtractValue(ir->b, x, 1, "");
}

// Load-exclusive: loads with the access size, then records address, value and size code and arms
// the monitor. No host lock is held; the matching build_stx later exchanges against the recorded
// value.
void build_ldx(KivIr *ir, B &o)
{
    LLVMValueRef addr = P(ir, 2), size = P(ir, 3);
    LLVMValueRef v = by_size(ir, size, ir->t_i64,
                             [&](unsigned i) { return ir_u64(ir, ir_ldacq(ir, addr, 8u << i)); });
    ir_cpu_store(ir, addr, ir_off_excl_addr);
    ir_cpu_store(ir, v, ir_off_excl_val);
    ir_cpu_store(ir, size, ir_off_excl_size);
    ir_cpu_store(ir, ir_i32(ir, 1), ir_off_excl_on);
    o.ret(v);
}

// The monitor is armed for this address and size code.
LLVMValueRef monitor_match(KivIr *ir, B &o, LLVMValueRef addr, LLVMValueRef size)
{
    LLVMValueRef on = o.cmp(LLVMIntNE, ir_cpu_load(ir, ir->t_i32, ir_off_excl_on), ir_i32(ir, 0));
    LLVMValueRef same_addr = o.cmp(LLVMIntEQ, ir_cpu_load(ir, ir->t_i64, ir_off_excl_addr), addr);
    LLVMValueRef same_size = o.cmp(LLVMIntEQ, ir_cpu_load(ir, ir->t_i32, ir_off_excl_size), size);
    return o.and_(on, o.and_(same_addr, same_size));
}

// Branches on the monitor: try builds the exchange and gives its success bit; the result is
// the architecture's status (0 success, 1 failure) with the monitor cleared either way.
template <class F>
void store_exclusive(KivIr *ir, B &o, LLVMValueRef match, F attempt)
{
    // Taken before the branch is emitted, because the phi in end needs the block from which a
    // failed match arrives.
    LLVMBasicBlockRef start = LLVMGetInsertBlock(ir->b);
    LLVMBasicBlockRef tryb = ir_block(ir, "try"), end = ir_block(ir, "end");
    LLVMBuildCondBr(ir->b, match, tryb, end);
    LLVMPositionBuilderAtEnd(ir->b, tryb);
    LLVMValueRef ok = attempt();
    // The attempt usually ends in a different block from the one it began in, as by_size and the
    // pair code both add blocks; the phi needs that last one.
    LLVMBasicBlockRef tried = LLVMGetInsertBlock(ir->b);
    LLVMBuildBr(ir->b, end);
    LLVMPositionBuilderAtEnd(ir->b, end);
    LLVMValueRef phi = LLVMBuildPhi(ir->b, ir->t_i1, "");
    LLVMValueRef vals[2] = {LLVMConstInt(ir->t_i1, 0, 0), ok};
    LLVMBasicBlockRef from[2] = {start, tried};
    LLVMAddIncoming(phi, vals, from, 2);
    ir_cpu_store(ir, ir_i32(ir, 0), ir_off_excl_on);
    o.ret(o.sel(phi, ir_i32(ir, 0), ir_i32(ir, 1)));
}

void build_stx(KivIr *ir, B &o)
{
    LLVMValueRef addr = P(ir, 2), size = P(ir, 3), value = P(ir, 4);
    store_exclusive(ir, o, monitor_match(ir, o, addr, size), [&] {
        // The exchange succeeds only if memory still holds what the exclusive load saw. It is
        // loaded inside the try block, so it is read only after the monitor has matched.
        LLVMValueRef expected = ir_cpu_load(ir, ir->t_i64, ir_off_excl_val);
        return by_size(ir, size, ir->t_i1,
                       [&](unsigned i) { return cmpxchg(ir, addr, expected, value, 8u << i); });
    });
}

// Load-exclusive of a pair. Size code 2 means two 32-bit words, read with one 64-bit load and
// split, low word first; otherwise two 64-bit values are read. The two results go out through the
// pointer parameters, as the helper itself returns nothing.
void build_ldxp(KivIr *ir, B &o)
{
    LLVMValueRef addr = P(ir, 2), size = P(ir, 3), first_p = P(ir, 4), second_p = P(ir, 5);
    LLVMBasicBlockRef word = ir_block(ir, "pair32"), dword = ir_block(ir, "pair64"),
                      done = ir_block(ir, "done");
    LLVMBuildCondBr(ir->b, o.cmp(LLVMIntEQ, size, ir_i32(ir, 2)), word, dword);

    LLVMPositionBuilderAtEnd(ir->b, word);
    LLVMValueRef whole = ir_ldacq(ir, addr, 64);
    LLVMValueRef w_first = o.and_(whole, ir_i64(ir, 0xFFFFFFFFu));
    LLVMValueRef w_second = o.lshr(whole, ir_i64(ir, 32));
    LLVMBuildBr(ir->b, done);

    LLVMPositionBuilderAtEnd(ir->b, dword);
    LLVMValueRef d_first = ir_ldacq(ir, addr, 64);
    LLVMValueRef d_second = ir_ldacq(ir, o.add(addr, ir_i64(ir, 8)), 64);
    LLVMBuildBr(ir->b, done);

    LLVMPositionBuilderAtEnd(ir->b, done);
    LLVMBasicBlockRef from[2] = {word, dword};
    // These four phis stand together ahead of the stores below, since LLVM requires phis to come
    // first in a block.
    LLVMValueRef first = LLVMBuildPhi(ir->b, ir->t_i64, "");
    LLVMValueRef fv[2] = {w_first, d_first};
    LLVMAddIncoming(first, fv, from, 2);
    LLVMValueRef second = LLVMBuildPhi(ir->b, ir->t_i64, "");
    LLVMValueRef sv[2] = {w_second, d_second};
    LLVMAddIncoming(second, sv, from, 2);
    LLVMValueRef val = LLVMBuildPhi(ir->b, ir->t_i64, "");
    LLVMValueRef vv[2] = {whole, d_first};
    LLVMAddIncoming(val, vv, from, 2);
    LLVMValueRef val2 = LLVMBuildPhi(ir->b, ir->t_i64, "");
    // A pair of words is recorded whole in the first value, so the second has nothing to hold and
    // is set to 0; build_stxp does not read it in that case.
    LLVMValueRef v2v[2] = {ir_i64(ir, 0), d_second};
    LLVMAddIncoming(val2, v2v, from, 2);

    ir_cpu_store(ir, val, ir_off_excl_val);
    ir_cpu_store(ir, val2, ir_off_excl_val2);
    ir_cpu_store(ir, addr, ir_off_excl_addr);
    // Bit 4 marks the reservation as a pair: code 2 is stored as 18 and code 3 as 19. A single
    // store-exclusive to the same address therefore does not match it, and a pair store does not
    // match a single load.
    ir_cpu_store(ir, o.or_(size, ir_i32(ir, 16)), ir_off_excl_size);
    ir_cpu_store(ir, ir_i32(ir, 1), ir_off_excl_on);
    ir_store(ir, first, first_p);
    ir_store(ir, second, second_p);
    LLVMBuildRetVoid(o.b);
}

void build_stxp(KivIr *ir, B &o)
{
    LLVMValueRef addr = P(ir, 2), size = P(ir, 3), first = P(ir, 4), second = P(ir, 5);
    LLVMValueRef match = monitor_match(ir, o, addr, o.or_(size, ir_i32(ir, 16)));
    store_exclusive(ir, o, match, [&] {
        LLVMBasicBlockRef word = ir_block(ir, "pair32"), dword = ir_block(ir, "pair64"),
                          done = ir_block(ir, "done");
        LLVMBuildCondBr(ir->b, o.cmp(LLVMIntEQ, size, ir_i32(ir, 2)), word, dword);

        LLVMPositionBuilderAtEnd(ir->b, word);
        // The first register is cut to 32 bits so that its upper half cannot leak into the second
        // word; the shift drops the upper half of the second by itself. The order mirrors the
        // split in build_ldxp.
        LLVMValueRef joined =
            o.or_(o.and_(first, ir_i64(ir, 0xFFFFFFFFu)), o.shl(second, ir_i64(ir, 32)));
        LLVMValueRef expected = ir_cpu_load(ir, ir->t_i64, ir_off_excl_val);
        LLVMValueRef ok32 = cmpxchg(ir, addr, expected, joined, 64);
        LLVMBasicBlockRef word_end = LLVMGetInsertBlock(ir->b);
        LLVMBuildBr(ir->b, done);

        LLVMPositionBuilderAtEnd(ir->b, dword);
        LLVMTypeRef params[5] = {ir->t_ptr, ir->t_i64, ir->t_i64, ir->t_i64, ir->t_i64};
        // The 128-bit exchange is an external function: it takes the host address, the two
        // recorded values and the two new ones, and a non-zero return counts as success.
        LLVMValueRef cas = ir_extern(ir, "kiv_cas128", ir->t_i32, params, 5);
        LLVMValueRef args[5] = {ir_mp(ir, addr), ir_cpu_load(ir, ir->t_i64, ir_off_excl_val),
                                ir_cpu_load(ir, ir->t_i64, ir_off_excl_val2), first, second};
        LLVMValueRef ok64 = o.cmp(LLVMIntNE, ir_call(ir, cas, args, 5), ir_i32(ir, 0));
        LLVMBasicBlockRef dword_end = LLVMGetInsertBlock(ir->b);
        LLVMBuildBr(ir->b, done);

        LLVMPositionBuilderAtEnd(ir->b, done);
        LLVMValueRef phi = LLVMBuildPhi(ir->b, ir->t_i1, "");
        LLVMValueRef vals[2] = {ok32, ok64};
        LLVMBasicBlockRef from[2] = {word_end, dword_end};
        LLVMAddIncoming(phi, vals, from, 2);
        return phi;
    });
}

// Declares the variable once per module and finds it by name afterwards. It is a pointer variable,
// so its users load the entry point from it at run time.
LLVMValueRef interp_entry(KivIr *ir)
{
    LLVMValueRef g = LLVMGetNamedGlobal(ir->mod, "kiv_interp_entry");
    if (!g) {
        g = LLVMAddGlobal(ir->mod, ir->t_ptr, "kiv_interp_entry");
        LLVMSetLinkage(g, LLVMExternalLinkage);
        LLVMSetVisibility(g, LLVMHiddenVisibility);
    }
    return g;
}

// Finds the host code for a guest pc. The table has one pointer for each 4-byte instruction
// between code_lo and code_hi; a pc outside that range, a misaligned one or an empty slot gives
// the interpreter's entry instead, so a caller needs no separate miss path.
void build_lookup(KivIr *ir, B &o)
{
    LLVMValueRef pc = P(ir, 1);
    LLVMValueRef lo = ir_cpu_load(ir, ir->t_i64, ir_off_code_lo);
    LLVMValueRef hi = ir_cpu_load(ir, ir->t_i64, ir_off_code_hi);
    LLVMValueRef off = o.sub(pc, lo);
    // One unsigned comparison checks both ends: a pc below lo wraps to a huge offset and fails as
    // well. This must be decided before the table is indexed, hence the separate look block.
    LLVMValueRef inside = o.cmp(LLVMIntULT, off, o.sub(hi, lo));
    LLVMValueRef aligned = o.cmp(LLVMIntEQ, o.and_(pc, ir_i64(ir, 3)), ir_i64(ir, 0));
    LLVMBasicBlockRef look = ir_block(ir, "look"), found = ir_block(ir, "found"),
                      interp = ir_block(ir, "interp");
    LLVMBuildCondBr(ir->b, o.and_(inside, aligned), look, interp);

    LLVMPositionBuilderAtEnd(ir->b, look);
    LLVMValueRef disp = ir_cpu_load(ir, ir->t_ptr, ir_off_disp);
    // With lo = 0x1000, pc = 0x1008 gives offset 8 and slot 2.
    LLVMValueRef idx = o.lshr(off, ir_i64(ir, 2));
    LLVMValueRef slot = LLVMBuildInBoundsGEP2(ir->b, ir->t_ptr, disp, &idx, 1, "");
    LLVMValueRef f = ir_load(ir, ir->t_ptr, slot);
    LLVMBuildCondBr(ir->b, LLVMBuildIsNotNull(ir->b, f, ""), found, interp);

    LLVMPositionBuilderAtEnd(ir->b, found);
    o.ret(f);

    LLVMPositionBuilderAtEnd(ir->b, interp);
    o.ret(ir_load(ir, ir->t_ptr, interp_entry(ir)));
}

// Clears the 64-byte block that contains the address, which need not be aligned: 0x1039 is rounded
// down to 0x1000, and four 16-byte stores cover 0x1000 to 0x103F.
void build_dc_zva(KivIr *ir, B &o)
{
    LLVMValueRef a = o.and_(P(ir, 1), ir_i64(ir, ~63ull));
    LLVMValueRef zero = LLVMConstNull(LLVMVectorType(ir->t_i8, 16));
    for (unsigned i = 0; i < 4; i++)
        ir_wr_bytes(ir, o.add(a, ir_i64(ir, 16 * i)), zero);
    LLVMBuildRetVoid(o.b);
}

// VFPExpandImm: sign bit 7; exponent NOT(b6), b6 repeated, bits 5-4; fraction bits 3-0.
void build_vfp_imm(KivIr *ir, B &o, unsigned w)
{
    LLVMTypeRef t = w == 64 ? ir->t_i64 : ir->t_i32;
    unsigned ebits = w == 64 ? 11 : 8, fbits = w == 64 ? 52 : 23;
    LLVMValueRef imm = ir_cast(ir, P(ir, 0), t, 0);
    LLVMValueRef one = K(t, 1);
    LLVMValueRef sign = o.and_(o.lshr(imm, K(t, 7)), one);
    LLVMValueRef b6 = o.and_(o.lshr(imm, K(t, 6)), one);
    // The copies of b6 fill the exponent between its top bit and its two lowest: five copies for
    // single precision, eight for double. For imm = 0x70 and w = 32 this is 0x7C; with the top bit
    // 0 and the low bits 3 the exponent is 0x7F, and the result 0x3F800000 is 1.0.
    LLVMValueRef rep =
        o.sel(o.cmp(LLVMIntNE, b6, K(t, 0)), K(t, ((1ull << (ebits - 3)) - 1) << 2), K(t, 0));
    LLVMValueRef exp = o.or_(o.shl(o.xor_(b6, one), K(t, ebits - 1)), rep);
    exp = o.or_(exp, o.and_(o.lshr(imm, K(t, 4)), K(t, 3)));
    LLVMValueRef frac = o.shl(o.and_(imm, K(t, 15)), K(t, fbits - 4));
    o.ret(o.or_(o.or_(o.shl(sign, K(t, w - 1)), o.shl(exp, K(t, fbits))), frac));
}

// Emits the body at the builder's position, which ir_helper has set to the new entry block. A new
// helper needs a case here as well as a row in k_shapes; without the case its entry block would
// stay empty, and a block without a terminator is invalid IR.
void build_body(KivIr *ir, unsigned id)
{
    B o = {ir, ir->b};
    switch (id) {
    case KIV_IR_ADDS64: build_adds(ir, o, 64); break;
    case KIV_IR_ADDS32: build_adds(ir, o, 32); break;
    case KIV_IR_SUBS64: build_subs(ir, o, 64); break;
    case KIV_IR_SUBS32: build_subs(ir, o, 32); break;
    case KIV_IR_LOGIC64: build_logic(ir, o, 64); break;
    case KIV_IR_LOGIC32: build_logic(ir, o, 32); break;
    case KIV_IR_COND_OK: build_cond_ok(ir, o); break;
    case KIV_IR_SET_NZCV: build_set_nzcv(ir, o); break;
    case KIV_IR_ROR64: o.ret(rotate(ir, o, P(ir, 0), P(ir, 1), 64)); break;
    case KIV_IR_ROR32: o.ret(rotate(ir, o, P(ir, 0), P(ir, 1), 32)); break;
    case KIV_IR_SHF64: build_shf(ir, o, 64); break;
    case KIV_IR_SHF32: build_shf(ir, o, 32); break;
    case KIV_IR_EXT64: build_ext64(ir, o); break;
    case KIV_IR_CLZ64:
    case KIV_IR_CLZ32: build_clz(ir, o); break;
    case KIV_IR_CLS64: build_cls(ir, o, 64); break;
    case KIV_IR_CLS32: build_cls(ir, o, 32); break;
    case KIV_IR_RBIT64: build_rbit64(ir, o); break;
    case KIV_IR_RBIT32: build_rbit32(ir, o); break;
    case KIV_IR_REV16_64: build_rev16_64(ir, o); break;
    case KIV_IR_REV32_64: build_rev32_64(ir, o); break;
    case KIV_IR_BSWAP32:
    case KIV_IR_BSWAP64: build_bswap(ir, o); break;
    case KIV_IR_UDIV64:
    case KIV_IR_UDIV32: build_udiv(ir, o); break;
    case KIV_IR_SDIV64:
    case KIV_IR_SDIV32: build_sdiv(ir, o); break;
    case KIV_IR_UMULH64: build_umulh(ir, o); break;
    case KIV_IR_SMULH64: build_smulh(ir, o); break;
    case KIV_IR_BMASK: build_bmask(ir, o); break;
    case KIV_IR_UBFM: build_ubfm(ir, o); break;
    case KIV_IR_SBFM: build_sbfm(ir, o); break;
    case KIV_IR_BFM: build_bfm(ir, o); break;
    case KIV_IR_LDX: build_ldx(ir, o); break;
    case KIV_IR_STX: build_stx(ir, o); break;
    case KIV_IR_LDXP: build_ldxp(ir, o); break;
    case KIV_IR_STXP: build_stxp(ir, o); break;
    case KIV_IR_LOOKUP: build_lookup(ir, o); break;
    case KIV_IR_DC_ZVA: build_dc_zva(ir, o); break;
    case KIV_IR_VFP_IMM32: build_vfp_imm(ir, o, 32); break;
    case KIV_IR_VFP_IMM64: build_vfp_imm(ir, o, 64); break;
    }
}

// Adds a function attribute that carries no value, looked up by its LLVM name.
void add_attr(KivIr *ir, LLVMValueRef f, const char *name)
{
    unsigned kind = LLVMGetEnumAttributeKindForName(name, strlen(name));
    LLVMAddAttributeAtIndex(f, LLVMAttributeFunctionIndex,
                            LLVMCreateEnumAttribute(ir->ctx, kind, 0));
}

} // namespace

// Returns the helper for this id, building it on the first request for this KivIr and answering
// from ir->helpers after that. An id outside the table gives null.
LLVMValueRef ir_helper(KivIr *ir, unsigned id)
{
    if (id >= KIV_IR_HELPER_COUNT)
        return nullptr;
    if (ir->helpers[id])
        return ir->helpers[id];
    const HelperShape &s = k_shapes[id];
    LLVMTypeRef params[6];
    unsigned n = 0;
    while (n < 6 && s.params[n])
        params[n] = shape_type(ir, s.params[n]), n++;
    LLVMValueRef f =
        LLVMAddFunction(ir->mod, s.name, LLVMFunctionType(shape_type(ir, s.ret), params, n, 0));
    LLVMSetLinkage(f, LLVMInternalLinkage);
    add_attr(ir, f, "alwaysinline");
    add_attr(ir, f, "nounwind");
    ir->helpers[id] = f; // before the body: a helper never calls itself, others may ask

    // From here until the restore below, fn, c and M describe the helper, so the ir_ primitives
    // used in a body act on its parameters and not on the caller's function.
    Saved saved = {LLVMGetInsertBlock(ir->b), ir->fn, ir->c, ir->M};
    ir->fn = f;
    ir->c = s.cpu_at_0 ? LLVMGetParam(f, 0) : nullptr;
    ir->M = s.mem_at >= 0 ? LLVMGetParam(f, (unsigned)s.mem_at) : nullptr;
    LLVMPositionBuilderAtEnd(ir->b, ir_block(ir, "entry"));
    build_body(ir, id);
    ir->fn = saved.fn;
    ir->c = saved.c;
    ir->M = saved.M;
    // The builder returns to the end of the saved block, not to a position within it, so a helper
    // should be requested only while code is being appended to a block. With no block set before,
    // the position is cleared, so that later code cannot end up in the helper.
    if (saved.block)
        LLVMPositionBuilderAtEnd(ir->b, saved.block);
    else
        LLVMClearInsertionPosition(ir->b);
    return f;
}

// The arguments must follow the helper's row in k_shapes in order, including the CPU record and
// memory base where it has them; nothing is added or checked here.
LLVMValueRef ir_call_helper(KivIr *ir, unsigned id, LLVMValueRef *args, unsigned count)
{
    return ir_call(ir, ir_helper(ir, id), args, count);
}
