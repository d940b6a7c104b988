// See fp_fast.h. Every builder works on a Shape (the element's integer and float types,
// scalar or vector) so that the scalar lowering and the vector lowerings share one
// predicate per operation; vector predicates are reduced with AND (ok) and OR (inexact).
#include "common/cpu/recompiler/llvm/fp_fast.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"

namespace {

struct Shape {
    LLVMTypeRef it, ft; // the element types, or vectors of lanes of them
    LLVMTypeRef eit, eft;
    unsigned lanes, width, mantissa, precision;
    uint64_t emax;
};

Shape shape_of(KivIr *ir, unsigned width, unsigned lanes)
{
    Shape s;
    bool dbl = width == 64;
    s.width = dbl ? 64 : 32;
    s.lanes = lanes ? lanes : 1;
    s.eit = dbl ? ir->t_i64 : ir->t_i32;
    s.eft = dbl ? LLVMDoubleTypeInContext(ir->ctx) : LLVMFloatTypeInContext(ir->ctx);
    s.it = s.lanes > 1 ? LLVMVectorType(s.eit, s.lanes) : s.eit;
    s.ft = s.lanes > 1 ? LLVMVectorType(s.eft, s.lanes) : s.eft;
    s.mantissa = dbl ? 52 : 23;
    s.precision = dbl ? 53 : 24;
    s.emax = dbl ? 2047 : 255;
    return s;
}

LLVMValueRef splat(const Shape &s, LLVMValueRef e)
{
    if (s.lanes == 1)
        return e;
    LLVMValueRef v[16];
    for (unsigned i = 0; i < s.lanes; i++)
        v[i] = e;
    return LLVMConstVector(v, s.lanes);
}

// Integer constant of the shape (or of another element type of the same lane count).
LLVMValueRef ci(const Shape &s, uint64_t v, LLVMTypeRef elem = nullptr)
{
    return splat(s, LLVMConstInt(elem ? elem : s.eit, v, 0));
}
LLVMValueRef cf(const Shape &s, double v)
{
    return splat(s, LLVMConstReal(s.eft, v));
}
LLVMTypeRef lanes_of(const Shape &s, LLVMTypeRef elem)
{
    return s.lanes > 1 ? LLVMVectorType(elem, s.lanes) : elem;
}

LLVMValueRef any(KivIr *ir, LLVMValueRef v)
{
    if (LLVMGetTypeKind(LLVMTypeOf(v)) != LLVMVectorTypeKind)
        return v;
    return ir_intrinsic(ir, "llvm.vector.reduce.or", LLVMTypeOf(v), &v, 1);
}
LLVMValueRef all(KivIr *ir, LLVMValueRef v)
{
    if (LLVMGetTypeKind(LLVMTypeOf(v)) != LLVMVectorTypeKind)
        return v;
    return ir_intrinsic(ir, "llvm.vector.reduce.and", LLVMTypeOf(v), &v, 1);
}

LLVMValueRef band(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildAnd(ir->b, a, b, "");
}
LLVMValueRef bor(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildOr(ir->b, a, b, "");
}
LLVMValueRef bnot(KivIr *ir, LLVMValueRef a)
{
    return LLVMBuildNot(ir->b, a, "");
}

LLVMValueRef as_float(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    return LLVMBuildBitCast(ir->b, bits, s.ft, "");
}
LLVMValueRef as_bits(KivIr *ir, const Shape &s, LLVMValueRef f)
{
    return LLVMBuildBitCast(ir->b, f, s.it, "");
}

// Lane predicates on bit patterns. They work on the magnitude shifted left by one (the
// sign dropped), where the exponent is the top field: a range of exponents is then one
// subtraction and one unsigned compare.
LLVMValueRef mag2(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    return LLVMBuildShl(ir->b, bits, ci(s, 1), "");
}
LLVMValueRef is_zero(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    return LLVMBuildICmp(ir->b, LLVMIntEQ, mag2(ir, s, bits), ci(s, 0), "");
}
// Zero, and zero or normal and finite, in forms of their own for the out-of-line tests:
// sharing no value with a quick test keeps each quick condition a branch of its own.
LLVMValueRef is_zero_apart(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    uint64_t mag = (s.emax << s.mantissa) | ((1ull << s.mantissa) - 1);
    return LLVMBuildICmp(ir->b, LLVMIntEQ, band(ir, bits, ci(s, mag)), ci(s, 0), "");
}
LLVMValueRef in_range_apart(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    LLVMValueRef e = band(ir, LLVMBuildLShr(ir->b, bits, ci(s, s.mantissa), ""), ci(s, s.emax));
    LLVMValueRef normal = LLVMBuildICmp(ir->b, LLVMIntULT, LLVMBuildSub(ir->b, e, ci(s, 1), ""),
                                        ci(s, s.emax - 1), "");
    return bor(ir, is_zero_apart(ir, s, bits), normal);
}
LLVMValueRef exponent(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    return band(ir, LLVMBuildLShr(ir->b, bits, ci(s, s.mantissa), ""), ci(s, s.emax));
}
// exponent(bits) in [lo, hi], lo at least 1 and hi at most emax.
LLVMValueRef exp_in(KivIr *ir, const Shape &s, LLVMValueRef bits, uint64_t lo, uint64_t hi)
{
    unsigned top = s.mantissa + 1;
    LLVMValueRef d = LLVMBuildSub(ir->b, mag2(ir, s, bits), ci(s, lo << top), "");
    // hi - lo + 1 exponents; all-ones only for the whole range, which nothing asks for.
    return LLVMBuildICmp(ir->b, LLVMIntULT, d, ci(s, (hi - lo + 1) << top), "");
}
LLVMValueRef is_subnormal(KivIr *ir, const Shape &s, LLVMValueRef bits)
{
    LLVMValueRef d = LLVMBuildSub(ir->b, mag2(ir, s, bits), ci(s, 1), "");
    return LLVMBuildICmp(ir->b, LLVMIntULT, d, ci(s, (1ull << (s.mantissa + 1)) - 1), "");
}
// A lane test (bits x 2 - c) unsigned-below k, on the magnitude shifted left by one: a range
// of exponents, or "not subnormal" (zero passes, and so do infinities and NaNs).
struct Range {
    LLVMValueRef bits;
    uint64_t c, k;
};
Range exp_range(const Shape &s, LLVMValueRef bits, uint64_t lo, uint64_t hi)
{
    unsigned top = s.mantissa + 1;
    return {bits, lo << top, (hi - lo + 1) << top};
}
Range not_subnormal(const Shape &s, LLVMValueRef bits)
{
    // A zero wraps to 2^width - 2^top, just inside the bound; subnormals wrap above it.
    uint64_t c = 1ull << (s.mantissa + 1), wrap = s.width == 64 ? 0 : 1ull << 32;
    return {bits, c, wrap - c + 1};
}

// Whether the scalar tests of several values are cheaper as one vector compare: the
// operands and the result are in float registers already, so one compare and one branch
// replace a move to a general register, a compare and a branch per value.
bool vector_tests(KivIr *ir, const Shape &s)
{
    if (ir->features->x86)
        return s.width == 32 || ir->features->avx2;
    return !strncmp(LLVMGetTarget(ir->mod), "aarch64", 7);
}

// The lanes of bits that pass the test r, one i1 each.
LLVMValueRef range_in(KivIr *ir, const Shape &s, LLVMValueRef bits, uint64_t c, uint64_t k)
{
    if (s.lanes > 1 && ir->features->x86) {
        // x86 vectors compare signed only: an unsigned compare would cost a min and an
        // equality test. Unsigned-below as a signed compare: adding the sign bit maps one
        // order onto the other, and folds into the offset.
        uint64_t sign = 1ull << (s.width - 1);
        LLVMValueRef y = LLVMBuildAdd(ir->b, mag2(ir, s, bits), ci(s, sign - c), "");
        return LLVMBuildICmp(ir->b, LLVMIntSLT, y, ci(s, k ^ sign), "");
    }
    LLVMValueRef d = LLVMBuildSub(ir->b, mag2(ir, s, bits), ci(s, c), "");
    return LLVMBuildICmp(ir->b, LLVMIntULT, d, ci(s, k), "");
}

// Every test of t (2 to 4 tests, or any number for a vector shape) holds in every lane.
LLVMValueRef test_ranges(KivIr *ir, const Shape &s, const std::vector<Range> &t)
{
    unsigned n = (unsigned)t.size();
    if (!n)
        return LLVMConstInt(ir->t_i1, 1, 0);
    if (s.lanes > 1 || n < 2 || n > 4 || !vector_tests(ir, s)) {
        LLVMValueRef ok = nullptr;
        for (unsigned i = 0; i < n; i++) {
            LLVMValueRef in = range_in(ir, s, t[i].bits, t[i].c, t[i].k);
            ok = ok ? band(ir, ok, in) : in;
        }
        return all(ir, ok);
    }
    // The same signed compare, on the values gathered into one vector.
    uint64_t sign = 1ull << (s.width - 1);
    unsigned lanes = s.width == 64 && n == 2 ? 2 : 4;
    // Gathered as floats, where the values are, and compared as integers.
    LLVMValueRef x = LLVMGetPoison(LLVMVectorType(s.eft, lanes)), c[4], k[4];
    for (unsigned i = 0; i < lanes; i++) {
        const Range &r = t[i < n ? i : n - 1];
        x = LLVMBuildInsertElement(ir->b, x, as_float(ir, s, r.bits), ir_i32(ir, i), "");
        c[i] = LLVMConstInt(s.eit, sign - r.c, 0);
        k[i] = LLVMConstInt(s.eit, r.k ^ sign, 0);
    }
    x = LLVMBuildBitCast(ir->b, x, LLVMVectorType(s.eit, lanes), "");
    LLVMValueRef y =
        LLVMBuildAdd(ir->b, LLVMBuildAdd(ir->b, x, x, ""), LLVMConstVector(c, lanes), "");
    return all(ir, LLVMBuildICmp(ir->b, LLVMIntSLT, y, LLVMConstVector(k, lanes), ""));
}

// Every test holds (in every lane of a vector shape). Inside a run a scalar's tests go to
// the run instead, and the answer is true.
LLVMValueRef all_in(KivIr *ir, const Shape &s, const std::vector<Range> &tests)
{
    if (ir->fp_run) {
        std::vector<KivFpRun::Pending> &p = ir->fp_run->ranges;
        for (const Range &r : tests) {
            bool dup = false;
            for (const KivFpRun::Pending &q : p)
                dup |= q.bits == r.bits && q.c == r.c && q.k == r.k;
            if (!dup)
                p.push_back({s.width, s.lanes, r.bits, r.c, r.k});
        }
        return LLVMConstInt(ir->t_i1, 1, 0);
    }
    std::vector<Range> t;
    for (const Range &r : tests) {
        bool dup = false;
        for (const Range &q : t)
            dup |= q.bits == r.bits && q.c == r.c && q.k == r.k;
        if (!dup)
            t.push_back(r);
    }
    return test_ranges(ir, s, t);
}

// The float is not zero in some lane (NaN counts as non-zero).
LLVMValueRef non_zero(KivIr *ir, const Shape &s, LLVMValueRef f)
{
    return any(ir, LLVMBuildFCmp(ir->b, LLVMRealUNE, f, cf(s, 0.0), ""));
}

LLVMValueRef cpu_word(KivIr *ir, unsigned off)
{
    return ir_cpu_load(ir, ir->t_i32, off);
}

// IXC as a call of ir_ixc_marker, which ir_ixc_tests turns into the test once the loops
// have their shape: in a loop where fpsr only gains flags, it then tests fpsr as the loop
// was entered with, so that the test no longer waits on the value carried round.
LLVMValueRef ixc_test(KivIr *ir, LLVMValueRef fpsr)
{
    LLVMValueRef f = LLVMGetNamedFunction(ir->mod, ir_ixc_marker);
    if (!f) {
        LLVMTypeRef param = ir->t_i32;
        f = LLVMAddFunction(ir->mod, ir_ixc_marker, LLVMFunctionType(ir->t_i1, &param, 1, 0));
        for (const char *a : {"nounwind", "willreturn", "nosync", "speculatable"}) {
            unsigned kind = LLVMGetEnumAttributeKindForName(a, strlen(a));
            LLVMAddAttributeAtIndex(f, LLVMAttributeFunctionIndex,
                                    LLVMCreateEnumAttribute(ir->ctx, kind, 0));
        }
        unsigned memory = LLVMGetEnumAttributeKindForName("memory", 6);
        LLVMAddAttributeAtIndex(f, LLVMAttributeFunctionIndex,
                                LLVMCreateEnumAttribute(ir->ctx, memory, 0)); // none
    }
    return ir_call(ir, f, &fpsr, 1);
}

// IXC for an out-of-line test, from a frozen copy of fpsr: a test that shares the fast
// side's mask would keep the mask in a register instead of one test of the word.
LLVMValueRef ixc_apart(KivIr *ir)
{
    return ixc_test(ir, LLVMBuildFreeze(ir->b, cpu_word(ir, ir_off_fpsr), ""));
}

LLVMValueRef fma_of(KivIr *ir, const Shape &s, LLVMValueRef a, LLVMValueRef b, LLVMValueRef c)
{
    LLVMValueRef args[3] = {a, b, c};
    return ir_intrinsic(ir, "llvm.fma", s.ft, args, 3);
}

// ok = quick, or, when quick fails, what full() builds in a block of its own: quick must
// imply the full predicate, so the answer is the full predicate, and the common case pays
// only for the quick test.
// Inside a run the answer is quick alone: when it fails, the run is lowered again the
// ordinary way.
template <class Full>
LLVMValueRef quick_or(KivIr *ir, LLVMValueRef quick, Full full)
{
    if (ir->fp_run)
        return quick;
    LLVMBasicBlockRef here = LLVMGetInsertBlock(ir->b);
    LLVMBasicBlockRef more = ir_block(ir, "fp_full"), done = ir_block(ir, "fp_ok");
    ir_unlikely(ir, LLVMBuildCondBr(ir->b, bnot(ir, quick), more, done));
    LLVMPositionBuilderAtEnd(ir->b, more);
    LLVMValueRef f = full();
    LLVMBasicBlockRef more_end = LLVMGetInsertBlock(ir->b);
    LLVMBuildBr(ir->b, done);
    LLVMPositionBuilderAtEnd(ir->b, done);
    LLVMValueRef phi = LLVMBuildPhi(ir->b, ir->t_i1, "");
    LLVMValueRef vals[2] = {LLVMConstInt(ir->t_i1, 1, 0), f};
    LLVMBasicBlockRef from[2] = {here, more_end};
    LLVMAddIncoming(phi, vals, from, 2);
    return phi;
}

// The quick test in two tiers. With FZ clear a subnormal operand gives natively just what
// the library gives, and an infinite or NaN one gives a result that the result's range
// test refuses; so the operands' tests, which refuse only subnormals, matter only under
// FZ. The first tier tests RMode and FZ together and the result alone; the second, out of
// line, round to nearest alone and the operands too, for a guest running with FZ set.
// cond (or null) belongs to both. Inside a run, which requires FZ clear, only the first.
template <class Full>
LLVMValueRef quick_tiers(KivIr *ir, const Shape &s, LLVMValueRef cond,
                         const std::vector<Range> &operands, Range result, Full full)
{
    LLVMValueRef first = band(ir, ir_fp_nearest_unflushed(ir), all_in(ir, s, {result}));
    if (cond)
        first = band(ir, first, cond);
    return quick_or(ir, first, [&] {
        LLVMValueRef second = ir_fp_nearest(ir);
        if (cond)
            second = band(ir, second, cond);
        std::vector<Range> t = operands;
        t.push_back(result);
        return quick_or(ir, band(ir, second, all_in(ir, s, t)), full);
    });
}

// No lane of fail set, and no lane of a (or of b, when there is one) subnormal where FZ
// would flush it. FZ is tested first, with fail, so that the lane tests run out of line
// and only under FZ. Inside a run, where FZ is clear, a vector hands fail to the run.
LLVMValueRef and_no_flush(KivIr *ir, const Shape &s, LLVMValueRef fail, LLVMValueRef a,
                          LLVMValueRef b)
{
    if (ir->fp_run && s.lanes > 1) {
        ir->fp_run->fails.push_back(fail);
        return LLVMConstInt(ir->t_i1, 1, 0);
    }
    LLVMValueRef base = bnot(ir, any(ir, fail));
    return quick_or(ir, band(ir, bnot(ir, ir_fp_flush(ir)), base), [&] {
        LLVMValueRef sub = any(ir, is_subnormal(ir, s, a));
        if (b)
            sub = bor(ir, sub, any(ir, is_subnormal(ir, s, b)));
        return band(ir, base, bnot(ir, sub));
    });
}

LLVMValueRef no_nan_no_flush(KivIr *ir, const Shape &s, LLVMValueRef a, LLVMValueRef b)
{
    LLVMValueRef uno =
        LLVMBuildFCmp(ir->b, LLVMRealUNO, as_float(ir, s, a), as_float(ir, s, b), "");
    return and_no_flush(ir, s, uno, a, b);
}

LLVMValueRef call_lib(KivIr *ir, const char *name, LLVMTypeRef ret,
                      std::initializer_list<LLVMValueRef> args)
{
    LLVMTypeRef params[8];
    LLVMValueRef vals[8];
    unsigned n = 0;
    for (LLVMValueRef v : args) {
        params[n] = LLVMTypeOf(v);
        vals[n++] = v;
    }
    return ir_call(ir, ir_extern(ir, name, ret, params, n), vals, n);
}

// Arithmetic without side effects, which may move to a block that runs less often.
bool movable(LLVMValueRef v)
{
    if (!LLVMIsAInstruction(v))
        return false;
    switch (LLVMGetInstructionOpcode(v)) {
    case LLVMFAdd:
    case LLVMFSub:
    case LLVMFMul:
    case LLVMFDiv:
    case LLVMFNeg:
    case LLVMFCmp:
    case LLVMICmp:
    case LLVMAnd:
    case LLVMOr:
    case LLVMXor:
    case LLVMBitCast:
    case LLVMExtractElement:
    case LLVMSelect: return true;
    case LLVMCall: {
        // Only the intrinsics this file emits (llvm.fma, llvm.vector.reduce.*).
        LLVMValueRef callee = LLVMGetCalledValue(v);
        size_t n = 0;
        const char *name = callee ? LLVMGetValueName2(callee, &n) : "";
        return !strncmp(name, "llvm.fma.", 9) || !strncmp(name, "llvm.vector.reduce.", 19);
    }
    default: return false;
    }
}

void gather(LLVMValueRef v, std::vector<LLVMValueRef> *set)
{
    if (!movable(v) || std::find(set->begin(), set->end(), v) != set->end())
        return;
    set->push_back(v);
    for (int i = 0, n = LLVMGetNumOperands(v); i < n; i++)
        gather(LLVMGetOperand(v, (unsigned)i), set);
}

void place(KivIr *ir, LLVMValueRef v, std::vector<LLVMValueRef> &set,
           std::vector<LLVMValueRef> *done)
{
    if (std::find(set.begin(), set.end(), v) == set.end() ||
        std::find(done->begin(), done->end(), v) != done->end())
        return;
    for (int i = 0, n = LLVMGetNumOperands(v); i < n; i++)
        place(ir, LLVMGetOperand(v, (unsigned)i), set, done);
    LLVMInstructionRemoveFromParent(v);
    LLVMInsertIntoBuilder(ir->b, v);
    done->push_back(v);
}

// Moves the computation of v (what of it serves nothing else) to the builder's position.
void sink_into_here(KivIr *ir, LLVMValueRef v)
{
    std::vector<LLVMValueRef> set;
    gather(v, &set);
    // Keep only instructions whose every user moves too (v's own user is the branch to come).
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = 0; k < set.size(); k++) {
            if (set[k] == v)
                continue;
            for (LLVMUseRef u = LLVMGetFirstUse(set[k]); u; u = LLVMGetNextUse(u)) {
                LLVMValueRef user = LLVMGetUser(u);
                if (std::find(set.begin(), set.end(), user) == set.end()) {
                    set.erase(set.begin() + (long)k);
                    changed = true;
                    break;
                }
            }
            if (changed)
                break;
        }
    }
    if (std::find(set.begin(), set.end(), v) == set.end())
        return;
    for (LLVMUseRef u = LLVMGetFirstUse(v); u; u = LLVMGetNextUse(u))
        if (std::find(set.begin(), set.end(), LLVMGetUser(u)) == set.end())
            return; // v serves something else: leave it where it is
    std::vector<LLVMValueRef> done;
    place(ir, v, set, &done);
}

} // namespace

