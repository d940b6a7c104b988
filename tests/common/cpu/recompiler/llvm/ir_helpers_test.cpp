// The IR primitives and inline helpers, compiled into a module of exported wrappers, linked
// with the run-time library and called: flags, conditions, shifts, bit operations,
// divisions, bit-field moves, the exclusive monitor, the dispatch lookup, block zeroing,
// floating-point immediates and the masking of guest addresses. The IR forms of the
// primitives are pinned with FileCheck.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include "common/cpu/recompiler/llvm/support.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

namespace {

// Indexed by helper id, so the order has to match the id enumeration: wrap_helper pastes the entry
// into the export name, and a swapped pair would hand a test the wrong helper under the right
// name. A missing entry at the end would be a null pointer.
const char *const k_names[KIV_IR_HELPER_COUNT] = {
    "adds64",   "adds32",  "subs64",     "subs32", "logic64",   "logic32",  "cond_ok",
    "set_nzcv", "ror64",   "ror32",      "shf64",  "shf32",     "ext64",    "clz64",
    "clz32",    "cls64",   "cls32",      "rbit64", "rbit32",    "rev16_64", "rev32_64",
    "bswap32",  "bswap64", "udiv64",     "udiv32", "sdiv64",    "sdiv32",   "umulh64",
    "smulh64",  "bmask",   "ubfm_",      "sbfm_",  "bfm_",      "ldx",      "stx",
    "ldxp",     "stxp",    "kiv_lookup", "dc_zva", "vfp_imm32", "vfp_imm64"};

// An exported "t_NAME" with the helper's own type that calls it.
void wrap_helper(KivIr *ir, unsigned id)
{
    // The wrapper copies the function type from the helper itself, so a changed helper signature
    // changes the wrapper too. The casts in the tests are not derived from it and have to be
    // updated by hand.
    LLVMValueRef h = ir_helper(ir, id);
    LLVMTypeRef ft = LLVMGlobalGetValueType(h);
    std::string name = std::string("t_") + k_names[id];
    LLVMValueRef f = LLVMAddFunction(ir->mod, name.c_str(), ft);
    // ir_block is given no function, only the unit, so the current function has to be set before
    // the entry block is made.
    ir->fn = f;
    LLVMPositionBuilderAtEnd(ir->b, ir_block(ir, "entry"));
    std::vector<LLVMValueRef> args(LLVMCountParams(f));
    for (unsigned i = 0; i < args.size(); i++)
        args[i] = LLVMGetParam(f, i);
    LLVMValueRef r = ir_call_helper(ir, id, args.data(), (unsigned)args.size());
    // LLVM accepts no value on the return of a void function, so helpers such as logic64 and
    // dc_zva need the other form.
    if (LLVMGetTypeKind(LLVMGetReturnType(ft)) == LLVMVoidTypeKind)
        LLVMBuildRetVoid(ir->b);
    else
        LLVMBuildRet(ir->b, r);
}

// t_mp (mem, address) -> host pointer and t_rd64 (mem, address) -> ir_rd of 64 bits.
void wrap_memory(KivIr *ir)
{
    LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i64};
    for (int rd = 0; rd < 2; rd++) {
        LLVMTypeRef ft = LLVMFunctionType(rd ? ir->t_i64 : ir->t_ptr, params, 2, 0);
        LLVMValueRef f = LLVMAddFunction(ir->mod, rd ? "t_rd64" : "t_mp", ft);
        ir->fn = f;
        // ir_mp and ir_rd take only a guest address. The base they add it to comes from ir->M,
        // here the wrapper's first argument, so a test can supply any memory it likes.
        ir->M = LLVMGetParam(f, 0);
        LLVMPositionBuilderAtEnd(ir->b, ir_block(ir, "entry"));
        LLVMValueRef a = LLVMGetParam(f, 1);
        LLVMBuildRet(ir->b, rd ? ir_rd(ir, a, 64) : ir_mp(ir, a));
    }
}

void *g_dll;
std::string g_error;

// Builds and links the library on the first call and returns the same handle afterwards. The tests
// therefore share one library, including what they write to its variables. A failed build is not
// repeated: later calls return null again, with the first reason still in g_error.
void *dll()
{
    static bool tried;
    if (!tried) {
        tried = true;
        KivIr *ir = new_unit("helpers", '1', &g_error);
        if (!ir)
            return nullptr;
        // kiv_interp_entry is exported along with the wrappers because DispatchLookup stores its
        // own function there.
        std::vector<std::string> exports = {"kiv_interp_entry", "t_mp", "t_rd64"};
        for (unsigned id = 0; id < KIV_IR_HELPER_COUNT; id++) {
            wrap_helper(ir, id);
            exports.push_back(std::string("t_") + k_names[id]);
        }
        wrap_memory(ir);
        g_dll = link_unit(ir, exports, "helpers", &g_error);
    }
    return g_dll;
}

