// The memory classes: loads and stores with every addressing mode, pairs, exclusives and
// ordered accesses, and the CRC32 step that the two-source data-processing class uses.
//
// Addresses are computed inline and every ordinary access is one guest access of the IR
// primitives (volatile, alignment 1); acquire and release accesses are their sequentially
// consistent atomics, and the exclusive monitor lives in the CPU record through the
// inline helpers. Write-back always follows the access, so a load into the base register
// ends with the written-back value.
#include "common/cpu/recompiler/llvm/lower.h"

namespace {

// width must stay below 32, because 1u << 32 is undefined. The widest field taken here has 19
// bits.
unsigned f(uint32_t w, unsigned lo, unsigned width)
{
    return (w >> lo) & ((1u << width) - 1);
}

// Moves the field's sign bit up to bit 63, and the arithmetic shift then copies it back down: with
// 9 bits, 0x1FF gives -1 and 0x0FF gives 255. bits must be 1 to 64.
int64_t sext(uint64_t v, unsigned bits)
{
    return (int64_t)(v << (64 - bits)) >> (64 - bits);
}

LLVMValueRef add(KivIr *ir, LLVMValueRef a, int64_t off)
{
    return off ? LLVMBuildAdd(ir->b, a, ir_i64(ir, (uint64_t)off), "") : a;
}

// The access of one register: size code 0..3 (1 to 8 bytes), V, the two-bit opc, register t.
void access(KivIr *ir, unsigned size, unsigned v, unsigned opc, unsigned t, LLVMValueRef addr)
{
    unsigned bits = 8u << size;
    if (!v && size == 3 && opc == 2)
        return; // PRFM
    if (v) {
        // Size 0 with opc 2 or 3 is the 16-byte form, so it is picked out before the tests below,
        // where opc 3 would end as a one-byte load.
        if (size == 0 && opc == 2)
            ir_wrq(ir, addr, ir_cpu(ir, ir_off_v(t)));
        else if (size == 0 && opc == 3)
            ir_rdq(ir, ir_cpu(ir, ir_off_v(t)), addr);
        else if (opc == 0 && size >= 2)
            ir_wr_fpreg(ir, addr, t, bits);
        else if (opc == 0)
            ir_wr(ir, addr, bits, ir_ve(ir, t, size, 0));
        else if (size >= 2)
            ir_rd_fpreg(ir, t, addr, bits);
        else {
            // Both halves are written, so a byte or halfword load leaves nothing of the register's
            // old upper half.
            ir_set_vd(ir, t, 0, ir_rd(ir, addr, bits));
            ir_set_vd(ir, t, 1, ir_i64(ir, 0));
        }
        return;
    }
    // Opc 1 zero-extends, 2 sign-extends to 64 bits, and 3 sign-extends to 32 bits with the upper
    // half cleared. A loaded byte 0x80 becomes 0x80, 0xFFFFFFFFFFFFFF80 or 0xFFFFFF80.
    switch (opc) {
    case 0: ir_wr(ir, addr, bits, ir_rx(ir, t)); break;
    case 1: ir_setx(ir, t, ir_rd(ir, addr, bits)); break;
    case 2: ir_setx(ir, t, ir_s64(ir, ir_rd(ir, addr, bits))); break;
    default: ir_setx(ir, t, ir_cast(ir, ir_rd(ir, addr, bits), ir->t_i32, 1)); break;
    }
}

// The scale of an offset: 16 for a whole vector register, else the access size.
unsigned scale_of(unsigned size, unsigned v, unsigned opc)
{
    // The result is a shift count, not a number of bytes: 4 means 16 bytes, 3 means 8.
    return v && size == 0 && opc >= 2 ? 4 : size;
}

} // namespace