LLVMBasicBlockRef ir_fp_branch(KivIr *ir, LLVMValueRef ok, LLVMBasicBlockRef *slow)
{
    LLVMBasicBlockRef fast = ir_block(ir, "fp_fast"), join = ir_block(ir, "fp_join");
    *slow = ir_block(ir, "fp_slow");
    LLVMValueRef br = LLVMBuildCondBr(ir->b, ok, fast, *slow);
    LLVMMetadataRef ops[3] = {
        LLVMMDStringInContext2(ir->ctx, "branch_weights", 14),
        LLVMValueAsMetadata(ir_i32(ir, 2000)),
        LLVMValueAsMetadata(ir_i32(ir, 1)),
    };
    unsigned kind = LLVMGetMDKindIDInContext(ir->ctx, "prof", 4);
    LLVMSetMetadata(br, kind, LLVMMetadataAsValue(ir->ctx, LLVMMDNodeInContext2(ir->ctx, ops, 3)));
    LLVMPositionBuilderAtEnd(ir->b, fast);
    return join;
}

void ir_fp_else(KivIr *ir, LLVMBasicBlockRef join, LLVMBasicBlockRef slow, LLVMValueRef inexact)
{
    bool never = LLVMIsAConstantInt(inexact) && !LLVMConstIntGetZExtValue(inexact);
    if (!never) {
        // fpsr is written only when IXC is still clear and this result rounded, so that in
        // the common state (IXC set long ago) no instruction stores to it and none waits
        // on the previous one's store; the residual behind inexact is needed only then.
        LLVMBasicBlockRef check = ir_block(ir, "fp_ixc_clear"), set = ir_block(ir, "fp_ixc");
        LLVMValueRef clear = bnot(ir, ir_fp_ixc_set(ir));
        ir_unlikely(ir, LLVMBuildCondBr(ir->b, clear, check, join));
        LLVMPositionBuilderAtEnd(ir->b, check);
        sink_into_here(ir, inexact);
        LLVMBuildCondBr(ir->b, inexact, set, join);
        LLVMPositionBuilderAtEnd(ir->b, set);
        ir_cpu_store(ir, bor(ir, cpu_word(ir, ir_off_fpsr), ir_i32(ir, 16)), ir_off_fpsr);
    }
    LLVMBuildBr(ir->b, join);
    LLVMPositionBuilderAtEnd(ir->b, slow);
}