// Finds the wrapper by the helper's name without its "t_" prefix. The cast is unchecked: F has to
// repeat the helper's parameters, result width and KIV_ABI exactly, or the call passes its
// arguments in the wrong places.
template <class F>
F fn(const char *name)
{
    return (F)plat_dl_sym(dll(), (std::string("t_") + name).c_str());
}

// A fatal failure in SetUp makes googletest skip the test body, so no test calls through a null
// symbol when the library could not be built.
class Helpers : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(dll(), nullptr) << g_error; }
};

// The names give the operand width and the number of operands. C64 is the exception, a 64-bit
// operand with a 32-bit result, as the bit counts have.
typedef uint64_t(KIV_ABI *U64_2)(uint64_t, uint64_t);
typedef uint32_t(KIV_ABI *U32_2)(uint32_t, uint32_t);
typedef uint64_t(KIV_ABI *U64_1)(uint64_t);
typedef uint32_t(KIV_ABI *U32_1)(uint32_t);
typedef uint32_t(KIV_ABI *C64)(uint64_t);

// Packs the flags in the architecture's order, N in bit 3 down to V in bit 0, so n = 1 and vf = 1
// give 0b1001. Each field has to hold exactly 0 or 1, since a larger value would spill into its
// neighbour.
uint32_t nzcv(const CPU &c)
{
    return c.n << 3 | c.z << 2 | c.cf << 1 | c.vf;
}