// idx packs size, V and opc from the top bit down: 25 (binary 11001) is size 3, V 0, opc 1, a
// 64-bit integer load. The 12-bit offset is unsigned and scaled, so a field of 2 there means 16
// bytes.
void kiv_lower_ldst_uimm(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned size = idx >> 3, v = idx >> 2 & 1, opc = idx & 3;
    uint64_t off = (uint64_t)f(w, 10, 12) << scale_of(size, v, opc);
    access(ir, size, v, opc, w & 31, add(ir, ir_x(ir, f(w, 5, 5)), (int64_t)off));
}

// The offset is in bytes, unscaled, from -256 to 255. Mode 1 is post-index and 3 is pre-index; 0
// and 2 leave the base register alone.
void kiv_lower_ldst_imm9(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned size = idx >> 5, v = idx >> 4 & 1, opc = idx >> 2 & 3, mode = idx & 3;
    unsigned rn = f(w, 5, 5);
    int64_t imm = sext(f(w, 12, 9), 9);
    // Taken before the access, so write-back is computed from the old base even when the load has
    // just replaced rn.
    LLVMValueRef base = ir_x(ir, rn);
    LLVMValueRef addr = mode == 1 ? base : add(ir, base, imm);
    access(ir, size, v, opc, w & 31, addr);
    if (mode == 1)
        ir_set_x(ir, rn, add(ir, base, imm));
    else if (mode == 3)
        ir_set_x(ir, rn, addr);
}

void kiv_lower_ldst_reg(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned size = idx >> 3, v = idx >> 2 & 1, opc = idx & 3;
    unsigned shift = f(w, 12, 1) ? scale_of(size, v, opc) : 0;
    // In AArch64 register 31 is the stack pointer as a base but zero as an index, hence ir_x for
    // one and ir_rx for the other.
    LLVMValueRef off = kiv_lower_helper(
        ir, KIV_IR_EXT64, {ir_rx(ir, f(w, 16, 5)), ir_i32(ir, f(w, 13, 3)), ir_i32(ir, shift)});
    access(ir, size, v, opc, w & 31, LLVMBuildAdd(ir->b, ir_x(ir, f(w, 5, 5)), off, ""));
}

void kiv_lower_ldr_lit(KivIr *ir, uint32_t w, unsigned idx, uint64_t pc)
{
    // Each literal form is given as the triple that access() takes; the last, {0, 1, 3}, is the
    // 16-byte vector load.
    static const struct {
        unsigned size, v, opc;
    } k_forms[6] = {{2, 0, 1}, {2, 1, 1}, {3, 0, 1}, {3, 1, 1}, {2, 0, 2}, {0, 1, 3}};
    if (idx >= 6)
        return; // PRFM
    // The address is known while lowering, so it becomes a constant. The field counts words from
    // this instruction: 0x7FFFF is -1, which gives pc - 4.
    LLVMValueRef addr = ir_i64(ir, pc + (uint64_t)(sext(f(w, 5, 19), 19) * 4));
    access(ir, k_forms[idx].size, k_forms[idx].v, k_forms[idx].opc, w & 31, addr);
}