void ir_fp_join(KivIr *ir, LLVMBasicBlockRef join)
{
    LLVMBuildBr(ir->b, join);
    LLVMPositionBuilderAtEnd(ir->b, join);
}

LLVMValueRef ir_fp_mode(KivIr *ir)
{
    return band(ir, LLVMBuildLShr(ir->b, cpu_word(ir, ir_off_fpcr), ir_i32(ir, 22), ""),
                ir_i32(ir, 3));
}
LLVMValueRef ir_fp_ixc_set(KivIr *ir)
{
    if (ir->fp_run)
        return LLVMConstInt(ir->t_i1, 1, 0);
    return ixc_test(ir, cpu_word(ir, ir_off_fpsr));
}
// Whether fpcr's bits under mask are all clear; inside a run they are (RMode and FZ).
static LLVMValueRef fpcr_clear(KivIr *ir, uint32_t mask)
{
    if (ir->fp_run)
        return LLVMConstInt(ir->t_i1, 1, 0);
    return LLVMBuildICmp(ir->b, LLVMIntEQ, band(ir, cpu_word(ir, ir_off_fpcr), ir_i32(ir, mask)),
                         ir_i32(ir, 0), "");
}
LLVMValueRef ir_fp_nearest(KivIr *ir)
{
    return fpcr_clear(ir, 0xC00000);
}
LLVMValueRef ir_fp_nearest_unflushed(KivIr *ir)
{
    return fpcr_clear(ir, 0x1C00000);
}
LLVMValueRef ir_fp_flush(KivIr *ir)
{
    return bnot(ir, fpcr_clear(ir, 0x1000000));
}