// Carry after a subtraction means that no borrow occurred: 5 - 5 sets C along with Z, while 1 - 2
// leaves it clear and sets only N.
TEST_F(Helpers, FlagsOfAdditionSubtractionAndLogic)
{
    auto adds64 = fn<uint64_t(KIV_ABI *)(CPU *, uint64_t, uint64_t, uint32_t)>("adds64");
    auto adds32 = fn<uint32_t(KIV_ABI *)(CPU *, uint32_t, uint32_t, uint32_t)>("adds32");
    auto subs64 = fn<uint64_t(KIV_ABI *)(CPU *, uint64_t, uint64_t)>("subs64");
    auto subs32 = fn<uint32_t(KIV_ABI *)(CPU *, uint32_t, uint32_t)>("subs32");
    auto logic64 = fn<void(KIV_ABI *)(CPU *, uint64_t)>("logic64");
    auto set_nzcv = fn<void(KIV_ABI *)(CPU *, uint32_t)>("set_nzcv");
    struct Row {
        const char *name;
        int op; // 0 adds64, 1 adds32, 2 subs64, 3 subs32
        uint64_t a, b;
        // Read only by the addition rows; the subtraction helpers take no carry.
        uint32_t carry;
        uint64_t r;
        uint32_t flags; // NZCV
    } rows[] = {
        {"signed overflow", 0, 0x7FFFFFFFFFFFFFFF, 1, 0, 0x8000000000000000, 0b1001},
        {"carry out to zero", 0, ~0ull, 1, 0, 0, 0b0110},
        {"carry in", 0, ~0ull, 0, 1, 0, 0b0110},
        {"carry in, no carry out", 0, 1, 2, 1, 4, 0b0000},
        {"32-bit overflow", 1, 0x7FFFFFFF, 1, 0, 0x80000000, 0b1001},
        {"32-bit carry", 1, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0b1010},
        {"borrow", 2, 1, 2, 0, ~0ull, 0b1000},
        {"equal", 2, 5, 5, 0, 0, 0b0110},
        {"signed underflow", 2, 0x8000000000000000, 1, 0, 0x7FFFFFFFFFFFFFFF, 0b0011},
        {"32-bit borrow", 3, 0, 1, 0, 0xFFFFFFFF, 0b1000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CPU c = {};
        // C and V start set, so a helper that leaves a flag alone instead of clearing it fails the
        // rows that expect 0 there, such as "borrow" with 0b1000.
        c.cf = c.vf = 1;
        // The 32-bit results widen to 64 bits with zeros. In the "32-bit carry" row, 0xFFFFFFFF +
        // 0xFFFFFFFF + 1 is 0x1FFFFFFFF: the low word stays 0xFFFFFFFF, N and C are set, and V is
        // not because -1 + -1 + 1 fits.
        uint64_t got = r.op == 0   ? adds64(&c, r.a, r.b, r.carry)
                       : r.op == 1 ? adds32(&c, (uint32_t)r.a, (uint32_t)r.b, r.carry)
                       : r.op == 2 ? subs64(&c, r.a, r.b)
                                   : subs32(&c, (uint32_t)r.a, (uint32_t)r.b);
        EXPECT_EQ(got, r.r);
        EXPECT_EQ(nzcv(c), r.flags);
    }
    CPU c = {};
    // A logical operation sets N and Z from its result and clears C and V, so both start set here.
    // set_nzcv then has to replace all four flags, N going from 1 back to 0.
    c.cf = c.vf = 1;
    logic64(&c, 0x8000000000000000);
    EXPECT_EQ(nzcv(c), 0b1000u);
    set_nzcv(&c, 0b0111);
    EXPECT_EQ(nzcv(c), 0b0111u);
}

// Tries all 16 flag settings against all 16 condition codes. A code and its odd partner are
// opposites up to LE; AL and NV both hold regardless of the flags.
TEST_F(Helpers, ConditionCodesFollowTheArchitecture)
{
    auto cond_ok = fn<uint32_t(KIV_ABI *)(CPU *, uint32_t)>("cond_ok");
    for (uint32_t flags = 0; flags < 16; flags++) {
        bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
        // EQ NE CS CC MI PL VS VC HI LS GE LT GT LE AL NV
        const bool want[16] = {
            z,    !z,      c,          !c,     n,      !n,           v,
            !v,   c && !z, !(c && !z), n == v, n != v, !z && n == v, !(!z && n == v),
            true, true};
        CPU cpu = {};
        cpu.n = n, cpu.z = z, cpu.cf = c, cpu.vf = v;
        // The result is compared as a number, so a true condition has to be exactly 1 and not just
        // nonzero.
        for (uint32_t cond = 0; cond < 16; cond++)
            EXPECT_EQ(cond_ok(&cpu, cond), (uint32_t)want[cond]) << flags << " " << cond;
    }
}

TEST_F(Helpers, ShiftsRotationsAndExtensions)
{
    auto ror32 = fn<U32_2>("ror32");
    auto ror64 = fn<uint64_t(KIV_ABI *)(uint64_t, uint32_t)>("ror64");
    auto shf64 = fn<uint64_t(KIV_ABI *)(uint64_t, uint32_t, uint32_t)>("shf64");
    auto shf32 = fn<uint32_t(KIV_ABI *)(uint32_t, uint32_t, uint32_t)>("shf32");
    auto ext64 = fn<uint64_t(KIV_ABI *)(uint64_t, uint32_t, uint32_t)>("ext64");
    // Rotations by 0 and by the full width have to return the operand. They are the edge cases
    // because the usual pair of shifts would then shift by the whole width, which LLVM leaves
    // undefined.
    EXPECT_EQ(ror32(0x12345678, 0), 0x12345678u);
    EXPECT_EQ(ror32(0x12345678, 32), 0x12345678u);
    EXPECT_EQ(ror32(0x12345678, 4), 0x81234567u);
    EXPECT_EQ(ror64(1, 1), 0x8000000000000000ull);
    EXPECT_EQ(ror64(0xABC, 64), 0xABCull);
    // The shift kinds are 0 LSL, 1 LSR, 2 ASR and 3 ROR. With the top bit set, LSR by 4 gives
    // 0x08000000000000F0 where ASR gives 0xF8000000000000F0.
    uint64_t x = 0x8000000000000F0Full;
    EXPECT_EQ(shf64(x, 0, 4), x << 4);
    EXPECT_EQ(shf64(x, 1, 4), x >> 4);
    EXPECT_EQ(shf64(x, 2, 4), (uint64_t)((int64_t)x >> 4));
    EXPECT_EQ(shf64(x, 3, 4), (x >> 4) | (x << 60));
    EXPECT_EQ(shf32(0x80000001u, 2, 1), 0xC0000000u);
    EXPECT_EQ(shf32(0x80000001u, 3, 1), 0xC0000000u);
    // Options 0 to 3 zero-extend the low byte, halfword, word or doubleword, and 4 to 7
    // sign-extend them; the shift comes after the extension. The operand has the sign bit set at
    // each width. Option 5 takes 0x8180, extends it to 0xFFFFFFFFFFFF8180 and shifts by 1 to
    // 0xFFFFFFFFFFFF0300.
    struct Row {
        uint32_t option, shift;
        uint64_t want;
    } rows[] = {
        {0, 0, 0x80},
        {1, 0, 0x8180},
        {2, 0, 0x81818180},
        {3, 0, 0x8382818281818180ull},
        {4, 0, ~0ull - 0x7F},
        {5, 1, (~0ull - 0x7E7F) << 1},
        {6, 0, 0xFFFFFFFF81818180ull},
        {7, 2, 0x8382818281818180ull << 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ext64(0x8382818281818180ull, r.option, r.shift), r.want) << r.option;
}

TEST_F(Helpers, BitOperationsMatchTheHost)
{
    auto clz64 = fn<C64>("clz64");
    auto clz32 = fn<U32_1>("clz32");
    auto cls64 = fn<C64>("cls64");
    auto cls32 = fn<U32_1>("cls32");
    auto rbit64 = fn<U64_1>("rbit64");
    auto rbit32 = fn<U32_1>("rbit32");
    auto rev16 = fn<U64_1>("rev16_64");
    auto rev32 = fn<U64_1>("rev32_64");
    auto bswap32 = fn<U32_1>("bswap32");
    auto bswap64 = fn<U64_1>("bswap64");
    auto bmask = fn<uint64_t(KIV_ABI *)(uint32_t)>("bmask");
    EXPECT_EQ(clz64(0), 64u);
    EXPECT_EQ(clz32(0), 32u);
    // cls counts the bits after the sign bit that equal it, so it stops at 63 or 31 and not at the
    // full width. 0x00FF000000000000 has eight leading zeros, one of them the sign, which leaves
    // 7.
    EXPECT_EQ(cls64(0), 63u);
    EXPECT_EQ(cls64(~0ull), 63u);
    EXPECT_EQ(cls32(0), 31u);
    EXPECT_EQ(cls32(0xFFFFFFFF), 31u);
    EXPECT_EQ(cls64(0x00FF000000000000ull), 7u);
    // bmask(n) is a mask of n low ones. Counts of 64 and above saturate to all ones, where a plain
    // shift by n would be undefined.
    EXPECT_EQ(bmask(0), 0u);
    EXPECT_EQ(bmask(5), 31u);
    EXPECT_EQ(bmask(64), ~0ull);
    EXPECT_EQ(bmask(200), ~0ull);
    uint64_t x = 0x0123456789ABCDEFull;
    // A linear congruential step, wrapping modulo 2^64, supplies 64 repeatable operands, so a
    // failure comes back with the same values.
    for (int i = 0; i < 64; i++, x = x * 6364136223846793005ull + 1442695040888963407ull) {
        uint64_t rb = 0;
        for (int k = 0; k < 64; k++)
            rb |= (x >> k & 1) << (63 - k);
        EXPECT_EQ(rbit64(x), rb);
        // Bit k of x lands at bit 63 - k of rb, so the reversal of the low word is found in the
        // upper half of rb.
        EXPECT_EQ(rbit32((uint32_t)x), (uint32_t)(rb >> 32));
        // The growing shift produces many different leading-zero counts. Zero is handled apart
        // because __builtin_clzll has no defined result for it.
        EXPECT_EQ(clz64(x >> (i % 64)),
                  (uint32_t)(x >> (i % 64) ? __builtin_clzll(x >> (i % 64)) : 64));
        EXPECT_EQ(bswap64(x), __builtin_bswap64(x));
        EXPECT_EQ(bswap32((uint32_t)x), __builtin_bswap32((uint32_t)x));
        // The bytes are swapped within each halfword or word, and the units keep their places.
        // 0x0123456789ABCDEF becomes 0x23016745AB89EFCD for rev16 and 0x67452301EFCDAB89 for
        // rev32.
        uint64_t r16 = 0, r32 = 0;
        for (int k = 0; k < 4; k++)
            r16 |= (uint64_t)__builtin_bswap16((uint16_t)(x >> (16 * k))) << (16 * k);
        for (int k = 0; k < 2; k++)
            r32 |= (uint64_t)__builtin_bswap32((uint32_t)(x >> (32 * k))) << (32 * k);
        EXPECT_EQ(rev16(x), r16);
        EXPECT_EQ(rev32(x), r32);
    }
}

// The other form of bit reversal than the host's: LLVM's intrinsic where the host has GFNI.
TEST_F(Helpers, BitReversalWithoutTheAffineTransform)
{
    char err[512] = "";
    KivIr *ir = kiv_ir_new("rbit", '1', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    // A copy of the host's features with GFNI turned off. The unit keeps a pointer to it, so the
    // copy has to outlive code generation and linking, and it has to be in place before
    // wrap_helper emits the helper.
    KivIrFeatures plain = kiv_ir_host;
    plain.gfni = 0;
    ir->features = &plain;
    wrap_helper(ir, KIV_IR_RBIT64);
    std::string why;
    void *lib = link_unit(ir, {"t_rbit64"}, "rbit", &why);
    ASSERT_NE(lib, nullptr) << why;
    auto rbit64 = (U64_1)plat_dl_sym(lib, "t_rbit64");
    ASSERT_NE(rbit64, nullptr);
    EXPECT_EQ(rbit64(1), 0x8000000000000000ull);
    // Compares this library's result with the shared one's, which was built with the host's
    // unmodified features.
    EXPECT_EQ(rbit64(0x0123456789ABCDEFull), fn<U64_1>("rbit64")(0x0123456789ABCDEFull));
    EXPECT_EQ(rbit64(0x00000000000000F1ull), 0x8F00000000000000ull);
}

TEST_F(Helpers, DivisionAndHighMultiplication)
{
    auto udiv64 = fn<U64_2>("udiv64");
    auto udiv32 = fn<U32_2>("udiv32");
    auto sdiv64 = fn<U64_2>("sdiv64");
    auto sdiv32 = fn<U32_2>("sdiv32");
    auto umulh = fn<U64_2>("umulh64");
    auto smulh = fn<U64_2>("smulh64");
    const uint64_t min64 = 0x8000000000000000ull;
    // The guest's division never traps, while an x86 divide faults on both a zero divisor and the
    // most negative value divided by -1. The helpers have to yield 0 for the first and the
    // dividend itself for the second. Quotients round toward zero: -7 / 2 is -3 and -9 / 4 is -2.
    EXPECT_EQ(sdiv64(min64, ~0ull), min64);
    EXPECT_EQ(sdiv64(7, 0), 0u);
    EXPECT_EQ(sdiv64((uint64_t)-7, 0), 0u);
    EXPECT_EQ(sdiv64((uint64_t)-7, 2), (uint64_t)-3);
    EXPECT_EQ(sdiv32(0x80000000u, 0xFFFFFFFFu), 0x80000000u);
    EXPECT_EQ(sdiv32((uint32_t)-9, 4), (uint32_t)-2);
    EXPECT_EQ(udiv64(~0ull, 0), 0u);
    EXPECT_EQ(udiv64(~0ull, 2), ~0ull / 2);
    EXPECT_EQ(udiv32(7, 0), 0u);
    EXPECT_EQ(udiv32(0xFFFFFFFF, 16), 0x0FFFFFFFu);
    // a starts with its top bit set, so it counts as negative for smulh and as large for umulh,
    // and the two high halves differ.
    uint64_t a = 0xFEDCBA9876543210ull, b = 0x0123456789ABCDEFull;
    for (int i = 0; i < 32; i++, a = a * 3 + 17, b = b * 7 + 5) {
        EXPECT_EQ(umulh(a, b), (uint64_t)(((unsigned __int128)a * b) >> 64));
        EXPECT_EQ(smulh(a, b), (uint64_t)(((__int128)(int64_t)a * (int64_t)b) >> 64));
    }
}

// The arguments after the operands are immr, imms and the register width. With imms >= immr, bits
// immr to imms move down to bit 0. Otherwise the low imms + 1 bits move up to bit width - immr:
// immr 56 and imms 55 put 56 bits at bit 8, which is LSL #8.
TEST_F(Helpers, BitFieldMovesOfTheAliases)
{
    auto ubfm = fn<uint64_t(KIV_ABI *)(uint64_t, uint32_t, uint32_t, uint32_t)>("ubfm_");
    auto sbfm = fn<uint64_t(KIV_ABI *)(uint64_t, uint32_t, uint32_t, uint32_t)>("sbfm_");
    auto bfm = fn<uint64_t(KIV_ABI *)(uint64_t, uint64_t, uint32_t, uint32_t, uint32_t)>("bfm_");
    const uint64_t x = 0xF0E1D2C3B4A59687ull;
    EXPECT_EQ(ubfm(x, 4, 63, 64), x >> 4);                      // LSR #4
    EXPECT_EQ(ubfm(x, 56, 55, 64), x << 8);                     // LSL #8
    EXPECT_EQ(ubfm(x, 8, 15, 64), (x >> 8) & 0xFF);             // UBFX #8, #8
    EXPECT_EQ(ubfm(x, 0, 7, 32), x & 0xFF);                     // UXTB
    EXPECT_EQ(sbfm(x, 0, 7, 64), 0xFFFFFFFFFFFFFF87ull);        // SXTB
    EXPECT_EQ(sbfm(x, 0, 15, 32), 0x00000000FFFF9687ull);       // SXTH, 32-bit
    EXPECT_EQ(sbfm(x, 4, 63, 64), (uint64_t)((int64_t)x >> 4)); // ASR #4
    EXPECT_EQ(sbfm(x, 4, 31, 32), (uint64_t)(uint32_t)((int32_t)(uint32_t)x >> 4));
    // Three bits move up to bit 3, and bit 2 of the source is the sign. 0b111 extends to ones all
    // the way up and gives ...F8; 0b011 has a clear sign and gives 3 << 3 = 0x18.
    EXPECT_EQ(sbfm(0x7, 61, 2, 64), 0xFFFFFFFFFFFFFFF8ull); // SBFIZ #3, #3
    EXPECT_EQ(sbfm(0x3, 61, 2, 64), 0x18ull);
    // bfm keeps the destination bits outside the field: the low four bits of 5 replace bits 8 to
    // 11 of all ones, giving ...F5FF.
    EXPECT_EQ(bfm(~0ull, 0x5, 56, 3, 64), 0xFFFFFFFFFFFFF5FFull); // BFI #8, #4
    EXPECT_EQ(bfm(0, x, 4, 7, 64), (x >> 4) & 0xF);               // BFXIL #4, #4
    EXPECT_EQ(bfm(~0ull, 0, 0, 7, 32), 0xFFFFFF00ull);            // 32-bit: upper half clear
}

// Compares bit patterns and not floating-point values, which is why the expected numbers are
// copied into integers. The last row, 0x170, has a bit above the 8-bit immediate and has to give
// the same 1.0 as 0x70.
TEST_F(Helpers, FloatingPointImmediates)
{
    auto imm32 = fn<U32_1>("vfp_imm32");
    auto imm64 = fn<uint64_t(KIV_ABI *)(uint32_t)>("vfp_imm64");
    struct Row {
        uint32_t imm8;
        float f;
        double d;
    } rows[] = {{0x70, 1.0f, 1.0},       {0x00, 2.0f, 2.0}, {0x80, -2.0f, -2.0},
                {0x7F, 1.9375f, 1.9375}, {0x60, 0.5f, 0.5}, {0x1F, 7.75f, 7.75},
                {0x170, 1.0f, 1.0}};
    for (const Row &r : rows) {
        uint32_t fb;
        uint64_t db;
        memcpy(&fb, &r.f, 4);
        memcpy(&db, &r.d, 8);
        EXPECT_EQ(imm32(r.imm8), fb) << std::hex << r.imm8;
        EXPECT_EQ(imm64(r.imm8), db) << std::hex << r.imm8;
    }
}

// The size argument is the log2 of the bytes per register, so 3 means 8 bytes. A store returns 0
// when it was done and 1 when it was refused, and a refused store has to leave memory as it was.
TEST_F(Helpers, ExclusiveMonitor)
{
    auto ldx = fn<uint64_t(KIV_ABI *)(CPU *, uint8_t *, uint64_t, uint32_t)>("ldx");
    auto stx = fn<uint32_t(KIV_ABI *)(CPU *, uint8_t *, uint64_t, uint32_t, uint64_t)>("stx");
    auto ldxp =
        fn<void(KIV_ABI *)(CPU *, uint8_t *, uint64_t, uint32_t, uint64_t *, uint64_t *)>("ldxp");
    auto stxp =
        fn<uint32_t(KIV_ABI *)(CPU *, uint8_t *, uint64_t, uint32_t, uint64_t, uint64_t)>("stxp");
    // The 16-byte exchange near the end needs its address, mem + 32, aligned to 16.
    alignas(16) uint8_t mem[64] = {};
    uint64_t v;
    CPU c = {};
    memcpy(mem + 16, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);

    EXPECT_EQ(ldx(&c, mem, 16, 3), 0x8877665544332211ull);
    EXPECT_EQ(c.excl_on, 1u);
    EXPECT_EQ(stx(&c, mem, 16, 3, 42), 0u);
    memcpy(&v, mem + 16, 8);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(stx(&c, mem, 16, 3, 43), 1u); // the monitor was cleared
    memcpy(&v, mem + 16, 8);
    EXPECT_EQ(v, 42u);

    EXPECT_EQ(ldx(&c, mem, 16, 2), 42u);
    EXPECT_EQ(stx(&c, mem, 16, 3, 7), 1u); // another size
    memcpy(&v, mem + 16, 8);
    EXPECT_EQ(v, 42u);

    EXPECT_EQ(ldx(&c, mem, 16, 0), 42u);
    mem[16] = 9; // changed and changed back: the compare-and-swap still matches
    mem[16] = 42;
    EXPECT_EQ(stx(&c, mem, 16, 0, 5), 0u);
    EXPECT_EQ(mem[16], 5);

    EXPECT_EQ(ldx(&c, mem, 16, 1), 5u);
    mem[16] = 6; // changed: fails
    EXPECT_EQ(stx(&c, mem, 16, 1, 1), 1u);
    EXPECT_EQ(mem[16], 6);

    uint64_t first = 0, second = 0;
    ldx(&c, mem, 32, 3);
    EXPECT_EQ(stxp(&c, mem, 32, 3, 1, 2), 1u); // a single load does not arm a pair store
    memcpy(mem + 32, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ldxp(&c, mem, 32, 2, &first, &second);
    EXPECT_EQ(first, 0x04030201u);
    EXPECT_EQ(second, 0x08070605u);
    // The recorded size also tells pairs from single loads: bit 4 is set for a pair, so a pair of
    // words is 2 | 16 = 18 and cannot match a single access.
    EXPECT_EQ(c.excl_size, 2u | 16u);
    // A pair of words is stored as one 64-bit value with the first register in the low half, hence
    // 0x11223344AABBCCDD.
    EXPECT_EQ(stxp(&c, mem, 32, 2, 0xAABBCCDD, 0x11223344), 0u);
    memcpy(&v, mem + 32, 8);
    EXPECT_EQ(v, 0x11223344AABBCCDDull);

    // The second register comes from mem + 40, which nothing has written yet, so it reads 0.
    ldxp(&c, mem, 32, 3, &first, &second);
    EXPECT_EQ(first, 0x11223344AABBCCDDull);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(stxp(&c, mem, 32, 3, 5, 6), 0u); // through the library's 128-bit exchange
    uint64_t pair[2];
    memcpy(pair, mem + 32, 16);
    EXPECT_EQ(pair[0], 5u);
    EXPECT_EQ(pair[1], 6u);
    EXPECT_EQ(c.excl_on, 0u);
}

// Neither function is called. They only give the lookup two distinct addresses to return.
KIV_ABI void f_dummy(CPU *, uint64_t) {}
KIV_ABI void f_interp(CPU *, uint64_t) {}

// kiv_interp_entry holds the function that the lookup falls back on, so it has to be set before
// the first call.
TEST_F(Helpers, DispatchLookup)
{
    auto lookup = fn<void *(KIV_ABI *)(CPU *, uint64_t)>("kiv_lookup");
    *(GuestFn *)plat_dl_sym(dll(), "kiv_interp_entry") = f_interp;
    // One slot for each 4-byte instruction from code_lo up to, but not including, code_hi: pc
    // 0x1008 is slot (0x1008 - 0x1000) / 4 = 2. Slot 1 is empty, so 0x1004 goes to the interpreter
    // although it is in range. So do the misaligned 0x1002, the end 0x1010 and the addresses
    // outside.
    GuestFn table[4] = {f_dummy, nullptr, f_dummy, f_dummy};
    CPU c = {};
    c.disp = table;
    c.code_lo = 0x1000;
    c.code_hi = 0x1010;
    struct Row {
        uint64_t pc;
        GuestFn want;
    } rows[] = {{0x1000, f_dummy},  {0x1008, f_dummy}, {0x100C, f_dummy},
                {0x1004, f_interp}, {0xFFC, f_interp}, {0x1002, f_interp},
                {0x1010, f_interp}, {0, f_interp},     {~0ull - 3, f_interp}};
    for (const Row &r : rows)
        EXPECT_EQ(lookup(&c, r.pc), (void *)r.want) << std::hex << r.pc;
}

TEST_F(Helpers, BlockZeroingClearsTheAlignedBlock)
{
    auto dc_zva = fn<void(KIV_ABI *)(uint8_t *, uint64_t)>("dc_zva");
    alignas(64) uint8_t mem[256];
    memset(mem, 0xAA, sizeof mem);
    // 64 + 0x3F = 127 is the last byte of the block at 64, so the address has to be rounded down;
    // bytes 63 and 128 show that nothing beyond the block is cleared.
    dc_zva(mem, 64 + 0x3F);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(mem[i], i >= 64 && i < 128 ? 0 : 0xAA) << i;
}

TEST_F(Helpers, GuestAddressesStayInsideTheReservation)
{
    auto mp = fn<uint8_t *(KIV_ABI *)(uint8_t *, uint64_t)>("mp");
    // Never dereferenced, only used for address arithmetic, so nothing needs to be mapped there.
    uint8_t *base = (uint8_t *)0x100000000000ull;
    for (uint64_t a : {0ull, 0x8000000ull, KIV_GUEST_MASK, KIV_GUEST_MASK + 1, ~0ull,
                       0xFFFF800000001234ull, 0x123456789ABCDEFull}) {
        uint8_t *p = mp(base, a);
        EXPECT_GE(p, base) << std::hex << a;
        EXPECT_LE(p, base + KIV_GUEST_MASK) << std::hex << a;
        EXPECT_EQ((uint64_t)(p - base), a & KIV_GUEST_MASK) << std::hex << a;
    }
}

TEST_F(Helpers, WildGuestPointerFaultsInsideTheGuard)
{
    auto rd64 = fn<uint64_t(KIV_ABI *)(uint8_t *, uint64_t)>("rd64");
    // A reservation laid out as the runtime's: the span and its guard, nothing accessible
    // but the first page.
    uint64_t size = KIV_GUEST_MASK + 1 + KIV_GUEST_GUARD;
    // MAP_NORESERVE keeps the large span from being charged against memory; PROT_NONE makes every
    // access fault until a page is opened.
    void *res = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(res, MAP_FAILED);
    ASSERT_EQ(mprotect(res, 4096, PROT_READ | PROT_WRITE), 0);
    uint8_t *mem = (uint8_t *)res;
    memcpy(mem + 8, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(rd64(mem, 8), 0x0807060504030201ull);
    EXPECT_EQ(rd64(mem, KIV_GUEST_MASK + 1 + 8), 0x0807060504030201ull); // wraps to 8
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's own fault handler reports the fault and exits.
    const auto fault = ::testing::ExitedWithCode(1);
    const char *said = "SEGV";
#else
    const auto fault = ::testing::KilledBySignal(SIGSEGV);
    const char *said = "";
#endif
    // The death test runs the read in a child process, so this one survives to unmap the span. The
    // address masks to KIV_GUEST_MASK - 3, and an 8-byte read there runs four bytes past the span
    // into the guard.
    EXPECT_EXIT(rd64(mem, ~0ull - 3), fault, said);
    EXPECT_EXIT(rd64(mem, 0x4000000000ull + 0x10000), fault, said);
    munmap(res, size);
}

TEST(IrPrims, FormsOfTheAccesses)
{
    // This test does not use the fixture and so does not go through dll(); it initialises the code
    // generator itself.
    char err[512] = "";
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    KivIr *ir = kiv_ir_new("prims", '1', err, sizeof err);
    ASSERT_NE(ir, nullptr) << err;
    LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i64};
    ir->fn = LLVMAddFunction(ir->mod, "prims", LLVMFunctionType(ir->t_void, params, 2, 0));
    LLVMPositionBuilderAtEnd(ir->b, ir_block(ir, "entry"));
    ir->c = LLVMGetParam(ir->fn, 0);
    // The memory base is loaded from the CPU structure, so ir->c has to be set first and ir->M
    // before any guest access below.
    ir->M = ir_cpu_load(ir, ir->t_ptr, ir_off_mem);
    LLVMValueRef a = LLVMGetParam(ir->fn, 1);
    // Register 31 has two meanings: ir_rx and ir_setx treat it as the zero register, ir_x and
    // ir_set_x as the stack pointer.
    ir_setx(ir, 1, ir_rx(ir, 31));              // XZR reads 0
    ir_setx(ir, 31, ir_x(ir, 31));              // XZR writes nothing
    ir_set_x(ir, 31, ir_i64(ir, 0x10));         // SP
    ir_set_x(ir, 2, ir_u32(ir, ir_x(ir, 3)));   // 32-bit result, zero-extended
    ir_set_ve(ir, 4, 0, 3, ir_ve(ir, 5, 3, 1)); // bytes 8-15 of v5 into byte 3 of v4
    ir_wr(ir, a, 16, ir_rd(ir, a, 32));
    ir_strel(ir, a, 64, ir_ldacq(ir, a, 32));
    // The function is only printed, never run: what counts is the form of the 16-byte load and
    // store, not the values.
    LLVMValueRef q1 = ir_local(ir, ir_v128(ir));
    LLVMValueRef q2 = ir_local(ir, ir_v128(ir));
    ir_rdq(ir, q1, a);
    ir_wrq(ir, a, q2);
    ir_fence(ir);
    ir_yield(ir);
    LLVMBuildRetVoid(ir->b);
    char *text = kiv_ir_text(ir);
    std::string t = text;
    LLVMDisposeMessage(text);

    // The same barrier on a target that is not x86-64 has no pause.
    KivIr *other = kiv_ir_new("other", '1', err, sizeof err);
    ASSERT_NE(other, nullptr) << err;
    // ir_yield is given only the unit, so the target has to be set on the module before the call
    // for it to affect the form chosen.
    LLVMSetTarget(other->mod, "aarch64-unknown-linux-gnu");
    other->fn = LLVMAddFunction(other->mod, "y", LLVMFunctionType(other->t_void, nullptr, 0, 0));
    LLVMPositionBuilderAtEnd(other->b, ir_block(other, "entry"));
    ir_yield(other);
    LLVMBuildRetVoid(other->b);
    char *otext = kiv_ir_text(other);
    // Both texts are joined so that one set of checks covers the x86-64 form and then the other.
    t += otext;
    LLVMDisposeMessage(otext);
    kiv_ir_free(other);
    kiv_ir_free(ir);
    EXPECT_EQ(file_check(t, "prims.txt", "PRIMS"), "") << t;
}

} // namespace