void kiv_lower_ldstp(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned opc = idx >> 4, v = idx >> 3 & 1, type = idx >> 1 & 3, load = idx & 1;
    unsigned t = w & 31, t2 = f(w, 10, 5), rn = f(w, 5, 5);
    // For general registers only opc 2 is 8 bytes wide; opc 1 loads words and sign-extends them
    // below.
    unsigned bytes = v ? 4u << opc : opc == 2 ? 8 : 4, bits = 8 * bytes;
    // The offset is scaled by one element, not by the pair: a field of 0x7E is -2, so -16 with
    // 8-byte registers.
    int64_t off = sext(f(w, 15, 7), 7) * (int64_t)bytes;
    LLVMValueRef base = ir_x(ir, rn);
    LLVMValueRef a = type == 1 ? base : add(ir, base, off), a2 = add(ir, a, bytes);
    if (bytes == 16) {
        if (load) {
            // Both quadwords are read into locals before either vector register is written.
            LLVMValueRef first = ir_local(ir, ir_v128(ir)), second = ir_local(ir, ir_v128(ir));
            ir_rdq(ir, first, a);
            ir_rdq(ir, second, a2);
            LLVMValueRef eight = ir_i64(ir, 8);
            LLVMValueRef regs[2] = {first, second};
            unsigned nums[2] = {t, t2};
            for (int i = 0; i < 2; i++) {
                LLVMValueRef hi = LLVMBuildGEP2(ir->b, ir->t_i8, regs[i], &eight, 1, "");
                LLVMValueRef lo_v = LLVMBuildLoad2(ir->b, ir->t_i64, regs[i], "");
                LLVMValueRef hi_v = LLVMBuildLoad2(ir->b, ir->t_i64, hi, "");
                LLVMSetAlignment(lo_v, 1);
                LLVMSetAlignment(hi_v, 1);
                ir_set_vd(ir, nums[i], 0, lo_v);
                ir_set_vd(ir, nums[i], 1, hi_v);
            }
        } else {
            ir_wrq(ir, a, ir_cpu(ir, ir_off_v(t)));
            ir_wrq(ir, a2, ir_cpu(ir, ir_off_v(t2)));
        }
    } else if (load && v) {
        ir_rd_fpreg(ir, t, a, bits);
        ir_rd_fpreg(ir, t2, a2, bits);
    } else if (load) {
        // Both reads are emitted before either register is set. The addresses come from the
        // earlier copy of the base, so t or t2 may equal rn.
        LLVMValueRef e1 = ir_rd(ir, a, bits), e2 = ir_rd(ir, a2, bits);
        if (opc == 1) { // LDPSW
            ir_setx(ir, t, ir_s64(ir, e1));
            ir_setx(ir, t2, ir_s64(ir, e2));
        } else {
            ir_setx(ir, t, e1);
            ir_setx(ir, t2, e2);
        }
    } else if (v) {
        ir_wr_fpreg(ir, a, t, bits);
        ir_wr_fpreg(ir, a2, t2, bits);
    } else {
        ir_wr(ir, a, bits, ir_rx(ir, t));
        ir_wr(ir, a2, bits, ir_rx(ir, t2));
    }
    // With base 0x1000 and offset 16, post-index accesses 0x1000 and pre-index 0x1010; both leave
    // 0x1010 in rn. For post-index a is still the plain base, so the offset is added here.
    if (type == 1)
        ir_set_x(ir, rn, add(ir, a, off));
    else if (type == 3)
        ir_set_x(ir, rn, a);
}

void kiv_lower_ldstx(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned size = idx >> 3, o2 = idx >> 2 & 1, load = idx >> 1 & 1, o1 = idx & 1;
    unsigned t = w & 31, t2 = f(w, 10, 5), s = f(w, 16, 5), bits = 8u << size;
    LLVMValueRef addr = ir_x(ir, f(w, 5, 5));
    LLVMValueRef sz = ir_i32(ir, size);
    // Ordered accesses take this path without touching the monitor. The exclusive helpers below
    // are handed the CPU record, where a load and its later store must find the same monitor.
    if (o2) {
        if (load)
            ir_setx(ir, t, ir_ldacq(ir, addr, bits));
        else
            ir_strel(ir, addr, bits, ir_rx(ir, t));
    } else if (!o1) {
        if (load)
            ir_setx(ir, t, kiv_lower_helper(ir, KIV_IR_LDX, {ir->c, ir->M, addr, sz}));
        else
            ir_setx(ir, s,
                    kiv_lower_helper(ir, KIV_IR_STX, {ir->c, ir->M, addr, sz, ir_rx(ir, t)}));
    } else if (size >= 2) {
        if (load) {
            // The helper hands back two values through these locals, and the registers are set
            // from them after it returns.
            LLVMValueRef first = ir_local(ir, ir->t_i64), second = ir_local(ir, ir->t_i64);
            kiv_lower_helper(ir, KIV_IR_LDXP, {ir->c, ir->M, addr, sz, first, second});
            ir_setx(ir, t, ir_load(ir, ir->t_i64, first));
            ir_setx(ir, t2, ir_load(ir, ir->t_i64, second));
        } else {
            ir_setx(ir, s,
                    kiv_lower_helper(ir, KIV_IR_STXP,
                                     {ir->c, ir->M, addr, sz, ir_rx(ir, t), ir_rx(ir, t2)}));
        }
    }
}