static bool triple_is_aarch64(KivIr *ir)
{
    return !strncmp(LLVMGetTarget(ir->mod), "aarch64", 7);
}
int ir_fp_has_fma(KivIr *ir)
{
    return ir->features->x86 ? ir->features->fma != 0 : triple_is_aarch64(ir);
}
int ir_fp_has_native_round(KivIr *ir)
{
    // Without SSE4.1 the rounding intrinsics become calls of libm, which no module has.
    return ir->features->x86 ? ir->features->sse42 != 0 : triple_is_aarch64(ir);
}

LLVMValueRef ir_fp_binary(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width, unsigned op)
{
    return call_lib(ir, "kiv_fp_binary", ir->t_i64,
                    {ir->c, ir_u64(ir, a), ir_u64(ir, b), ir_i32(ir, width), ir_i32(ir, op)});
}
LLVMValueRef ir_fp_fma_call(KivIr *ir, LLVMValueRef addend, LLVMValueRef a, LLVMValueRef b,
                            unsigned width)
{
    return call_lib(ir, "kiv_fp_fma", ir->t_i64,
                    {ir->c, ir_u64(ir, addend), ir_u64(ir, a), ir_u64(ir, b), ir_i32(ir, width)});
}
LLVMValueRef ir_fp_minmax(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width,
                          unsigned minimum, unsigned numeric)
{
    return call_lib(ir, "kiv_fp_minmax", ir->t_i64,
                    {ir->c, ir_u64(ir, a), ir_u64(ir, b), ir_i32(ir, width), ir_i32(ir, minimum),
                     ir_i32(ir, numeric)});
}
LLVMValueRef ir_fp_unary(KivIr *ir, LLVMValueRef x, unsigned width, unsigned op)
{
    return call_lib(ir, "kiv_fp_unary", ir->t_i64,
                    {ir->c, ir_u64(ir, x), ir_i32(ir, width), ir_i32(ir, op)});
}
LLVMValueRef ir_fp_compare(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width,
                           unsigned signalling)
{
    return call_lib(
        ir, "kiv_fp_compare", ir->t_i32,
        {ir->c, ir_u64(ir, a), ir_u64(ir, b), ir_i32(ir, width), ir_i32(ir, signalling)});
}
LLVMValueRef ir_fp_convert(KivIr *ir, LLVMValueRef x, unsigned from, unsigned to, LLVMValueRef mode)
{
    return call_lib(ir, "kiv_fp_convert", ir->t_i64,
                    {ir->c, ir_u64(ir, x), ir_i32(ir, from), ir_i32(ir, to), mode});
}
LLVMValueRef ir_fp_round(KivIr *ir, LLVMValueRef x, unsigned width, LLVMValueRef mode,
                         unsigned exact)
{
    return call_lib(ir, "kiv_fp_round", ir->t_i64,
                    {ir->c, ir_u64(ir, x), ir_i32(ir, width), mode, ir_i32(ir, exact)});
}
LLVMValueRef ir_fp_to_int(KivIr *ir, LLVMValueRef x, unsigned fwidth, unsigned iwidth,
                          unsigned is_unsigned, unsigned fbits, unsigned mode)
{
    return call_lib(ir, "kiv_fp_to_int", ir->t_i64,
                    {ir->c, ir_u64(ir, x), ir_i32(ir, fwidth), ir_i32(ir, iwidth),
                     ir_i32(ir, is_unsigned), ir_i32(ir, fbits), ir_i32(ir, mode)});
}
LLVMValueRef ir_fp_from_int(KivIr *ir, LLVMValueRef x, unsigned iwidth, unsigned fwidth,
                            unsigned is_unsigned, unsigned fbits)
{
    return call_lib(ir, "kiv_fp_from_int", ir->t_i64,
                    {ir->c, ir_u64(ir, x), ir_i32(ir, iwidth), ir_i32(ir, fwidth),
                     ir_i32(ir, is_unsigned), ir_i32(ir, fbits)});
}
LLVMValueRef ir_fp_narrow(KivIr *ir, LLVMValueRef x, unsigned from, int round_to_odd)
{
    return ir_fp_convert(ir, x, from, from / 2, round_to_odd ? ir_i32(ir, 5) : ir_fp_mode(ir));
}
LLVMValueRef ir_fp_compare_mask(KivIr *ir, unsigned cmp, LLVMValueRef a, LLVMValueRef b,
                                unsigned width)
{
    LLVMValueRef nzcv = ir_fp_compare(ir, a, b, width, cmp != 0);
    auto is = [&](uint64_t v) { return LLVMBuildICmp(ir->b, LLVMIntEQ, nzcv, ir_i32(ir, v), ""); };
    LLVMValueRef m;
    switch (cmp) {
    case 0: m = is(6); break;
    case 1: m = bor(ir, is(6), is(2)); break;
    case 2: m = is(2); break;
    case 3: m = bor(ir, is(8), is(6)); break;
    default: m = is(8); break;
    }
    return LLVMBuildSExt(ir->b, m, LLVMIntTypeInContext(ir->ctx, width), "");
}