namespace {

// The reflected table of a CRC polynomial, one per module, found again by its name.
LLVMValueRef crc_table(KivIr *ir, int castagnoli)
{
    const char *name = castagnoli ? "kiv_crc32c_table" : "kiv_crc32_table";
    // A second LLVMAddGlobal with this name would be renamed and leave a duplicate table, so the
    // lookup must come first.
    LLVMValueRef g = LLVMGetNamedGlobal(ir->mod, name);
    if (g)
        return g;
    uint32_t poly = castagnoli ? 0x82F63B78u : 0xEDB88320u;
    LLVMValueRef entries[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // One step per bit, lowest first. Entry 128 shifts down to 1 in seven steps, and the
        // eighth leaves the polynomial itself.
        for (int b = 0; b < 8; b++)
            c = (c >> 1) ^ (c & 1 ? poly : 0);
        entries[i] = ir_i32(ir, c);
    }
    LLVMTypeRef at = LLVMArrayType2(ir->t_i32, 256);
    g = LLVMAddGlobal(ir->mod, at, name);
    LLVMSetInitializer(g, LLVMConstArray2(ir->t_i32, entries, 256));
    LLVMSetLinkage(g, LLVMInternalLinkage);
    LLVMSetGlobalConstant(g, 1);
    return g;
}

// The low 64 bits of the carry-less product of a and b.
LLVMValueRef clmul(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    LLVMTypeRef vt = LLVMVectorType(ir->t_i64, 2);
    LLVMValueRef zero = ir_i32(ir, 0);
    LLVMValueRef va = LLVMBuildInsertElement(ir->b, LLVMConstNull(vt), a, zero, "");
    LLVMValueRef vb = LLVMBuildInsertElement(ir->b, LLVMConstNull(vt), b, zero, "");
    // The immediate 0 selects the low quadword of both operands. In barrett() the factors have at
    // most 32 and 33 bits, so the product fits the 64 bits returned.
    LLVMValueRef args[3] = {va, vb, ir_i8(ir, 0)};
    LLVMValueRef p = ir_intrinsic(ir, "llvm.x86.pclmulqdq", nullptr, args, 3);
    return LLVMBuildExtractElement(ir->b, p, zero, "");
}

// Barrett reduction of one chunk of k bits (k = 32, or 8 or 16 below it).
LLVMValueRef barrett(KivIr *ir, LLVMValueRef acc, LLVMValueRef chunk, unsigned k, int castagnoli)
{
    // p is the reflected polynomial with its top term restored: 0xEDB88320 shifted left by one,
    // plus 1. mu is the matching quotient constant.
    uint64_t p = castagnoli ? 0x105EC76F1ull : 0x1DB710641ull;
    uint64_t mu = castagnoli ? 0xDEA713F1ull : 0x1F7011641ull;
    LLVMBuilderRef b = ir->b;
    LLVMValueRef v = ir_u64(ir, LLVMBuildXor(b, acc, chunk, ""));
    // In reflected order the low bits come first, so moving a short chunk to the top puts zeros
    // ahead of it, which do not change the remainder.
    if (k < 32)
        v = LLVMBuildShl(b, LLVMBuildAnd(b, v, ir_i64(ir, (1ull << k) - 1), ""), ir_i64(ir, 32 - k),
                         "");
    // t is the quotient, and the upper half of t times p is the remainder. For the byte 0x80 and
    // acc 0, v and t are both 0x80000000, and the result is p >> 1, equal to table entry 128.
    LLVMValueRef t = LLVMBuildAnd(b, clmul(ir, v, ir_i64(ir, mu)), ir_i64(ir, 0xFFFFFFFFu), "");
    LLVMValueRef crc =
        ir_u32(ir, LLVMBuildLShr(b, clmul(ir, t, ir_i64(ir, p)), ir_i64(ir, 32), ""));
    // The bits of acc that the chunk did not reach move down and are XORed in. With k = 32 none
    // remain, and a 32-bit shift by 32 would be poison.
    if (k < 32)
        crc = LLVMBuildXor(b, crc, LLVMBuildLShr(b, acc, ir_i32(ir, k), ""), "");
    return crc;
}

} // namespace