void ir_fp_fast(KivIr *ir, unsigned op, unsigned width, unsigned lanes, LLVMValueRef a,
                LLVMValueRef b, LLVMValueRef addend, KivFpFast *out)
{
    Shape s = shape_of(ir, width, lanes);
    const uint64_t lo = s.mantissa + 3, hi = s.emax - 2;
    bool fma = ir_fp_has_fma(ir);
    LLVMValueRef A = as_float(ir, s, a), B = op == 4 ? nullptr : as_float(ir, s, b);
    LLVMValueRef no = LLVMConstInt(ir->t_i1, 0, 0), inexact = no, r;
    // Operands must be zero or normal and finite. An infinite or NaN operand of any of
    // these operations gives an infinite or NaN result (or, for a divisor, a zero
    // quotient), which the result test refuses, so only subnormal operands (and the
    // divisor as a whole) need a test of their own; likewise a negative root is NaN.
    auto normal_ops = [&] {
        LLVMValueRef range = bnot(ir, is_subnormal(ir, s, a));
        if (op != 3 && op != 4)
            range = band(ir, range, bnot(ir, is_subnormal(ir, s, b)));
        if (op == 5)
            range = band(ir, range, bnot(ir, is_subnormal(ir, s, addend)));
        return range;
    };
    // A result in [2, emax - 1], or a zero where zero_ok says it is exact.
    auto result_ok = [&](LLVMValueRef bits, LLVMValueRef zero_ok) {
        LLVMValueRef normal = exp_in(ir, s, bits, 2, s.emax - 1);
        return zero_ok ? bor(ir, normal, band(ir, is_zero(ir, s, bits), zero_ok))
                       : bor(ir, normal, is_zero(ir, s, bits));
    };
    LLVMValueRef nearest = ir_fp_nearest(ir), ok;
    switch (op) {
    case 0:
    case 1: {
        // TwoSum: e is the exact rounding error of r = a + y.
        LLVMValueRef y = op == 1 ? LLVMBuildFNeg(ir->b, B, "") : B;
        r = LLVMBuildFAdd(ir->b, A, y, "");
        LLVMValueRef bits = as_bits(ir, s, r);
        // A zero sum is exact too, tested out of line (where a scalar arrives with a sum
        // outside [2, emax - 1] unless the predicate fails anyway).
        ok = quick_tiers(ir, s, nullptr, {not_subnormal(s, a), not_subnormal(s, b)},
                         exp_range(s, bits, 2, s.emax - 1), [&] {
                             LLVMValueRef range =
                                 band(ir, in_range_apart(ir, s, a), in_range_apart(ir, s, b));
                             LLVMValueRef zero = is_zero_apart(ir, s, bits);
                             if (s.lanes > 1)
                                 zero = bor(ir, zero, exp_in(ir, s, bits, 2, s.emax - 1));
                             return band(ir, nearest, all(ir, band(ir, range, zero)));
                         });
        LLVMValueRef sv = LLVMBuildFSub(ir->b, r, A, "");
        LLVMValueRef t = LLVMBuildFSub(ir->b, r, sv, "");
        LLVMValueRef e = LLVMBuildFAdd(ir->b, LLVMBuildFSub(ir->b, A, t, ""),
                                       LLVMBuildFSub(ir->b, y, sv, ""), "");
        inexact = non_zero(ir, s, e);
        break;
    }
    case 2: {
        r = LLVMBuildFMul(ir->b, A, B, "");
        LLVMValueRef bits = as_bits(ir, s, r);
        if (!fma) {
            // Exact only when IXC is set already.
            ok = quick_tiers(
                ir, s, ir_fp_ixc_set(ir), {not_subnormal(s, a), not_subnormal(s, b)},
                exp_range(s, bits, 2, s.emax - 1), [&] {
                    LLVMValueRef zero_ok = bor(ir, is_zero(ir, s, a), is_zero(ir, s, b));
                    return band(ir, band(ir, nearest, ir_fp_ixc_set(ir)),
                                all(ir, band(ir, normal_ops(), result_ok(bits, zero_ok))));
                });
            break;
        }
        // A product clear of the subnormal range is exact to the residual, and normal (also
        // of a subnormal operand: the operands' exponents then still sum to at least the
        // product's less one, so the residual is a double, or a single, of its own).
        ok = quick_tiers(
            ir, s, nullptr, {not_subnormal(s, a), not_subnormal(s, b)}, exp_range(s, bits, lo, hi),
            [&] {
                // The operands tested apart from the quick test (sharing none of its values, so
                // that each quick condition has one use and becomes a branch of its own). A
                // scalar gets here with the product outside [lo, hi] unless the predicate fails
                // anyway.
                LLVMValueRef zero_ok = bor(ir, is_zero_apart(ir, s, a), is_zero_apart(ir, s, b));
                LLVMValueRef clear =
                    s.lanes == 1 ? zero_ok : bor(ir, exp_in(ir, s, bits, lo, hi), zero_ok);
                LLVMValueRef exact = bor(ir, ixc_apart(ir), all(ir, clear));
                LLVMValueRef range = band(ir, in_range_apart(ir, s, a), in_range_apart(ir, s, b));
                return band(ir,
                            band(ir, nearest, all(ir, band(ir, range, result_ok(bits, zero_ok)))),
                            exact);
            });
        inexact = non_zero(ir, s, fma_of(ir, s, A, B, LLVMBuildFNeg(ir->b, r, "")));
        break;
    }
    case 3: {
        // A zero quotient is exact only for a zero dividend (else it underflowed).
        r = LLVMBuildFDiv(ir->b, A, B, "");
        LLVMValueRef bits = as_bits(ir, s, r);
        // Out of line, as for multiply; a scalar gets there with the quotient or the
        // dividend outside [lo, hi] unless the predicate fails anyway. Without FMA it
        // follows the IXC test alone.
        auto full = [&] {
            LLVMValueRef zero_ok = is_zero_apart(ir, s, a);
            LLVMValueRef range =
                band(ir, in_range_apart(ir, s, a),
                     band(ir, in_range_apart(ir, s, b), bnot(ir, is_zero_apart(ir, s, b))));
            LLVMValueRef exact = ixc_apart(ir);
            if (fma && s.lanes == 1) {
                exact = bor(ir, exact, zero_ok);
            } else if (fma) {
                LLVMValueRef both = band(ir, exp_in(ir, s, bits, lo, hi), exp_in(ir, s, a, lo, hi));
                exact = bor(ir, exact, all(ir, bor(ir, both, zero_ok)));
            }
            return band(ir, band(ir, nearest, all(ir, band(ir, range, result_ok(bits, zero_ok)))),
                        exact);
        };
        // With IXC set and FZ clear a normal quotient outside the lowest binade is the
        // library's (a zero or infinite divisor gives none), whatever the operands; else a
        // dividend and a quotient clear of the subnormal range: exact to the residual.
        LLVMValueRef set = band(ir, band(ir, ir_fp_nearest_unflushed(ir), ir_fp_ixc_set(ir)),
                                all_in(ir, s, {exp_range(s, bits, 2, s.emax - 1)}));
        ok = quick_or(ir, set, [&] {
            if (!fma)
                return full();
            LLVMValueRef both = all_in(ir, s,
                                       {exp_range(s, bits, lo, hi), exp_range(s, a, lo, hi),
                                        exp_range(s, b, 1, s.emax - 1)});
            return quick_or(ir, band(ir, nearest, both), full);
        });
        if (fma)
            inexact = non_zero(ir, s, fma_of(ir, s, LLVMBuildFNeg(ir->b, r, ""), B, A));
        break;
    }
    case 4: {
        // -0 is allowed: its root is -0.
        r = ir_intrinsic(ir, "llvm.sqrt", s.ft, &A, 1);
        LLVMValueRef bits = as_bits(ir, s, r);
        auto full = [&] {
            LLVMValueRef exact = ixc_apart(ir);
            if (fma)
                exact =
                    bor(ir, exact, all(ir, bor(ir, exp_in(ir, s, a, lo, hi), is_zero(ir, s, a))));
            return band(
                ir, band(ir, nearest, all(ir, band(ir, normal_ops(), result_ok(bits, nullptr)))),
                exact);
        };
        if (!fma) {
            ok = full();
            break;
        }
        // A positive operand clear of both ends (its sign bit is then clear too): the root
        // is normal and exact to the residual.
        LLVMValueRef positive =
            LLVMBuildICmp(ir->b, LLVMIntULT, LLVMBuildSub(ir->b, a, ci(s, lo << s.mantissa), ""),
                          ci(s, (hi - lo + 1) << s.mantissa), "");
        ok = quick_or(ir, band(ir, nearest, all(ir, positive)), full);
        LLVMValueRef nr = LLVMBuildFNeg(ir->b, r, "");
        inexact = non_zero(ir, s, fma_of(ir, s, nr, r, A));
        break;
    }
    default: {
        LLVMValueRef C = as_float(ir, s, addend);
        if (!fma) {
            // Never taken: the unfused form rounds twice.
            r = LLVMBuildFAdd(ir->b, C, LLVMBuildFMul(ir->b, A, B, ""), "");
            ok = no;
            break;
        }
        r = fma_of(ir, s, A, B, C);
        LLVMValueRef bits = as_bits(ir, s, r), range = normal_ops();
        // With IXC set a normal result needs no proof; else only a zero product is exact.
        ok = quick_tiers(
            ir, s, ir_fp_ixc_set(ir),
            {not_subnormal(s, a), not_subnormal(s, b), not_subnormal(s, addend)},
            exp_range(s, bits, 2, s.emax - 1), [&] {
                LLVMValueRef zero_ok = bor(ir, is_zero(ir, s, a), is_zero(ir, s, b));
                LLVMValueRef exact = bor(ir, ixc_apart(ir), all(ir, zero_ok));
                return band(ir,
                            band(ir, nearest, all(ir, band(ir, range, result_ok(bits, zero_ok)))),
                            exact);
            });
        break;
    }
    }
    out->value = as_bits(ir, s, r);
    out->inexact = fma || op < 2 ? inexact : no; // without FMA the fast side requires IXC
    out->ok = ok;
}