// acc is the running 32-bit remainder, taken and returned without inversion. bytes must be 1, 2, 4
// or 8, and the three ways below give the same result.
LLVMValueRef kiv_lower_crc(KivIr *ir, LLVMValueRef acc, LLVMValueRef value, unsigned bytes,
                           int castagnoli)
{
    const KivIrFeatures *ft = ir->features;
    LLVMBuilderRef b = ir->b;
    value = ir_u64(ir, value);
    // The x86 crc32 instruction knows only the Castagnoli polynomial, so the other one goes on to
    // the carry-less or table path, as does a null feature record to the table.
    if (ft && ft->x86 && ft->crc32 && castagnoli) {
        if (bytes == 8) {
            LLVMValueRef args[2] = {ir_u64(ir, acc), value};
            return ir_u32(ir, ir_intrinsic(ir, "llvm.x86.sse42.crc32.64.64", nullptr, args, 2));
        }
        static const char *const k_names[5] = {nullptr, "llvm.x86.sse42.crc32.32.8",
                                               "llvm.x86.sse42.crc32.32.16", nullptr,
                                               "llvm.x86.sse42.crc32.32.32"};
        LLVMValueRef data = ir_cast(ir, value, LLVMIntTypeInContext(ir->ctx, 8 * bytes), 0);
        LLVMValueRef args[2] = {acc, data};
        return ir_intrinsic(ir, k_names[bytes], nullptr, args, 2);
    }
    if (ft && ft->x86 && ft->pclmul) {
        // The low word goes first because it holds the bytes that come first; its remainder is the
        // accumulator for the high word.
        if (bytes == 8) {
            LLVMValueRef lo = ir_u32(ir, value);
            LLVMValueRef hi = ir_u32(ir, LLVMBuildLShr(b, value, ir_i64(ir, 32), ""));
            return barrett(ir, barrett(ir, acc, lo, 32, castagnoli), hi, 32, castagnoli);
        }
        return barrett(ir, acc, ir_u32(ir, value), 8 * bytes, castagnoli);
    }
    LLVMValueRef table = crc_table(ir, castagnoli);
    // Takes bytes from the lowest up: the low byte of acc XOR the data byte picks the entry, and
    // the rest of acc shifts down by 8.
    for (unsigned i = 0; i < bytes; i++) {
        LLVMValueRef byte = ir_u32(ir, LLVMBuildLShr(b, value, ir_i64(ir, 8 * i), ""));
        LLVMValueRef at = LLVMBuildAnd(b, LLVMBuildXor(b, acc, byte, ""), ir_i32(ir, 0xFF), "");
        LLVMValueRef idx[2] = {ir_i64(ir, 0), ir_u64(ir, at)};
        LLVMValueRef p =
            LLVMBuildInBoundsGEP2(b, LLVMArrayType2(ir->t_i32, 256), table, idx, 2, "");
        LLVMValueRef entry = ir_load(ir, ir->t_i32, p);
        acc = LLVMBuildXor(b, entry, LLVMBuildLShr(b, acc, ir_i32(ir, 8), ""), "");
    }
    return acc;
}