void ir_fp_minmax_fast(KivIr *ir, unsigned width, unsigned lanes, LLVMValueRef a, LLVMValueRef b,
                       int minimum, KivFpFast *out)
{
    Shape s = shape_of(ir, width, lanes);
    LLVMValueRef A = as_float(ir, s, a), B = as_float(ir, s, b);
    LLVMValueRef lt = LLVMBuildFCmp(ir->b, LLVMRealOLT, A, B, "");
    LLVMValueRef gt = LLVMBuildFCmp(ir->b, LLVMRealOGT, A, B, "");
    // Equal values differ only for zeros: min(+0, -0) = -0, max(+0, -0) = +0.
    if (minimum)
        out->value =
            LLVMBuildSelect(ir->b, lt, a, LLVMBuildSelect(ir->b, gt, b, bor(ir, a, b), ""), "");
    else
        out->value =
            LLVMBuildSelect(ir->b, gt, a, LLVMBuildSelect(ir->b, lt, b, band(ir, a, b), ""), "");
    out->ok = no_nan_no_flush(ir, s, a, b);
    out->inexact = LLVMConstInt(ir->t_i1, 0, 0);
}

void ir_fp_compare_fast(KivIr *ir, unsigned cmp, unsigned width, unsigned lanes, LLVMValueRef a,
                        LLVMValueRef b, KivFpFast *out)
{
    static const LLVMRealPredicate k_pred[] = {LLVMRealOEQ, LLVMRealOGE, LLVMRealOGT, LLVMRealOLE,
                                               LLVMRealOLT};
    Shape s = shape_of(ir, width, lanes);
    cmp = cmp > 4 ? 4 : cmp;
    LLVMValueRef A = as_float(ir, s, a), B = as_float(ir, s, b);
    if (ir->features->x86 && s.lanes * s.width == 128) {
        // The host compare's own mask: from an fcmp, LLVM would merge the fast and the slow
        // mask as a vector of i1 and widen it again, a shift pair per compare. Greater is
        // less with the operands swapped; all are ordered (false for NaN).
        static const unsigned k_imm[] = {0, 2, 1, 2, 1}; // EQ_OQ, LE_OS, LT_OS
        bool swap = cmp == 1 || cmp == 2;
        LLVMValueRef args[3] = {swap ? B : A, swap ? A : B, ir_i8(ir, k_imm[cmp])};
        const char *name = s.width == 32 ? "llvm.x86.sse.cmp.ps" : "llvm.x86.sse2.cmp.pd";
        out->value = as_bits(ir, s, ir_intrinsic(ir, name, nullptr, args, 3));
    } else {
        out->value = LLVMBuildSExt(ir->b, LLVMBuildFCmp(ir->b, k_pred[cmp], A, B, ""), s.it, "");
    }
    out->ok = no_nan_no_flush(ir, s, a, b);
    out->inexact = LLVMConstInt(ir->t_i1, 0, 0);
}

int ir_fp_to_int_fast(KivIr *ir, unsigned fwidth, unsigned lanes, LLVMValueRef bits,
                      unsigned iwidth, unsigned is_unsigned, unsigned mode, unsigned fbits,
                      KivFpFast *out)
{
    if (mode != 3 && !ir_fp_has_native_round(ir))
        return 0;
    Shape s = shape_of(ir, fwidth, lanes);
    LLVMTypeRef itype = lanes_of(s, LLVMIntTypeInContext(ir->ctx, iwidth));
    LLVMValueRef x = as_float(ir, s, bits);
    LLVMValueRef scaled = fbits ? LLVMBuildFMul(ir->b, x, cf(s, ldexp(1.0, (int)fbits)), "") : x;
    static const char *const k_round[] = {"llvm.roundeven", "llvm.ceil", "llvm.floor", nullptr,
                                          "llvm.round"};
    LLVMValueRef rounded =
        mode == 3 || mode > 4 ? scaled : ir_intrinsic(ir, k_round[mode], s.ft, &scaled, 1);
    LLVMValueRef value = is_unsigned ? LLVMBuildFPToUI(ir->b, rounded, itype, "")
                                     : LLVMBuildFPToSI(ir->b, rounded, itype, "");
    double low = is_unsigned ? 0.0 : -ldexp(1.0, (int)iwidth - 1);
    double high = ldexp(1.0, is_unsigned ? (int)iwidth : (int)iwidth - 1);
    // Ordered compares: a NaN or an infinity (or a scaled value that overflowed to one) is
    // out of range, so the range test is also the test for them.
    LLVMValueRef in = band(ir, LLVMBuildFCmp(ir->b, LLVMRealOGE, rounded, cf(s, low), ""),
                           LLVMBuildFCmp(ir->b, LLVMRealOLT, rounded, cf(s, high), ""));
    LLVMValueRef back = rounded;
    if (mode == 3)
        back = is_unsigned ? LLVMBuildUIToFP(ir->b, value, s.ft, "")
                           : LLVMBuildSIToFP(ir->b, value, s.ft, "");
    out->value = value;
    out->ok = and_no_flush(ir, s, bnot(ir, in), bits, nullptr);
    out->inexact = any(ir, LLVMBuildFCmp(ir->b, LLVMRealUNE, back, scaled, ""));
    return 1;
}

void ir_fp_from_int_fast(KivIr *ir, unsigned fwidth, unsigned lanes, LLVMValueRef value,
                         unsigned is_unsigned, unsigned fbits, KivFpFast *out)
{
    Shape s = shape_of(ir, fwidth, lanes);
    LLVMValueRef r = is_unsigned ? LLVMBuildUIToFP(ir->b, value, s.ft, "")
                                 : LLVMBuildSIToFP(ir->b, value, s.ft, "");
    if (fbits)
        r = LLVMBuildFMul(ir->b, r, cf(s, ldexp(1.0, -(int)fbits)), "");
    // Exact when the magnitude is at most 2^precision.
    LLVMValueRef v = value;
    LLVMTypeRef et = LLVMTypeOf(value);
    if (s.lanes == 1) {
        v = is_unsigned ? ir_u64(ir, value) : ir_s64(ir, value);
        et = ir->t_i64;
    } else {
        et = LLVMGetElementType(et);
    }
    uint64_t p = 1ull << s.precision;
    // With IXC set (the common state) a rounded result needs no proof: the range test runs
    // out of line, only while IXC is clear.
    LLVMValueRef nearest = ir_fp_nearest(ir);
    out->ok = quick_or(ir, band(ir, nearest, ir_fp_ixc_set(ir)), [&] {
        LLVMValueRef exact =
            is_unsigned ? LLVMBuildICmp(ir->b, LLVMIntULE, v, ci(s, p, et), "")
                        : LLVMBuildICmp(ir->b, LLVMIntULE, LLVMBuildAdd(ir->b, v, ci(s, p, et), ""),
                                        ci(s, 2 * p, et), "");
        return band(ir, nearest, bor(ir, all(ir, exact), ixc_apart(ir)));
    });
    out->value = as_bits(ir, s, r);
    out->inexact = LLVMConstInt(ir->t_i1, 0, 0);
}

void ir_fp_estimate_fast(KivIr *ir, int rsqrt, unsigned width, unsigned lanes, LLVMValueRef bits,
                         KivFpFast *out)
{
    Shape s = shape_of(ir, width, lanes);
    const unsigned m = s.mantissa;
    LLVMValueRef e = exponent(ir, s, bits), est;
    if (!rsqrt) {
        out->ok = all(ir, exp_in(ir, s, bits, 1, s.emax - 3));
        LLVMValueRef t = band(ir, LLVMBuildLShr(ir->b, bits, ci(s, m - 8), ""), ci(s, 255));
        LLVMValueRef d = LLVMBuildAdd(ir->b, LLVMBuildShl(ir->b, t, ci(s, 1), ""), ci(s, 513), "");
        // 2^19 DIV d, exact in single precision (d is below 2^10, the quotient below 2^10).
        Shape f = shape_of(ir, 32, lanes);
        LLVMValueRef q =
            LLVMBuildFDiv(ir->b, cf(f, 524288.0), LLVMBuildUIToFP(ir->b, d, f.ft, ""), "");
        est = LLVMBuildFPToUI(ir->b, q, s.it, "");
        est = LLVMBuildLShr(ir->b, LLVMBuildAdd(ir->b, est, ci(s, 1), ""), ci(s, 1), "");
        LLVMValueRef sign = band(ir, bits, ci(s, 1ull << (s.width - 1)));
        LLVMValueRef ex = LLVMBuildSub(ir->b, ci(s, s.emax - 2), e, "");
        out->value = bor(ir, bor(ir, sign, LLVMBuildShl(ir->b, ex, ci(s, m), "")),
                         LLVMBuildShl(ir->b, band(ir, est, ci(s, 255)), ci(s, m - 8), ""));
    } else {
        LLVMValueRef positive = LLVMBuildICmp(ir->b, LLVMIntSGE, bits, ci(s, 0), "");
        out->ok = all(ir, band(ir, exp_in(ir, s, bits, 1, s.emax - 1), positive));
        LLVMValueRef t = band(ir, LLVMBuildLShr(ir->b, bits, ci(s, m - 7), ""), ci(s, 127));
        LLVMValueRef odd = LLVMBuildICmp(ir->b, LLVMIntNE, band(ir, e, ci(s, 1)), ci(s, 0), "");
        LLVMValueRef a = LLVMBuildSelect(
            ir->b, odd, LLVMBuildAdd(ir->b, LLVMBuildShl(ir->b, t, ci(s, 1), ""), ci(s, 257), ""),
            LLVMBuildAdd(ir->b, LLVMBuildShl(ir->b, t, ci(s, 2), ""), ci(s, 514), ""), "");
        // The largest b in [512, 1023] with a x b x b below 2^28, by halving.
        LLVMValueRef lo = ci(s, 512), hi = ci(s, 1024);
        for (int k = 0; k < 9; k++) {
            LLVMValueRef mid = LLVMBuildLShr(ir->b, LLVMBuildAdd(ir->b, lo, hi, ""), ci(s, 1), "");
            LLVMValueRef p = LLVMBuildMul(ir->b, LLVMBuildMul(ir->b, a, mid, ""), mid, "");
            LLVMValueRef below = LLVMBuildICmp(ir->b, LLVMIntULT, p, ci(s, 0x10000000), "");
            lo = LLVMBuildSelect(ir->b, below, mid, lo, "");
            hi = LLVMBuildSelect(ir->b, below, hi, mid, "");
        }
        est = LLVMBuildLShr(ir->b, LLVMBuildAdd(ir->b, lo, ci(s, 1), ""), ci(s, 1), "");
        LLVMValueRef ex = LLVMBuildLShr(
            ir->b, LLVMBuildSub(ir->b, ci(s, 3 * (s.emax >> 1) - 1), e, ""), ci(s, 1), "");
        out->value = bor(ir, LLVMBuildShl(ir->b, ex, ci(s, m), ""),
                         LLVMBuildShl(ir->b, band(ir, est, ci(s, 255)), ci(s, m - 8), ""));
    }
    out->inexact = LLVMConstInt(ir->t_i1, 0, 0);
}

void ir_fp_step_fast(KivIr *ir, int rsqrt, unsigned width, unsigned lanes, LLVMValueRef a,
                     LLVMValueRef b, KivFpFast *out)
{
    Shape s = shape_of(ir, width, lanes);
    LLVMValueRef na = LLVMBuildXor(ir->b, a, ci(s, 1ull << (s.width - 1)), "");
    LLVMValueRef c = as_bits(ir, s, cf(s, rsqrt ? 3.0 : 2.0));
    ir_fp_fast(ir, 5, width, lanes, na, b, c, out);
    if (rsqrt) {
        LLVMValueRef half =
            as_bits(ir, s, LLVMBuildFMul(ir->b, as_float(ir, s, out->value), cf(s, 0.5), ""));
        out->value = half;
        out->ok = band(ir, out->ok, all(ir, exp_in(ir, s, half, 2, s.emax - 1)));
    }
}

void ir_fp_narrow_fast(KivIr *ir, unsigned from, unsigned lanes, LLVMValueRef bits,
                       int round_to_odd, KivFpFast *out)
{
    Shape s = shape_of(ir, from, lanes);
    bool dbl = from == 64;
    const unsigned mt = dbl ? 23 : 10, shift = dbl ? 29 : 13;
    const uint64_t et = dbl ? 255 : 31, rebias = dbl ? 896 : 112;
    uint64_t sign_bit = 1ull << (s.width - 1);
    LLVMValueRef sign = band(ir, bits, ci(s, sign_bit));
    LLVMValueRef mag = band(ir, bits, ci(s, sign_bit - 1));
    LLVMValueRef range = exp_in(ir, s, bits, rebias + 1, et + rebias - 1);
    LLVMValueRef trunc =
        LLVMBuildSub(ir->b, LLVMBuildLShr(ir->b, mag, ci(s, shift), ""), ci(s, rebias << mt), "");
    LLVMValueRef dropped = band(ir, mag, ci(s, (1ull << shift) - 1));
    LLVMValueRef lost = LLVMBuildICmp(ir->b, LLVMIntNE, dropped, ci(s, 0), "");
    LLVMValueRef r;
    if (round_to_odd) {
        r = bor(ir, trunc, LLVMBuildZExt(ir->b, lost, s.it, ""));
        out->ok = all(ir, range);
    } else {
        LLVMValueRef half = ci(s, 1ull << (shift - 1));
        LLVMValueRef odd = LLVMBuildICmp(ir->b, LLVMIntNE, band(ir, trunc, ci(s, 1)), ci(s, 0), "");
        LLVMValueRef up = bor(ir, LLVMBuildICmp(ir->b, LLVMIntUGT, dropped, half, ""),
                              band(ir, LLVMBuildICmp(ir->b, LLVMIntEQ, dropped, half, ""), odd));
        r = LLVMBuildAdd(ir->b, trunc, LLVMBuildZExt(ir->b, up, s.it, ""), "");
        LLVMValueRef finite = LLVMBuildICmp(ir->b, LLVMIntULT, r, ci(s, et << mt), "");
        out->ok = band(ir, all(ir, band(ir, range, finite)), ir_fp_nearest(ir));
    }
    LLVMValueRef v = bor(ir, r, LLVMBuildLShr(ir->b, sign, ci(s, s.width / 2), ""));
    LLVMTypeRef to = lanes_of(s, LLVMIntTypeInContext(ir->ctx, s.width / 2));
    out->value = LLVMBuildTrunc(ir->b, v, to, "");
    out->inexact = any(ir, lost);
}

LLVMValueRef ir_fp_run_entry(KivIr *ir)
{
    return band(ir, ir_fp_nearest_unflushed(ir), ir_fp_ixc_set(ir));
}

void ir_fp_run_cond(KivIr *ir, LLVMValueRef ok)
{
    if (!LLVMIsAConstantInt(ok) || !LLVMConstIntGetZExtValue(ok))
        ir->fp_run->conds.push_back(ok);
}

LLVMValueRef ir_fp_run_check(KivIr *ir, const KivFpRun &run)
{
    LLVMValueRef ok = nullptr;
    auto add = [&](LLVMValueRef c) { ok = ok ? band(ir, ok, c) : c; };
    for (LLVMValueRef c : run.conds)
        add(c);
    // The failing lanes of the vector values and conditions ORed (masks of one lane count
    // OR whatever their width), one reduction per lane count.
    for (unsigned lanes : {2u, 4u}) {
        LLVMValueRef fail = nullptr;
        auto or_in = [&](LLVMValueRef f) { fail = fail ? bor(ir, fail, f) : f; };
        for (LLVMValueRef f : run.fails)
            if (LLVMGetVectorSize(LLVMTypeOf(f)) == lanes)
                or_in(f);
        for (const KivFpRun::Pending &p : run.ranges) {
            if (p.lanes != lanes)
                continue;
            or_in(bnot(ir, range_in(ir, shape_of(ir, p.width, lanes), p.bits, p.c, p.k)));
        }
        if (fail)
            add(bnot(ir, any(ir, fail)));
    }
    // Four scalars to a vector compare where the host has one for them.
    for (unsigned width : {32u, 64u}) {
        Shape s = shape_of(ir, width, 1);
        std::vector<Range> t;
        for (const KivFpRun::Pending &p : run.ranges)
            if (p.width == width && p.lanes == 1)
                t.push_back({p.bits, p.c, p.k});
        for (size_t at = 0; at < t.size(); at += 4) {
            std::vector<Range> part(t.begin() + (long)at,
                                    t.begin() + (long)std::min(at + 4, t.size()));
            add(test_ranges(ir, s, part));
        }
    }
    return ok ? ok : LLVMConstInt(ir->t_i1, 1, 0);
}
