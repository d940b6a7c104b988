// Translated Maxwell programs run on lavapipe as compute shaders. Every invocation loads
// eight input words from global buffer 0, runs the row's instructions on R0..R7 and stores
// R8..R15 back; the expected words come from a small reference model of each instruction,
// written from the instruction rules and kept in the table beside the cases.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/masm.h"
#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Builds short shader programs, translates them to SPIR-V, validates and runs the modules, and
// compares R8 to R15 of the 256 invocations with a host model that steps an St. A Case pairs an
// instruction body with its model; frame wraps the body, run executes it and check_program
// compares. Tests whose results cross lanes go through check_group, which needs g_subgroup
// measured beforehand. g_cbuf1 is shared state: a test that needs a constant-buffer table fills it
// before run, and the control-flow test clears it around each program.
constexpr uint32_t N = 256;           // invocations, one workgroup
// Invocation i owns the 64-byte record at BASE + 64 * i: words 0 to 7 are its inputs and words 8
// to 15 its results. Invocation 3, for example, reads at 0x100C0 and stores at 0x100E0.
constexpr uint32_t BASE = 0x10000;    // the global buffer's address, in constant buffer 0
// It is a byte offset, so host arrays and the cbuf operand both divide it by 4 and use word 0x44.
constexpr uint32_t BASE_WORD = 0x110; // its byte offset there

// The reference model's machine state: registers, predicates and the four flags.
struct St {
    // The zero start is part of the comparison. A reference leaves a register alone when the
    // program should not write it, and the check then expects 0 there, which also catches stray
    // writes.
    uint32_t r[256] = {};
    // Entry 7 is the constant true predicate. The models do not write it, and r_preds leaves it
    // out.
    bool p[8] = {false, false, false, false, false, false, false, true};
    bool cc_c = false, cc_o = false, cc_z = false, cc_s = false;
    // Filled in by the checkers as the invocation index modulo g_subgroup, or left at 0 by
    // check_program while the size is still unmeasured.
    uint32_t lane = 0; // subgroup invocation index
};

using Ref = std::function<void(St &)>;

// The body holds just the instructions under test, without loads, stores or exit. The reference
// starts with R0 to R7 already loaded and has to follow the instructions in order, because flags
// and predicates written by one step are read by later ones.
struct Case {
    const char *name;
    std::vector<uint64_t> body;
    Ref ref;
};

uint32_t bit(uint32_t v, int n)
{
    return (v >> n) & 1;
}
int32_t s32(uint32_t v)
{
    return static_cast<int32_t>(v);
}

// ---- Reference model (the instruction rules, evaluated on the host) ----

uint32_t r_add(St &s, uint32_t l, uint32_t r, uint32_t avg, bool x, bool cc)
{
    // Without .X and .CC the result is plain arithmetic modulo 2^32 and the flags stay as they
    // were, so an earlier .CC result survives such an addition.
    if (!x && !cc) {
        switch (avg) {
        case 1: return l - r;
        case 2: return r - l;
        case 3: return l + r + 1;
        default: return l + r;
        }
    }
    // The flag path turns a subtraction into l + ~r + 1, so C set means that no borrow happened. 5
    // - 3 carries out and gives C = 1, while 3 - 5 gives 0xFFFFFFFE with C = 0. The comparison
    // models rely on this sense.
    if (avg == 1)
        r = ~r;
    if (avg == 2)
        l = ~l;
    uint32_t sum0 = l + r;
    bool carry0 = sum0 < l;
    // The old carry has to be read here, before the flag block below overwrites cc_c.
    uint32_t cin = (avg ? 1 : 0) + (x && s.cc_c ? 1 : 0);
    uint32_t sum = sum0 + cin;
    if (cc) {
        // The sum is made in two steps and either can carry. With l = 0xFFFFFFFF, r = 0 and a
        // carry-in of 1, the first step does not wrap but the second goes to 0, which is below
        // sum0, so C is set.
        s.cc_c = carry0 || sum < sum0;
        // Signed overflow means both addends have the same sign and the sum has the other, as in
        // 0x7FFFFFFF + 1. For a subtraction l or r has been inverted by now, so the same test
        // holds.
        s.cc_o = (((sum ^ l) & ~(l ^ r)) >> 31) != 0;
        // With .X the old Z is ANDed in, so after a chain of low and high words Z tells whether
        // the whole 64-bit result is zero. A low word of 1 and a high word of 0 leave Z clear.
        s.cc_z = sum == 0 && (!x || s.cc_z);
        s.cc_s = sum >> 31;
    }
    return sum;
}

uint32_t r_flags(const St &s) // P2R of the condition codes: Z, S, C, O
{
    // Z lands in bit 0, S in bit 1, C in bit 2 and O in bit 3. A result of zero with a carry out
    // therefore reads as 5. The R2P case lists its flag pointers in this same order.
    return s.cc_z | s.cc_s << 1 | s.cc_c << 2 | s.cc_o << 3;
}

uint32_t r_preds(const St &s)
{
    uint32_t v = 0;
    // Stops before predicate 7, which matches the 0x7F mask that p2r_p encodes.
    for (int i = 0; i < 7; i++)
        v |= s.p[i] << i;
    return v;
}

void r_logic_flags(St &s, uint32_t v)
{
    // Non-arithmetic results clear C and O rather than keep them, so a carry left by an earlier
    // addition is gone after such an instruction writes the flags.
    s.cc_c = s.cc_o = false;
    s.cc_z = v == 0;
    s.cc_s = v >> 31;
}

// The code works as a mask: 1 admits less, 2 equal and 4 greater. So 3 is less or equal, 5 is less
// or greater (not equal), 6 is greater or equal, 0 is never and 7 is always.
bool r_cmp(uint32_t code, bool sgn, uint32_t a, uint32_t b)
{
    bool lt = sgn ? s32(a) < s32(b) : a < b, gt = sgn ? s32(b) < s32(a) : b < a;
    switch (code) {
    case 0: return false;
    case 1: return lt;
    case 2: return a == b;
    case 3: return !gt;
    case 4: return gt;
    case 5: return a != b;
    case 6: return !lt;
    default: return true;
    }
}

bool r_icmp_x(const St &s, uint32_t code, bool sgn, uint32_t a, uint32_t b)
{
    // The two constant codes ignore operands and flags alike, so they leave before the flag logic.
    if (code == 0 || code == 7)
        return code == 7;
    // Compares the high words of a 64-bit pair while Z and C describe the subtraction of the low
    // words. Less-or-equal and greater-or-equal are first reduced to their strict forms, because
    // equal high words do not decide the result: the low words do, through the flags.
    uint32_t sc = code == 3 ? 1 : code == 6 ? 4 : code;
    bool strict = r_cmp(sc, sgn, a, b), eq = a == b, Z = s.cc_z, C = s.cc_c;
    switch (code) {
    case 2: return eq && Z;
    // With equal high words the pair is less or equal when the low difference was zero (Z) or
    // borrowed (C clear). For 1:0 against 1:1 the low step 0 - 1 borrows, C is 0 and the answer is
    // true.
    case 3: return strict || (eq && (Z || !C));
    case 4: return strict || (eq && !Z && C);
    case 5: return strict || !Z;
    case 1: return strict || (eq && !C);
    default: return strict || (eq && C);
    }
}

bool r_combine(uint32_t op, bool v, bool p)
{
    // Operations 0, 1 and 2 are AND, OR and XOR; any other value passes v through and ignores p.
    return op == 0 ? v && p : op == 1 ? v || p : op == 2 ? v != p : v;
}

uint32_t r_prmt(uint32_t a, uint32_t c, uint32_t sel, uint32_t mode)
{
    // Bit 2 of the index picks c over a and the low two bits pick the byte; higher bits are
    // ignored. That makes the eight bytes a ring, so s - i may go below zero: s = 0 and i = 1
    // gives index 7, the top byte of c.
    auto byte = [&](uint32_t idx) { return ((idx & 4 ? c : a) >> ((idx & 3) * 8)) & 0xFF; };
    uint32_t s = sel & 3, d = 0;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t b;
        switch (mode) {
        // Each result byte has its own selector nibble, and bit 3 of the nibble replaces the byte
        // by eight copies of its sign bit. Selector 0x8F42 gives, from the low byte up: byte 2 of
        // a, byte 0 of c, the sign of c's byte 3 and the sign of a's byte 0.
        case 0: {
            uint32_t n = (sel >> (4 * i)) & 15;
            b = byte(n);
            if (n & 8)
                b = b & 0x80 ? 0xFF : 0;
            break;
        }
        case 1: b = byte(s + i); break;
        case 2: b = byte(s - i); break;
        case 3: b = byte(s); break;
        case 4: b = byte(std::max(s, i)); break;
        case 5: b = byte(std::min(s, i)); break;
        // Bit 0 of the selector picks one half of a, and i & 1 repeats that half in both halves of
        // the result. Operand c is not reached, as the index stays below 4.
        default: b = byte(2 * (sel & 1) + (i & 1)); break;
        }
        d |= b << (8 * i);
    }
    return d;
}

uint32_t r_lop3(uint32_t a, uint32_t b, uint32_t c, uint32_t table)
{
    // ORs together the minterms that the table enables. Bit i of the table is the result where a,
    // b and c have the bits of i, with a as the highest. 0x80 is therefore a & b & c, and 0xCA
    // sets entries 1, 3, 6 and 7, which is a ? b : c.
    uint32_t r = 0;
    for (int i = 0; i < 8; i++)
        if ((table >> i) & 1)
            r |= (i >= 4 ? a : ~a) & (i & 2 ? b : ~b) & (i & 1 ? c : ~c);
    return r;
}

uint32_t r_shf(uint32_t low, uint32_t high, uint32_t amount, bool left, bool wide, bool wrap,
               bool arith)
{
    // A left shift returns the high word of the shifted pair and a right shift the low word.
    // Counts either wrap to the pair's width or clamp, to 63 for 64-bit types and to 32 otherwise;
    // at 32 the whole other word moves in.
    uint32_t n = wrap ? amount & (wide ? 63 : 31) : std::min(amount, wide ? 63u : 32u);
    uint32_t m = n & 31, r = (32 - n) & 31;
    uint32_t shrt = left ? (high << m) | (low >> r) : (low >> m) | (high << r);
    // For a count of 0 both m and r are 0, so the expression above has ORed the two words
    // together. The unshifted word has to replace it.
    if (n == 0)
        shrt = left ? high : low;
    // Only meaningful for counts of 32 and up; below that the mask just keeps the shift in range
    // and the value is dropped by the final choice. Count 40 to the right gives q = 8, so the
    // result is high >> 8, filled with the sign when arith is set.
    uint32_t q = (n - 32) & 31;
    uint32_t lng = left ? low << q : arith ? static_cast<uint32_t>(s32(high) >> q) : high >> q;
    return n < 32 ? shrt : lng;
}

uint32_t r_bfe(uint32_t a, uint32_t b, bool sgn, bool rev)
{
    // The bits are reversed before the position is applied, so positions count from the original
    // top bit.
    if (rev) {
        uint32_t x = 0;
        for (int i = 0; i < 32; i++)
            x |= bit(a, i) << (31 - i);
        a = x;
    }
    uint32_t pos = b & 0xFF, len = (b >> 8) & 0xFF;
    // A position past the word is pulled to bit 31, which matters for signed extraction. With b =
    // 0x0828 the position is 40 and the length 8; off becomes 31, the length is cut to 1, and the
    // result is 32 copies of bit 31. The unsigned form gives 0 instead.
    uint32_t off = std::min(pos, 31u);
    len = std::min(len, 32 - off);
    bool ok = len != 0 && (sgn || pos < 32);
    if (!ok)
        return 0;
    uint32_t v = a >> off;
    // The guard avoids a shift by 32, which C++ leaves undefined; a full-width field needs neither
    // mask nor sign extension.
    if (len < 32)
        v &= (1u << len) - 1;
    if (sgn && len < 32 && (v >> (len - 1)) & 1)
        v |= ~((1u << len) - 1);
    return v;
}

uint32_t r_flo(uint32_t x, bool inv, bool sgn, bool sh)
{
    if (inv)
        x = ~x;
    // For a signed search a negative value is inverted, so the search finds the highest bit that
    // differs from the sign. 0xFFFFFF80 becomes 0x7F and yields 6.
    if (sgn && s32(x) < 0)
        x = ~x;
    // Stays -1 when no bit is set, which turns into 0xFFFFFFFF in the result.
    int idx = -1;
    for (int i = 31; i >= 0; i--)
        if (bit(x, i)) {
            idx = i;
            break;
        }
    uint32_t r = static_cast<uint32_t>(idx);
    // Turns the index into the left shift that would bring the bit to the top: 0x80 gives 31 - 7 =
    // 24. Zero input skips this step, so its 0xFFFFFFFF is kept.
    if (sh && x)
        r = 31 - r;
    return r;
}

uint32_t r_i2i(uint32_t x, uint32_t dst, uint32_t src, bool osg, bool isg, uint32_t selb, bool neg,
               bool ab, bool sat)
{
    // The order of the steps is part of the rule: extract and extend, absolute value, negation,
    // saturation, then truncation. The selector counts bytes even for half-word sources, so selb =
    // 2 takes the upper half.
    if (src < 2) {
        uint32_t w = 8u << src;
        x = (x >> (8 * selb)) & ((1u << w) - 1);
        if (isg && (x >> (w - 1)) & 1)
            x |= ~((1u << w) - 1);
    }
    // Taking the absolute value before the negation makes the two together give -|x|. 0x80000000
    // has no positive counterpart and stays as it is.
    if (ab && s32(x) < 0)
        x = 0 - x;
    if (neg)
        x = 0 - x;
    if (sat) {
        if (dst < 2) {
            // Gives 0x7F or 0xFF for bytes and 0x7FFF or 0xFFFF for halves. For signed to signed,
            // ~hi is the matching lower bound: ~0x7F read as signed is -128.
            uint32_t hi = (osg ? 0x7FFFFFFFu : 0xFFFFFFFFu) >> (dst == 0 ? 24 : 16);
            if (isg && osg)
                x = static_cast<uint32_t>(std::min(std::max(s32(x), s32(~hi)), s32(hi)));
            else if (isg)
                x = std::min(s32(x) < 0 ? 0u : x, hi);
            else
                x = std::min(x, hi);
        } else if (osg != isg) {
            // A 32-bit result only needs clamping when the signedness changes: negative values
            // become 0 on the way to unsigned, and values above 0x7FFFFFFF are capped on the way
            // to signed.
            x = isg ? (s32(x) < 0 ? 0 : x) : std::min(x, 0x7FFFFFFFu);
        }
    }
    // A narrow result is stored zero-extended, even for a signed destination, so -1 as a byte
    // reads back as 0x000000FF.
    if (dst < 2)
        x &= (1u << (8u << dst)) - 1;
    return x;
}

uint32_t r_xmad_half(uint32_t v, bool high, bool sgn)
{
    // After extension the caller can multiply two halves as plain uint32_t: the product modulo
    // 2^32 has the right bits for every mix of signs.
    uint32_t h = high ? v >> 16 : v & 0xFFFF;
    return sgn ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h))) : h;
}

uint32_t r_mul_high(uint32_t a, uint32_t b, bool sa, bool sb)
{
    // Each operand is widened by its own signedness. The product needs more than a signed 64-bit
    // type, as 0xFFFFFFFF squared is 0xFFFFFFFE00000001. For -1 signed times 1 the 128-bit product
    // is -1, and its high word comes out as 0xFFFFFFFF.
    int64_t x = sa ? s32(a) : static_cast<int64_t>(a);
    int64_t y = sb ? s32(b) : static_cast<int64_t>(b);
    // The 64-bit product's high word, exact also for mixed signedness.
    __int128 p = static_cast<__int128>(x) * y;
    return static_cast<uint32_t>(static_cast<uint64_t>(p >> 32));
}

// ---- Assembler shorthands ----

MI R(int id)
{
    return I(id);
}
// A 20-bit immediate operand (sign in bit 56).
MI &imm(MI &m, uint32_t v)
{
    // Only the low 19 bits and bit 31 of v are encoded, so v must be a sign-extended 20-bit value.
    // 0xFFFFFFF0 is stored as 0x7FFF0 with the sign bit and means -16 again; bits 19 to 30 of any
    // other value would be lost.
    return m.f(20, 19, v & 0x7FFFF).f(56, 1, (v >> 31) & 1);
}
MI Ri(int id, uint32_t v)
{
    // The local is needed because imm edits its argument in place through a non-const reference.
    MI m = I(id);
    return imm(m, v);
}
// P2R of the flags into D (mask 0xF), and of the predicates (mask 0x7F).
MI p2r_cc(uint32_t d)
{
    // Bit 40 selects the flags instead of the predicates. RZ as the A operand makes every bit
    // outside the mask read as 0, so D equals r_flags exactly.
    MI m = I(O_P2R_I).d(d).a(255).f(40, 1, 1);
    return imm(m, 0xF);
}
MI p2r_p(uint32_t d)
{
    MI m = I(O_P2R_I).d(d).a(255);
    return imm(m, 0x7F);
}

// The frame around a row's body: load R0..R7 of this invocation, store R8..R15.
void prologue(MProg &p)
{
    // R30 gets the buffer address, R31 the invocation index and R32 = (R31 << 6) + R30, the
    // record's address. The epilogue stores through R32, so a body must leave that register alone;
    // the bodies here keep their temporaries at R20 to R22.
    p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    p.emit(I(O_S2R).d(31).f(20, 8, 33));
    p.emit(I(O_ISCADD_R).d(32).a(31).b(30).f(39, 5, 6));
    p.emit(I(O_LDG).d(0).a(32).f(48, 3, 6).off(0));
    p.emit(I(O_LDG).d(4).a(32).f(48, 3, 6).off(16));
}

// The stores and the exit; returns the index of the first store.
int64_t epilogue(MProg &p)
{
    // Stores go to bytes 32 to 63 of the record, past the inputs. An invocation that ends before
    // reaching them leaves the zeros that run put there, and some control-flow cases depend on
    // that.
    int64_t at = p.emit(I(O_STG).d(8).a(32).f(48, 3, 6).off(32));
    p.emit(I(O_STG).d(12).a(32).f(48, 3, 6).off(48));
    p.emit(I(O_EXIT));
    return at;
}

MProg frame(const std::vector<uint64_t> &body)
{
    // Fits straight-line bodies. Programs with branches call prologue and epilogue themselves,
    // because their labels need the real instruction positions.
    MProg p;
    prologue(p);
    for (uint64_t w : body)
        p.emit(w);
    epilogue(p);
    return p;
}

std::vector<uint32_t> inputs()
{
    // Edge values for the models: zero, one, the signed extremes, shift counts around 32,
    // half-word limits and values with the byte or half-word sign bit set.
    static const uint32_t v[16] = {0,  1,      0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 31,   32,     33,
                                   40, 0xFFFF, 0x10000,    0x12345678, 0x89ABCDEF, 0x80, 0xFF80, 2};
    std::vector<uint32_t> in(N * 8);
    // The seed is fixed, so each run sees the same inputs, and it must not be zero, since this
    // xorshift generator would then yield zeros for ever.
    uint32_t x = 0x2545F491;
    for (uint32_t i = 0; i < N; i++) {
        in[i * 8 + 0] = v[i % 16];
        // Together with R0 this walks all 256 ordered pairs of the table once, which is why 256
        // invocations suffice. R2 and R3 step through the table by 7 and 5; both depend on i % 16
        // alone, so they are tied to R0 and do not form further combinations.
        in[i * 8 + 1] = v[i / 16 % 16];
        in[i * 8 + 2] = v[(i * 7 + 3) % 16];
        for (int k = 3; k < 8; k++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // R3 takes a table value, yet the generator has still advanced for it. R4 to R7 get
            // the pseudo-random words.
            in[i * 8 + k] = k == 3 ? v[(i * 5 + 1) % 16] : x;
        }
    }
    return in;
}

struct Translated {
    // Empty when the translator refused the program; reason is then filled in. Callers test this
    // vector to tell the two outcomes apart.
    std::vector<uint32_t> words;
    std::string reason;
};

Translated translate(const MProg &p, int can_subgroup = 1)
{
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si{};
    // One workgroup holds all N invocations, so a single group covers the whole input table.
    si.cs_local[0] = N;
    si.cs_local[1] = si.cs_local[2] = 1;
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 5, &si, &count,
                                  0, 1, 1, can_subgroup);
    Translated t;
    if (!w) {
        t.reason = si.unsupported ? si.first_unsupported : "no module";
        return t;
    }
    // The translator hands back a malloc-style array that the caller owns, so the words are copied
    // and the array is released with free.
    t.words.assign(w, w + count);
    free(w);
    return t;
}

// Used twice in a run: the translator reads it through read_cbuf while it resolves branch tables,
// and the program sees the same words as bound buffer 1.
std::vector<uint32_t> g_cbuf1; // constant buffer 1 of the run, empty when unused

int read_cbuf(uint32_t index, uint32_t offset, uint32_t *out)
{
    // Returns 0 for another buffer or a word past the table, and the output is then left
    // untouched. The check uses the real table length, although the bound buffer is padded with
    // zeros to 64 KiB.
    if (index != 1 || offset / 4 >= g_cbuf1.size())
        return 0;
    *out = g_cbuf1[offset / 4];
    return 1;
}

// Runs one program over the inputs; out receives R8..R15 of every invocation.
std::string run(const MProg &p, const std::vector<uint32_t> &in, std::vector<uint32_t> &out)
{
    // The hook is global to the translator, so it is set just around the translate call and
    // cleared right after. A later direct call to translate then does not see an old table.
    g_shader_cb_read = g_cbuf1.empty() ? nullptr : read_cbuf;
    Translated t = translate(p);
    g_shader_cb_read = nullptr;
    // Failures come back as text with a prefix for the stage that failed, and an empty string
    // means success. Callers compare with "" so that the reason shows up in the test log.
    if (t.words.empty())
        return "refused: " + t.reason;
    std::string val = spv_validate(t.words.data(), t.words.size());
    if (!val.empty())
        return "spirv-val: " + val;
    std::vector<uint32_t> cbuf(16384, 0);
    cbuf[BASE_WORD / 4] = BASE;
    std::vector<uint32_t> mem(N * 16, 0);
    // Input records have 8 words but buffer records have 16, so each one is spread out and its
    // result half stays zero.
    for (uint32_t i = 0; i < N; i++)
        std::copy_n(&in[i * 8], 8, &mem[i * 16]);
    // The storage buffer has to stay at index 1, as the results are read from bufs[1] after the
    // run. The optional constant buffer is therefore appended behind it.
    std::vector<VkhBuffer> bufs = {{0, true, cbuf}, {18, false, mem}};
    if (!g_cbuf1.empty()) {
        // Padded to the full bank of 16384 words; the table must not be longer than that, or the
        // copy would run past the end.
        std::vector<uint32_t> c1(16384, 0);
        std::copy(g_cbuf1.begin(), g_cbuf1.end(), c1.begin());
        bufs.push_back({1, true, c1});
    }
    std::string err = vkh_run_compute(t.words, bufs);
    if (!err.empty())
        return err;
    out.assign(N * 8, 0);
    for (uint32_t i = 0; i < N; i++)
        std::copy_n(&bufs[1].data[i * 16 + 8], 8, &out[i * 8]);
    return "";
}

// Stays 0 until measure_subgroup succeeds in reading the lanes. check_program copes with 0, but
// check_group and the lane models divide by it.
uint32_t g_subgroup = 0; // lavapipe's subgroup size, measured once

void check_program(const char *name, const MProg &p, const Ref &ref)
{
    std::vector<uint32_t> in = inputs(), out;
    std::string err = run(p, in, out);
    // A fatal assertion leaves only this function, so check_all still goes on to the remaining
    // cases.
    ASSERT_EQ(err, "") << name;
    int bad = 0;
    // The limit is tested between invocations, not between registers. A broken instruction thus
    // reports a few invocations in full instead of flooding the log with 256.
    for (uint32_t i = 0; i < N && bad < 4; i++) {
        // Each invocation gets a fresh state, so neither registers nor flags leak from one to the
        // next.
        St s;
        std::copy_n(&in[i * 8], 8, s.r);
        s.lane = g_subgroup ? i % g_subgroup : 0;
        ref(s);
        for (int k = 0; k < 8; k++)
            if (out[i * 8 + k] != s.r[8 + k]) {
                ADD_FAILURE() << name << ": invocation " << i << " R" << 8 + k << " = 0x"
                              << std::hex << out[i * 8 + k] << ", the rules give 0x" << s.r[8 + k]
                              << " (inputs 0x" << in[i * 8] << " 0x" << in[i * 8 + 1] << " 0x"
                              << in[i * 8 + 2] << " 0x" << in[i * 8 + 3] << ")";
                bad++;
            }
    }
}

void check(const Case &c)
{
    check_program(c.name, frame(c.body), c.ref);
}

void check_all(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        check(c);
}

// ---- Integer instructions ----

TEST(ShaderProgramExec, Additions)
{
    std::vector<Case> cases;
    for (uint32_t avg = 0; avg < 4; avg++)
        cases.push_back({"IADD avg", {R(O_IADD_R).d(8).a(0).b(1).f(48, 2, avg)}, [avg](St &s) {
                             s.r[8] = r_add(s, s.r[0], s.r[1], avg, false, false);
                         }});
    // The flags are moved into R9 by a P2R straight after the addition, as only registers R8 to
    // R15 can be compared.
    for (uint32_t avg = 0; avg < 4; avg++)
        cases.push_back({"IADD.CC avg and its flags",
                         {R(O_IADD_R).d(8).a(0).b(1).f(48, 2, avg).f(47, 1, 1), p2r_cc(9)},
                         [avg](St &s) {
                             s.r[8] = r_add(s, s.r[0], s.r[1], avg, false, true);
                             s.r[9] = r_flags(s);
                         }});
    // R1:R0 does not hold the second operand here: the low words are R0 and R2, the high words R1
    // and R3. The flags in R10 come from the high step, where Z also covers the low word.
    cases.push_back({"a 64-bit sum through IADD.CC and IADD.X",
                     {R(O_IADD_R).d(8).a(0).b(2).f(47, 1, 1),
                      R(O_IADD_R).d(9).a(1).b(3).f(43, 1, 1).f(47, 1, 1), p2r_cc(10)},
                     [](St &s) {
                         s.r[8] = r_add(s, s.r[0], s.r[2], 0, false, true);
                         s.r[9] = r_add(s, s.r[1], s.r[3], 0, true, true);
                         s.r[10] = r_flags(s);
                     }});
    cases.push_back(
        {"IADD immediate and constant forms, RZ reads zero, a write to RZ is dropped",
         {Ri(O_IADD_I, 0xFFFFFFF0u).d(8).a(0), R(O_IADD_C).d(9).a(255).cbuf(0, BASE_WORD / 4),
          R(O_IADD_R).d(255).a(0).b(1), R(O_IADD_R).d(10).a(255).b(255)},
         [](St &s) {
             s.r[8] = s.r[0] - 16;
             s.r[9] = BASE;
             s.r[10] = 0;
         }});
    cases.push_back({"IADD32I with .CC, then .X",
                     {R(O_IADD32I).d(8).a(0).imm32(0x80000001).f(52, 1, 1),
                      R(O_IADD32I).d(9).a(1).imm32(0x7FFFFFFF).f(53, 1, 1).f(52, 1, 1), p2r_cc(10)},
                     [](St &s) {
                         s.r[8] = r_add(s, s.r[0], 0x80000001, 0, false, true);
                         s.r[9] = r_add(s, s.r[1], 0x7FFFFFFF, 0, true, true);
                         s.r[10] = r_flags(s);
                     }});
    cases.push_back({"ISCADD and ISCADD32I",
                     {R(O_ISCADD_R).d(8).a(0).b(1).f(39, 5, 3),
                      R(O_ISCADD_R).d(9).a(0).b(1).f(39, 5, 31).f(48, 2, 1),
                      R(O_ISCADD32I).d(10).a(2).imm32(0x11).f(53, 5, 4)},
                     [](St &s) {
                         s.r[8] = (s.r[0] << 3) + s.r[1];
                         // A shift by 31 keeps only bit 0 of R0, so the first term is either 0 or
                         // 0x80000000 before R1 is taken off.
                         s.r[9] = (s.r[0] << 31) - s.r[1];
                         s.r[10] = (s.r[2] << 4) + 0x11;
                     }});
    auto iadd3 = [](St &s, uint32_t a, uint32_t b, uint32_t c, uint32_t shift, bool x, bool cc) {
        uint32_t sum = a + b;
        bool carry0 = sum < a;
        // The first sum is shifted before C is added. The right shift keeps the carry as bit 16:
        // 0xFFFFFFFF + 1 wraps to 0 with a carry, so the shifted value is 0x10000. The left shift
        // discards it.
        if (shift == 2)
            sum <<= 16;
        else if (shift == 1)
            sum = (sum >> 16) | (carry0 ? 0x10000 : 0);
        uint32_t r = sum + c;
        bool carry1 = r < sum, carry2 = false;
        if (x) {
            uint32_t r2 = r + (s.cc_c ? 1 : 0);
            carry2 = r2 < r;
            r = r2;
        }
        if (cc) {
            // The first addition's carry counts only in the unshifted modes, since the right shift
            // has already used it as a data bit. O is not assigned at all, because the instruction
            // is expected to keep it.
            s.cc_c = carry1 || carry2 || ((shift == 0 || shift == 3) && carry0);
            s.cc_z = r == 0 && (!x || s.cc_z);
            s.cc_s = r >> 31;
        }
        return r;
    };
    // The two additions up front raise O through 0x7FFFFFFF + 1, so the P2R results show whether
    // IADD3 really leaves it alone. The second IADD3 takes the first one's carry, and its
    // reference call must therefore come after it.
    for (uint32_t shift = 0; shift < 3; shift++)
        cases.push_back({"IADD3 shift modes with .CC, then .X (O untouched)",
                         {R(O_IADD32I).d(20).a(255).imm32(0x7FFFFFFF).f(52, 1, 1), // O := 0, then
                          R(O_IADD32I).d(20).a(20).imm32(1).f(52, 1, 1),           // O := 1
                          R(O_IADD3_R).d(8).a(0).b(1).c(2).f(37, 2, shift).f(47, 1, 1), p2r_cc(9),
                          R(O_IADD3_R).d(10).a(3).b(4).c(5).f(48, 1, 1).f(47, 1, 1), p2r_cc(11)},
                         [iadd3, shift](St &s) {
                             r_add(s, 0, 0x7FFFFFFF, 0, false, true);
                             s.r[20] = r_add(s, 0x7FFFFFFF, 1, 0, false, true);
                             s.r[8] = iadd3(s, s.r[0], s.r[1], s.r[2], shift, false, true);
                             s.r[9] = r_flags(s);
                             s.r[10] = iadd3(s, s.r[3], s.r[4], s.r[5], 0, true, true);
                             s.r[11] = r_flags(s);
                         }});
    cases.push_back({"IADD3 narrowing and negation",
                     {R(O_IADD3_R).d(8).a(0).b(1).c(2).f(35, 2, 1).f(33, 2, 2).f(31, 2, 1),
                      R(O_IADD3_R).d(9).a(0).b(1).c(2).f(51, 1, 1).f(49, 1, 1),
                      Ri(O_IADD3_I, 0x12345).d(10).a(3).c(4).f(50, 1, 1)},
                     [](St &s) {
                         // The narrowing fields pick the low half of A, the high half of B and the
                         // low half of C, each zero-extended before the sum.
                         s.r[8] = (s.r[0] & 0xFFFF) + (s.r[1] >> 16) + (s.r[2] & 0xFFFF);
                         s.r[9] = 0 - s.r[0] + s.r[1] - s.r[2];
                         s.r[10] = s.r[3] - 0x12345 + s.r[4];
                     }});
    cases.push_back({"LEA low and high forms, with the carry predicate",
                     {R(O_LEA_LR).d(8).a(0).b(1).f(39, 5, 5).f(48, 3, 0),
                      R(O_LEA_HR).d(9).a(0).b(2).c(1).f(28, 5, 7).f(38, 1, 1).f(48, 3, 7),
                      p2r_p(10), R(O_LEA_LR).d(11).a(3).b(4).f(39, 5, 2).f(45, 1, 1).f(48, 3, 7)},
                     [](St &s) {
                         uint32_t sh = s.r[0] << 5;
                         s.r[8] = sh + s.r[1];
                         s.p[0] = s.r[8] < sh;
                         // The high form yields the upper word of R1:R0 shifted left by 7, so the
                         // top 7 bits of R0 enter from below. No earlier instruction in this body
                         // writes the flags, so the .X carry-in is 0.
                         uint32_t hi = (s.r[0] >> 25) | (s.r[1] << 7);
                         s.r[9] = r_add(s, hi, s.r[2], 0, true, false);
                         s.r[10] = r_preds(s);
                         s.r[11] = ((0 - s.r[3]) << 2) + s.r[4];
                     }});
    check_all(cases);
}

TEST(ShaderProgramExec, Multiplications)
{
    std::vector<Case> cases;
    for (uint32_t sg = 0; sg < 4; sg++)
        cases.push_back({"IMUL low and high words by signedness",
                         {R(O_IMUL_R).d(8).a(0).b(1).f(40, 2, sg),
                          R(O_IMUL_R).d(9).a(0).b(1).f(39, 1, 1).f(40, 2, sg),
                          R(O_IMUL32I).d(10).a(2).imm32(0xFFFFFFFD).f(53, 1, 1).f(54, 2, sg)},
                         [sg](St &s) {
                             s.r[8] = s.r[0] * s.r[1];
                             // Bit 0 of sg makes A signed and bit 1 makes B signed. The low word
                             // in R8 is the same for all four settings, so only the high words
                             // need the signed model.
                             s.r[9] = r_mul_high(s.r[0], s.r[1], sg & 1, sg & 2);
                             s.r[10] = r_mul_high(s.r[2], 0xFFFFFFFD, sg & 1, sg & 2);
                         }});
    for (uint32_t mode = 0; mode < 4; mode++)
        cases.push_back(
            {"IMAD modes, and the carry-in after an IADD.CC",
             {R(O_IMAD_R).d(8).a(0).b(1).c(2).f(51, 2, mode),
              R(O_IADD_R).d(20).a(3).b(4).f(47, 1, 1), R(O_IMAD_R).d(9).a(5).b(6).c(7).f(49, 1, 1),
              R(O_IMAD32I).d(10).a(0).imm32(3).f(55, 2, mode)},
             [mode](St &s) {
                 uint32_t b = s.r[1], add = s.r[2];
                 if (mode == 1)
                     add = 0 - add;
                 if (mode == 2)
                     b = 0 - b;
                 if (mode == 3)
                     add++;
                 s.r[8] = s.r[0] * b + add;
                 // Supplies the carry for the IMAD.X below. R20 itself is never compared; the call
                 // matters for its flags.
                 s.r[20] = r_add(s, s.r[3], s.r[4], 0, false, true);
                 s.r[9] = s.r[5] * s.r[6] + s.r[7] + (s.cc_c ? 1 : 0);
                 uint32_t add2 = 0, b2 = 3; // the addend is D, still 0
                 if (mode == 1)
                     add2 = 0 - add2;
                 if (mode == 2)
                     b2 = 0 - b2;
                 if (mode == 3)
                     add2++;
                 s.r[10] = s.r[0] * b2 + add2;
             }});
    // Follows the instruction's order: pick the halves, multiply, shift the product, adjust C by
    // mode, add, merge. The flags are set by the addition, so they describe the sum before the
    // merge replaces its upper half with B's low half.
    auto xmad = [](St &s, uint32_t a, uint32_t b, uint32_t c, bool ah, bool bh, bool as, bool bs,
                   uint32_t mode, bool psl, bool merge, bool x, bool cc) {
        uint32_t p = r_xmad_half(a, ah, as) * r_xmad_half(b, bh, bs);
        if (psl)
            p <<= 16;
        if (mode == 1)
            c &= 0xFFFF;
        else if (mode == 2)
            c >>= 16;
        else if (mode == 4)
            c += b << 16;
        uint32_t r = r_add(s, p, c, 0, x, cc);
        if (merge)
            r = (r & 0xFFFF) | (b << 16);
        return r;
    };
    // Modes 0, 1, 2 and 4 use C whole, its low half, its high half, and C plus B shifted up by 16.
    for (uint32_t mode : {0u, 1u, 2u, 4u})
        cases.push_back(
            {"XMAD modes, halves, signedness, product shift and merge",
             {R(O_XMAD_R).d(8).a(0).b(1).c(2).f(50, 3, mode),
              R(O_XMAD_R).d(9).a(0).b(1).c(2).f(50, 3, mode).f(53, 1, 1).f(35, 1, 1).f(48, 1, 1),
              R(O_XMAD_R).d(10).a(3).b(4).c(5).f(50, 3, mode).f(49, 1, 1).f(36, 1, 1),
              R(O_XMAD_R).d(11).a(3).b(4).c(5).f(50, 3, mode).f(37, 1, 1).f(47, 1, 1), p2r_cc(12)},
             [xmad, mode](St &s) {
                 s.r[8] = xmad(s, s.r[0], s.r[1], s.r[2], 0, 0, 0, 0, mode, 0, 0, 0, 0);
                 s.r[9] = xmad(s, s.r[0], s.r[1], s.r[2], 1, 1, 1, 0, mode, 0, 0, 0, 0);
                 s.r[10] = xmad(s, s.r[3], s.r[4], s.r[5], 0, 0, 0, 1, mode, 1, 0, 0, 0);
                 s.r[11] = xmad(s, s.r[3], s.r[4], s.r[5], 0, 0, 0, 0, mode, 0, 1, 0, 1);
                 s.r[12] = r_flags(s);
             }});
    // The compiler's 32 x 32 multiplication: low x low, low x high merged with B's low
    // half, then high x high-of-that shifted, with C + (B << 16). The product is the oracle.
    cases.push_back(
        {"a 32-bit product from an XMAD chain, and a 64-bit one with .CC and .X",
         {R(O_XMAD_R).d(20).a(0).b(1).c(255),
          R(O_XMAD_R).d(21).a(0).b(1).c(255).f(35, 1, 1).f(37, 1, 1),
          R(O_XMAD_R).d(8).a(0).b(21).c(20).f(53, 1, 1).f(35, 1, 1).f(36, 1, 1).f(50, 3, 4),
          R(O_XMAD_R).d(9).a(2).b(3).c(4).f(47, 1, 1),
          R(O_XMAD_R).d(10).a(2).b(3).c(5).f(53, 1, 1).f(35, 1, 1).f(38, 1, 1).f(47, 1, 1),
          p2r_cc(11)},
         [xmad](St &s) {
             // With A = 0x00020003 and B = 0x00050007, R20 is 3 * 7 = 21 and R21 is 0x0007000F: 3
             // * 5 below, B's low half above. The last step adds (2 * 7) << 16, 21 and 0x000F0000,
             // which gives 0x001D0015, the low word of the product.
             s.r[8] = s.r[0] * s.r[1];
             s.r[9] = xmad(s, s.r[2], s.r[3], s.r[4], 0, 0, 0, 0, 0, 0, 0, 0, 1);
             s.r[10] = xmad(s, s.r[2], s.r[3], s.r[5], 1, 1, 0, 0, 0, 0, 0, 1, 1);
             s.r[11] = r_flags(s);
         }});
    check_all(cases);
}

TEST(ShaderProgramExec, LogicShiftsAndBitFields)
{
    std::vector<Case> cases;
    for (uint32_t opn = 0; opn < 4; opn++)
        cases.push_back({"LOP operations, inversions, predicate results and flags",
                         {R(O_LOP_R).d(8).a(0).b(1).f(41, 2, opn).f(48, 3, 0).f(44, 2, 2),
                          R(O_LOP_R)
                              .d(9)
                              .a(0)
                              .b(1)
                              .f(41, 2, opn)
                              .f(39, 2, 3)
                              .f(48, 3, 1)
                              .f(44, 2, 3)
                              .f(47, 1, 1),
                          p2r_cc(10), p2r_p(11),
                          R(O_LOP32I).d(12).a(2).imm32(0x0F0F00FF).f(53, 2, opn).f(56, 1, 1)},
                         [opn](St &s) {
                             auto lop = [opn](uint32_t a, uint32_t b) {
                                 // Operation 3 passes B and ignores A, so in the inverted form the
                                 // result is ~R1.
                                 return opn == 0 ? a & b : opn == 1 ? a | b : opn == 2 ? a ^ b : b;
                             };
                             s.r[8] = lop(s.r[0], s.r[1]);
                             s.p[0] = s.r[8] == 0;
                             s.r[9] = lop(~s.r[0], ~s.r[1]);
                             s.p[1] = s.r[9] != 0;
                             // Only Z and S are assigned; C and O are still clear from the start,
                             // as nothing earlier in the body sets flags.
                             s.cc_z = s.r[9] == 0;
                             s.cc_s = s.r[9] >> 31;
                             s.r[10] = r_flags(s);
                             s.r[11] = r_preds(s);
                             s.r[12] = lop(s.r[2], ~0x0F0F00FFu);
                         }});
    // Every truth table once: the results are folded into one hash, R8 = R8 * 31 + result.
    std::vector<uint64_t> sweep;
    // R8 starts at 0 and is multiplied by 31 before each result is added, so the position of a
    // wrong result matters as well as its value. A mismatch says that some table failed, not which
    // one.
    for (uint32_t t = 0; t < 256; t++) {
        sweep.push_back(R(O_LOP3_R).d(20).a(0).b(1).c(2).f(28, 8, t));
        sweep.push_back(Ri(O_IMAD_I, 31).d(8).a(8).c(20));
    }
    sweep.push_back(Ri(O_LOP3_I, 0x0F0F0).d(9).a(3).c(4).f(48, 8, 0xCA));
    cases.push_back({"LOP3, every truth table in one sweep", sweep, [](St &s) {
                         for (uint32_t t = 0; t < 256; t++)
                             s.r[8] = s.r[8] * 31 + r_lop3(s.r[0], s.r[1], s.r[2], t);
                         // Table 0xCA selects bit by bit: where R3 is 1 the immediate comes
                         // through, elsewhere R4.
                         s.r[9] = r_lop3(s.r[3], 0x0F0F0, s.r[4], 0xCA);
                     }});
    cases.push_back({"LOP3 predicate result and extended flags",
                     {R(O_IADD_R).d(20).a(255).b(255).f(47, 1, 1), // Z := 1
                      R(O_LOP3_R)
                          .d(8)
                          .a(0)
                          .b(1)
                          .c(2)
                          .f(28, 8, 0x80)
                          .f(48, 3, 2)
                          .f(36, 2, 2)
                          .f(47, 1, 1)
                          .f(38, 1, 1),
                      p2r_cc(9), p2r_p(10)},
                     [](St &s) {
                         // Z has to be 1 beforehand. The extended form ANDs it with the new zero
                         // test, so with the initial 0 the flag could not come out set.
                         r_add(s, 0, 0, 0, false, true);
                         s.r[8] = s.r[0] & s.r[1] & s.r[2];
                         s.cc_z = s.r[8] == 0 && s.cc_z;
                         s.cc_s = s.r[8] >> 31;
                         s.p[2] = s.r[8] == 0;
                         s.r[9] = r_flags(s);
                         s.r[10] = r_preds(s);
                     }});
    cases.push_back({"SHL and SHR by register counts of 0 to 40, wrapped and clamped",
                     {R(O_SHL_R).d(8).a(2).b(0), R(O_SHL_R).d(9).a(2).b(0).f(39, 1, 1),
                      R(O_SHR_R).d(10).a(2).b(1), R(O_SHR_R).d(11).a(2).b(1).f(39, 1, 1),
                      R(O_SHR_R).d(12).a(2).b(1).f(48, 1, 1),
                      R(O_SHR_R).d(13).a(2).b(1).f(48, 1, 1).f(39, 1, 1),
                      R(O_SHR_R).d(14).a(2).b(0).f(40, 1, 1), Ri(O_SHL_I, 32).d(15).a(2)},
                     [](St &s) {
                         uint32_t a = s.r[2], n = s.r[0], m = s.r[1];
                         // The unwrapped form gives 0 for counts of 32 and more, a case C++ leaves
                         // undefined and the host must test for. The wrapped form uses the count
                         // modulo 32, so a count of 33 shifts by 1.
                         s.r[8] = n < 32 ? a << n : 0;
                         s.r[9] = a << (n & 31);
                         s.r[10] = m < 32 ? a >> m : 0;
                         s.r[11] = a >> (m & 31);
                         // A clamped arithmetic shift stops at 31, which leaves 32 copies of the
                         // sign bit for larger counts.
                         s.r[12] = static_cast<uint32_t>(s32(a) >> std::min(m, 31u));
                         s.r[13] = static_cast<uint32_t>(s32(a) >> (m & 31));
                         uint32_t rev = 0;
                         for (int i = 0; i < 32; i++)
                             rev |= bit(a, i) << (31 - i);
                         s.r[14] = n < 32 ? rev >> n : 0;
                         s.r[15] = 0;
                     }});
    cases.push_back({"SHF funnel shifts: left and right, 32- and 64-bit, clamped and wrapped",
                     {R(O_SHF_LR).d(8).a(2).b(0).c(3), R(O_SHF_RR).d(9).a(2).b(0).c(3),
                      R(O_SHF_LR).d(10).a(2).b(1).c(3).f(38, 1, 1),
                      R(O_SHF_RR).d(11).a(2).b(1).c(3).f(37, 2, 3),
                      R(O_SHF_RR).d(12).a(2).b(1).c(3).f(50, 1, 1),
                      R(O_SHF_LR).d(13).a(2).b(1).c(3).f(50, 1, 1),
                      R(O_SHF_RI).d(14).a(2).c(3).f(20, 19, 40).f(37, 2, 2)},
                     [](St &s) {
                         uint32_t lo = s.r[2], hi = s.r[3];
                         s.r[8] = r_shf(lo, hi, s.r[0], true, false, false, false);
                         s.r[9] = r_shf(lo, hi, s.r[0], false, false, false, false);
                         s.r[10] = r_shf(lo, hi, s.r[1], true, true, false, false);
                         s.r[11] = r_shf(lo, hi, s.r[1], false, true, false, true);
                         s.r[12] = r_shf(lo, hi, s.r[1], false, false, true, false);
                         s.r[13] = r_shf(lo, hi, s.r[1], true, false, true, false);
                         // The 19-bit amount field holds the type bits 37 and 38 too.
                         s.r[14] = r_shf(lo, hi, 40 | 1u << 18, false, true, false, false);
                     }});
    cases.push_back(
        {"BFE, BFI, POPC and FLO",
         {R(O_BFE_R).d(8).a(2).b(0), R(O_BFE_R).d(9).a(2).b(1).f(48, 1, 1),
          Ri(O_BFE_I, 0x0828).d(10).a(2).f(48, 1, 1).f(40, 1, 1).f(47, 1, 1), p2r_cc(11),
          R(O_BFI_R).d(12).a(3).b(0).c(4), R(O_POPC_R).d(13).b(2).f(40, 1, 1),
          R(O_FLO_R).d(14).b(0).f(48, 1, 1), R(O_FLO_R).d(15).b(2).f(41, 1, 1)},
         [](St &s) {
             s.r[8] = r_bfe(s.r[2], s.r[0], false, false);
             s.r[9] = r_bfe(s.r[2], s.r[1], true, false);
             // Of the three extractions the immediate one has the least obvious result: after the
             // reversal its position of 40 clamps to bit 31, so R10 is 0 or 0xFFFFFFFF according
             // to bit 0 of R2.
             s.r[10] = r_bfe(s.r[2], 0x0828, true, true);
             r_logic_flags(s, s.r[10]);
             s.r[11] = r_flags(s);
             uint32_t off = s.r[0] & 0xFF, len = (s.r[0] >> 8) & 0xFF;
             // An insert position outside the word leaves the base value R4 as it is. Inside it,
             // the length is cut at bit 31 and a full mask is written out to avoid a shift by 32;
             // a length of 0 gives an empty mask.
             if (off < 32) {
                 len = std::min(len, 32 - off);
                 uint32_t mask = len == 32 ? ~0u : ((1u << len) - 1) << off;
                 s.r[12] = (s.r[4] & ~mask) | ((s.r[3] << off) & mask);
             } else {
                 s.r[12] = s.r[4];
             }
             s.r[13] = static_cast<uint32_t>(__builtin_popcount(~s.r[2]));
             s.r[14] = r_flo(s.r[0], false, true, false);
             s.r[15] = r_flo(s.r[2], false, false, true);
         }});
    check_all(cases);
}

TEST(ShaderProgramExec, MovesSelectsAndPermutes)
{
    std::vector<Case> cases;
    cases.push_back({"MOV masks, MOV32I and SEL",
                     {R(O_MOV_R).d(8).b(0).f(39, 4, 15), R(O_MOV_R).d(9).b(0).f(39, 4, 3),
                      R(O_MOV32I).d(10).imm32(0xDEADBEEF).f(12, 4, 15),
                      R(O_ISETP_R).f(3, 3, 0).f(0, 3, 7).a(0).b(1).f(49, 3, 1).f(39, 3, 7),
                      R(O_SEL_R).d(11).a(2).b(3).f(39, 3, 0),
                      R(O_SEL_R).d(12).a(2).b(3).f(39, 3, 0).f(42, 1, 1)},
                     [](St &s) {
                         s.r[8] = s.r[0];
                         s.r[10] = 0xDEADBEEF;
                         // R9 has no line in this model: a MOV with mask 3 is expected to leave
                         // the register at 0.
                         bool p = s.r[0] < s.r[1];
                         s.r[11] = p ? s.r[2] : s.r[3];
                         s.r[12] = p ? s.r[3] : s.r[2];
                     }});
    // The pair is loaded with 5 and 6 first, because registers start at 0 and a CS2R that did
    // nothing would otherwise pass. The empty reference expects both to be 0.
    cases.push_back({"CS2R of SRZ clears a register pair",
                     {R(O_MOV32I).d(8).imm32(5).f(12, 4, 15),
                      R(O_MOV32I).d(9).imm32(6).f(12, 4, 15), R(O_CS2R).d(8).f(20, 8, 255)},
                     [](St &) {}});
    for (uint32_t mode = 0; mode < 7; mode++)
        cases.push_back({"PRMT modes over register and immediate selectors",
                         {R(O_PRMT_R).d(8).a(2).b(0).c(3).f(48, 3, mode),
                          R(O_PRMT_R).d(9).a(2).b(1).c(3).f(48, 3, mode),
                          R(O_PRMT_R).d(10).a(4).b(5).c(6).f(48, 3, mode),
                          Ri(O_PRMT_I, 0x8F42).d(11).a(2).c(3).f(48, 3, mode),
                          Ri(O_PRMT_I, 0x3210).d(12).a(4).c(5).f(48, 3, mode)},
                         [mode](St &s) {
                             s.r[8] = r_prmt(s.r[2], s.r[3], s.r[0], mode);
                             s.r[9] = r_prmt(s.r[2], s.r[3], s.r[1], mode);
                             s.r[10] = r_prmt(s.r[4], s.r[6], s.r[5], mode);
                             s.r[11] = r_prmt(s.r[2], s.r[3], 0x8F42, mode);
                             s.r[12] = r_prmt(s.r[4], s.r[5], 0x3210, mode);
                         }});
    check_all(cases);
}

TEST(ShaderProgramExec, ComparisonsAndConversions)
{
    std::vector<Case> cases;
    for (uint32_t code = 0; code < 8; code++)
        cases.push_back(
            {"ISETP, ISET and ICMP by comparison code and signedness, IMNMX",
             {R(O_ISETP_R).f(3, 3, 0).f(0, 3, 1).a(0).b(1).f(49, 3, code).f(39, 3, 7),
              R(O_ISETP_R)
                  .f(3, 3, 2)
                  .f(0, 3, 3)
                  .a(0)
                  .b(1)
                  .f(49, 3, code)
                  .f(48, 1, 1)
                  .f(39, 3, 0)
                  .f(45, 2, 1),
              p2r_p(8), R(O_ISET_R).d(9).a(0).b(1).f(49, 3, code).f(48, 1, 1).f(39, 3, 7),
              R(O_ISET_R).d(10).a(0).b(1).f(49, 3, code).f(44, 1, 1).f(47, 1, 1).f(39, 3, 7),
              p2r_cc(11), R(O_ICMP_R).d(12).a(2).b(3).c(0).f(49, 3, code).f(48, 1, 1),
              R(O_IMNMX_R).d(13).a(0).b(1).f(48, 1, code & 1).f(39, 3, code & 1 ? 7 : 0),
              R(O_IMNMX_R).d(14).a(0).b(1).f(48, 1, code & 1).f(39, 3, 7).f(42, 1, 1)},
             [code](St &s) {
                 bool u = r_cmp(code, false, s.r[0], s.r[1]), g = r_cmp(code, true, s.r[0], s.r[1]);
                 // P1 gets the complement of the first result. The second ISETP ORs P0 into both
                 // of its outputs, so P2 and P3 can be true together and are not complements.
                 s.p[0] = u;
                 s.p[1] = !u;
                 s.p[2] = g || s.p[0];
                 s.p[3] = !g || s.p[0];
                 s.r[8] = r_preds(s);
                 s.r[9] = g ? 0xFFFFFFFF : 0;
                 s.r[10] = u ? 0x3F800000 : 0;
                 r_logic_flags(s, s.r[10]);
                 s.r[11] = r_flags(s);
                 // ICMP compares its third operand, R0, with zero and chooses between the other
                 // two.
                 s.r[12] = r_cmp(code, true, s.r[0], 0) ? s.r[2] : s.r[3];
                 bool sg = code & 1;
                 bool less = sg ? s32(s.r[0]) < s32(s.r[1]) : s.r[0] < s.r[1];
                 uint32_t mn = less ? s.r[0] : s.r[1], mx = less ? s.r[1] : s.r[0];
                 // IMNMX returns the minimum when its predicate holds and the maximum otherwise.
                 // Odd codes use the constant true predicate and even ones P0; the next
                 // instruction negates the true predicate, so it always takes the maximum.
                 s.r[13] = (code & 1 ? true : s.p[0]) ? mn : mx;
                 s.r[14] = mx;
             }});
    for (uint32_t code = 1; code < 7; code++)
        cases.push_back({"a 64-bit comparison: ISETP.X on the high words after a subtraction",
                         {R(O_IADD_R).d(20).a(0).b(2).f(48, 2, 1).f(47, 1, 1),
                          R(O_ISETP_R)
                              .f(3, 3, 0)
                              .f(0, 3, 7)
                              .a(1)
                              .b(3)
                              .f(49, 3, code)
                              .f(48, 1, 1)
                              .f(43, 1, 1)
                              .f(39, 3, 7),
                          p2r_p(8)},
                         [code](St &s) {
                             // Subtracting R2 from R0 sets the Z and C that ISETP.X needs for the
                             // low words. The body and the model must both do this before
                             // comparing R1 with R3.
                             r_add(s, s.r[0], s.r[2], 1, false, true);
                             s.p[0] = r_icmp_x(s, code, true, s.r[1], s.r[3]);
                             s.r[8] = r_preds(s);
                         }});
    struct Conv {
        uint32_t dst, src, osg, isg, selb, neg, ab, sat;
    };
    // Sizes 0, 1 and 2 mean 8, 16 and 32 bits. The fifth row takes byte 3 as signed and negates
    // it: for 0x80000000 the byte 0x80 is -128, so the result is 128.
    const Conv convs[] = {{1, 0, 1, 1, 0, 0, 0, 0}, {0, 1, 0, 1, 2, 0, 0, 1},
                          {1, 2, 1, 1, 0, 0, 0, 1}, {0, 2, 0, 0, 0, 0, 0, 1},
                          {2, 0, 1, 1, 3, 1, 0, 0}, {2, 2, 0, 1, 0, 0, 1, 1},
                          {2, 2, 1, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 2, 0, 0, 0}};
    for (const Conv &v : convs)
        cases.push_back(
            {"I2I sizes, signedness, selectors, negation, absolute value and saturation",
             {R(O_I2I_R)
                  .d(8)
                  .b(0)
                  .f(8, 2, v.dst)
                  .f(10, 2, v.src)
                  .f(12, 1, v.osg)
                  .f(13, 1, v.isg)
                  .f(41, 2, v.selb)
                  .f(45, 1, v.neg)
                  .f(49, 1, v.ab)
                  .f(50, 1, v.sat),
              R(O_I2I_R)
                  .d(9)
                  .b(2)
                  .f(8, 2, v.dst)
                  .f(10, 2, v.src)
                  .f(12, 1, v.osg)
                  .f(13, 1, v.isg)
                  .f(41, 2, v.selb)
                  .f(45, 1, v.neg)
                  .f(49, 1, v.ab)
                  .f(50, 1, v.sat)
                  .f(47, 1, 1),
              p2r_cc(10)},
             [v](St &s) {
                 s.r[8] = r_i2i(s.r[0], v.dst, v.src, v.osg, v.isg, v.selb, v.neg, v.ab, v.sat);
                 s.r[9] = r_i2i(s.r[2], v.dst, v.src, v.osg, v.isg, v.selb, v.neg, v.ab, v.sat);
                 r_logic_flags(s, s.r[9]);
                 s.r[10] = r_flags(s);
             }});
    check_all(cases);
}

} // namespace

// ---- Control flow ----

namespace {

MI isetp(uint32_t p, uint32_t a, uint32_t b, uint32_t code)
{
    // The comparison is unsigned, the complement goes to predicate 7 and is dropped, and the
    // combination with the true predicate changes nothing. Code 1 is less and 2 equal, as in
    // r_cmp.
    return I(O_ISETP_R).f(3, 3, p).f(0, 3, 7).a(a).b(b).f(49, 3, code).f(39, 3, 7);
}
MI movi(uint32_t d, uint32_t v)
{
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
MI addi(uint32_t d, uint32_t a, uint32_t v)
{
    return I(O_IADD32I).d(d).a(a).imm32(v);
}
MI andi(uint32_t d, uint32_t a, uint32_t v)
{
    MI m = I(O_LOP_I).d(d).a(a).f(48, 3, 7);
    // The value goes through the 20-bit immediate, so masks must fit that form; movi and addi
    // carry a full 32-bit constant.
    return imm(m, v);
}

// Forward references: emit now, point at a label once it is known.
struct Fix {
    // Holds a reference to the program, not a copy, so the patches made by done reach the program
    // that the builder returns. Call done after every label is placed and before the return.
    MProg &p;
    std::vector<std::pair<int64_t, int>> uses;
    // Sixteen label slots, with -1 marking one that has not been placed; label numbers must stay
    // below 16.
    std::vector<int64_t> labels = std::vector<int64_t>(16, -1);
    int64_t to(MI insn, int label)
    {
        int64_t at = p.emit(insn);
        uses.push_back({at, label});
        return at;
    }
    // Binds the label to the position of the next instruction to be emitted, so it goes directly
    // before its target.
    void here(int label) { labels[label] = p.next(); }
    void done()
    {
        for (auto [at, l] : uses)
            p.retarget(at, labels[l]);
    }
};

TEST(ShaderProgramExec, ControlFlow)
{
    struct Flow {
        const char *name;
        std::function<MProg()> program;
        Ref ref;
    };
    // The indirect-branch builders record instruction positions here and the matching reference
    // reads them later. This works because the final loop builds each program before it checks it.
    int64_t brx_at = 0;
    std::vector<int64_t> bras;
    const Flow flows[] = {
        {"a branch on a predicate that differs per invocation",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(isetp(0, 0, 1, 1));
             f.to(I(O_BRA).p(0), 1);
             p.emit(movi(8, 1));
             f.to(I(O_BRA), 2);
             f.here(1);
             p.emit(movi(8, 2));
             f.here(2);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) { s.r[8] = s.r[0] < s.r[1] ? 2 : 1; }},
        {"a branch on the carry flag",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(I(O_IADD_R).d(20).a(0).b(1).f(47, 1, 1));
             // Condition 22 tests C, the same number r_cc_test uses. The reference finds the carry
             // by the sum being smaller than an addend.
             f.to(I(O_BRA).cc(22), 1);
             p.emit(movi(8, 1));
             f.to(I(O_BRA), 2);
             f.here(1);
             p.emit(movi(8, 2));
             f.here(2);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) { s.r[8] = s.r[0] + s.r[1] < s.r[0] ? 2 : 1; }},
        {"nested SSY and SYNC",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(isetp(0, 0, 1, 1));
             p.emit(isetp(1, 2, 3, 1));
             f.to(I(O_SSY), 1); // OUT
             // This branch leaves before the inner SSY runs, so only the outer entry is on the
             // stack and the SYNC at label 2 goes straight to OUT. R9 stays 0 on that path, and
             // R10 is 30.
             f.to(I(O_BRA).p(0), 2);
             f.to(I(O_SSY), 3); // IN
             f.to(I(O_BRA).p(1), 4);
             p.emit(movi(8, 10));
             p.emit(I(O_SYNC));
             f.here(4);
             p.emit(movi(8, 20));
             p.emit(I(O_SYNC));
             f.here(3);
             // Both inner paths meet here with the inner entry already popped, so the SYNC that
             // follows uses the outer one and goes to OUT.
             p.emit(addi(9, 8, 1));
             p.emit(I(O_SYNC));
             f.here(2);
             p.emit(movi(8, 30));
             p.emit(I(O_SYNC));
             f.here(1);
             p.emit(I(O_IADD_R).d(10).a(8).b(9));
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             if (s.r[0] < s.r[1]) {
                 s.r[8] = 30;
             } else {
                 s.r[8] = s.r[2] < s.r[3] ? 20 : 10;
                 s.r[9] = s.r[8] + 1;
             }
             s.r[10] = s.r[8] + s.r[9];
         }},
        {"a PBK and BRK loop whose trip count differs per invocation",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(andi(9, 0, 7));
             p.emit(movi(8, 0));
             f.to(I(O_PBK), 1);
             f.here(2);
             // The test for zero stands before the body, so an invocation whose count is 0 breaks
             // at once and keeps R8 = 0. Adding 0xFFFFFFFF at the end of the body counts down by
             // one.
             p.emit(isetp(0, 9, 255, 2));
             p.emit(I(O_BRK).p(0));
             p.emit(addi(8, 8, 3));
             p.emit(addi(9, 9, 0xFFFFFFFF));
             f.to(I(O_BRA), 2);
             f.here(1);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) { s.r[8] = 3 * (s.r[0] & 7); }},
        {"PCNT and CONT inside a loop",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(movi(9, 0));
             p.emit(andi(20, 1, 15));
             p.emit(movi(8, 0));
             f.to(I(O_PBK), 1);
             f.here(2);
             p.emit(I(O_ISETP_R).f(3, 3, 0).f(0, 3, 7).a(9).b(20).f(49, 3, 6).f(39, 3, 7));
             p.emit(I(O_BRK).p(0));
             // Pushed afresh in each turn and used up by whichever CONT runs, so the stack does
             // not grow and the BRK above finds the PBK entry on top.
             f.to(I(O_PCNT), 3);
             // The AND with 1 sets P1 when R9 is odd, and the CONT then skips the addition. Only
             // even values are summed: for a limit of 15 that is 0 + 2 + ... + 14 = 56.
             p.emit(imm(I(O_LOP_I).d(21).a(9).f(48, 3, 1).f(44, 2, 3), 1));
             p.emit(I(O_CONT).p(1));
             p.emit(I(O_IADD_R).d(8).a(8).b(9));
             p.emit(I(O_CONT));
             f.here(3);
             p.emit(addi(9, 9, 1));
             f.to(I(O_BRA), 2);
             f.here(1);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             uint32_t n = s.r[1] & 15;
             for (uint32_t i = 0; i < n; i += 2)
                 s.r[8] += i;
             s.r[9] = n;
         }},
        {"nested calls and returns",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             f.to(I(O_CAL), 1);
             p.emit(addi(9, 8, 1));
             // Jumps over the two subroutines, which lie in the middle of the program; falling
             // into them would run them again.
             f.to(I(O_BRA), 3);
             f.here(1);
             p.emit(I(O_IADD_R).d(8).a(0).b(1));
             f.to(I(O_CAL), 2);
             p.emit(I(O_RET));
             f.here(2);
             p.emit(I(O_IADD_R).d(8).a(8).b(8));
             p.emit(I(O_RET));
             f.here(3);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             s.r[8] = 2 * (s.r[0] + s.r[1]);
             s.r[9] = s.r[8] + 1;
         }},
        {"PRET pushes a return address; a RET with an empty call stack ends the program",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(isetp(0, 0, 1, 1));
             p.emit(I(O_RET).p(0)); // nothing pushed yet: these invocations end, storing nothing
             f.to(I(O_PRET), 1);
             p.emit(movi(8, 7));
             p.emit(I(O_RET));
             p.emit(movi(8, 8)); // skipped
             f.here(1);
             p.emit(addi(9, 8, 1));
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             // These invocations end before the epilogue, so their result words keep the zeros
             // from run and nothing is modelled.
             if (s.r[0] < s.r[1])
                 return;
             s.r[8] = 7;
             s.r[9] = 8;
         }},
        {"an indirect branch through a constant-buffer table; an entry outside the program ends it",
         [&brx_at] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(andi(21, 0, 3));
             // Turns the index 0 to 3 into a byte offset, four bytes per table word, for the load
             // from buffer 1.
             p.emit(imm(I(O_SHL_I).d(22).a(21), 2));
             p.emit(I(O_LDC).d(20).a(22).f(48, 3, 4).f(36, 5, 1).f(20, 16, 0));
             brx_at = p.emit(I(O_BRX).a(20).off(0));
             for (uint32_t k = 0; k < 3; k++) {
                 f.here(4 + static_cast<int>(k));
                 p.emit(movi(8, 100 + k));
                 f.to(I(O_BRA), 1);
             }
             f.here(1);
             epilogue(p);
             f.done();
             g_cbuf1.assign(5, 0);
             // Branch offsets are in bytes, 8 per program word, and count from the word after the
             // BRX. The table can only be filled here, once the labels are known, and must be in
             // place before run translates the program.
             for (uint32_t k = 0; k < 3; k++)
                 g_cbuf1[k] = static_cast<uint32_t>(8 * (f.labels[4 + k] - brx_at - 1));
             // Word 5 lies in the header: the table walk stops there, and at run time the
             // branch finds no block and the program ends.
             g_cbuf1[3] = static_cast<uint32_t>(8 * (5 - brx_at - 1));
             g_cbuf1[4] = 1;
             return p;
         },
         [](St &s) {
             // Index 3 picks the out-of-range entry, so those invocations end without storing and
             // R8 is expected to be 0.
             uint32_t k = s.r[0] & 3;
             if (k < 3)
                 s.r[8] = 100 + k;
         }},
        {"an indirect branch the translator cannot resolve lands on any word, skipping a "
         "scheduling word",
         [&brx_at, &bras] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(andi(21, 0, 3));
             // The offset is computed in the program, 8 bytes per word, so no constant-buffer
             // table tells where the branch can go. It may land on any of the four words after the
             // BRX.
             p.emit(imm(I(O_SHL_I).d(20).a(21), 3));
             brx_at = p.emit(I(O_BRX).a(20).off(0));
             bras.clear();
             for (int k = 0; k < 6; k++)
                 bras.push_back(f.to(I(O_BRA), 4 + k));
             for (int k = 0; k < 6; k++) {
                 f.here(4 + k);
                 p.emit(movi(8, 200 + static_cast<uint32_t>(k)));
                 f.to(I(O_BRA), 1);
             }
             f.here(1);
             epilogue(p);
             f.done();
             return p;
         },
         [&brx_at, &bras](St &s) {
             int64_t t = brx_at + 1 + (s.r[0] & 3);
             // A target on a scheduling word moves to the instruction after it, so two different
             // offsets can end at the same branch and give the same R8.
             if (shader_is_sched(t))
                 t++;
             for (size_t j = 0; j < bras.size(); j++)
                 if (bras[j] == t)
                     s.r[8] = 200 + static_cast<uint32_t>(j);
         }},
        {"EXIT inside a PEXIT region jumps to its target; the next EXIT ends the program",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             // The first EXIT takes this entry and jumps to label 1; by the epilogue's EXIT the
             // entry is gone, so that one ends the program.
             f.to(I(O_PEXIT), 1);
             p.emit(movi(8, 1));
             p.emit(I(O_EXIT));
             f.here(1);
             p.emit(addi(9, 8, 5));
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             s.r[8] = 1;
             s.r[9] = 6;
         }},
        {"the control stack holds 32 entries: further pushes are dropped, a pop that finds no "
         "entry falls through",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             f.to(I(O_PEXIT), 2);
             // Of the 33 pushes 31 fit behind the PEXIT entry and 2 are dropped. Every SYNC that
             // finds an entry runs the increment again. The leftover PEXIT entry sends the first
             // EXIT to label 2, so the stores run a second time with the same values.
             for (int k = 0; k < 33; k++)
                 f.to(I(O_SSY), 1);
             f.here(1);
             p.emit(addi(8, 8, 1));
             p.emit(I(O_SYNC));
             p.emit(I(O_MOV_R).d(9).b(8).f(39, 4, 15));
             f.here(2);
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             s.r[8] = 32; // one fall-through and 31 SYNCs: the PEXIT entry took the first slot
             s.r[9] = 32;
         }},
        {"a barrier after divergent paths, in the loop's converged turns",
         [] {
             MProg p;
             prologue(p);
             Fix f{p};
             p.emit(isetp(0, 0, 1, 1));
             f.to(I(O_BRA).p(0), 1);
             p.emit(movi(8, 1));
             f.here(1);
             // BAR.SYNC 0, the form the admission takes.
             uint64_t bar = I(O_BAR);
             bar = (bar & ~0x189BFFF0FF00ull) | 0x188000000000ull;
             p.emit(bar);
             p.emit(addi(9, 8, 1));
             epilogue(p);
             f.done();
             return p;
         },
         [](St &s) {
             if (!(s.r[0] < s.r[1]))
                 s.r[8] = 1;
             s.r[9] = s.r[8] + 1;
         }},
    };
    for (const Flow &c : flows) {
        // Cleared before the builder runs, not after, because the table-driven program fills it
        // while being built. Other flows then translate and run without a table.
        g_cbuf1.clear();
        MProg p = c.program();
        check_program(c.name, p, c.ref);
    }
    g_cbuf1.clear();
}

TEST(ShaderProgramExec, OnlyBranchingProgramsGetTheDispatchLoop)
{
    Translated straight = translate(frame({I(O_IADD_R).d(8).a(0).b(1)}));
    ASSERT_FALSE(straight.words.empty()) << straight.reason;
    std::string dis = spv_disassemble(straight.words.data(), straight.words.size());
    EXPECT_EQ(dis.find("OpLoopMerge"), std::string::npos);
    EXPECT_EQ(dis.find("OpSwitch"), std::string::npos);
    MProg p;
    prologue(p);
    int64_t at = p.emit(I(O_BRA).p(0));
    epilogue(p);
    // The branch goes to the instruction right after it, past a scheduling word if one lies there.
    // It changes nothing in the results, yet it is enough to require the loop and the switch.
    p.retarget(at, at + 1 + (shader_is_sched(at + 1) ? 1 : 0));
    Translated branching = translate(p);
    ASSERT_FALSE(branching.words.empty()) << branching.reason;
    dis = spv_disassemble(branching.words.data(), branching.words.size());
    EXPECT_NE(dis.find("OpLoopMerge"), std::string::npos);
    EXPECT_NE(dis.find("OpSwitch"), std::string::npos);
}

} // namespace

// ---- Predicate and condition-code instructions ----

namespace {

bool r_cc_test(const St &s, uint32_t code)
{
    // Evaluates one test from the four flags. After the subtraction 3 - 5 (S set; Z, C and O
    // clear) code 1, signed less, and code 17, no carry, are true, while code 20, unsigned
    // greater, is false. Codes 24 to 29 give false and are left out of the sweep.
    bool S = s.cc_s, Z = s.cc_z, C = s.cc_c, O = s.cc_o;
    switch (code) {
    case 0: return false;
    case 1: return (S && !Z) != O;
    case 2: return !S && Z;
    case 3: return S != (Z || O);
    case 4: return !((S != O) || Z);
    case 5: return !Z;
    case 6: return S == O;
    case 7: return !(S && Z);
    case 8: return S && Z;
    case 9: return S != O;
    case 10: return Z;
    case 11: return (S != O) || Z;
    case 12: return !S != (O || Z);
    case 13: return S || !Z;
    case 14: return (!S || Z) != O;
    case 15: return true;
    case 16: return !O;
    case 17: return !C;
    case 18: return !S;
    case 19: return Z || !C;
    case 20: return C && !Z;
    case 21: return S;
    case 22: return C;
    case 23: return O;
    case 30: return S || Z;
    case 31: return !(S || Z);
    default: return false;
    }
}

TEST(ShaderProgramExec, PredicateAndConditionCodeInstructions)
{
    std::vector<Case> cases;
    for (uint32_t op1 = 0; op1 < 3; op1++)
        for (uint32_t op2 = 0; op2 < 3; op2++)
            cases.push_back({"PSETP and PSET over two combinations",
                             {isetp(0, 0, 1, 1), isetp(1, 2, 3, 1), isetp(4, 4, 5, 4),
                              I(O_PSETP)
                                  .f(3, 3, 2)
                                  .f(0, 3, 3)
                                  .f(12, 3, 0)
                                  .f(29, 3, 1)
                                  .f(32, 1, 1)
                                  .f(39, 3, 4)
                                  .f(24, 2, op1)
                                  .f(45, 2, op2),
                              I(O_PSETP)
                                  .f(3, 3, 5)
                                  .f(0, 3, 6)
                                  .f(12, 3, 1)
                                  .f(15, 1, 1)
                                  .f(29, 3, 0)
                                  .f(39, 3, 7)
                                  .f(24, 2, op1)
                                  .f(45, 2, op2),
                              p2r_p(8),
                              I(O_PSET)
                                  .d(9)
                                  .f(12, 3, 0)
                                  .f(29, 3, 1)
                                  .f(39, 3, 4)
                                  .f(42, 1, 1)
                                  .f(24, 2, op1)
                                  .f(45, 2, op2)
                                  .f(44, 1, 1)
                                  .f(47, 1, 1),
                              p2r_cc(10)},
                             [op1, op2](St &s) {
                                 s.p[0] = s.r[0] < s.r[1];
                                 s.p[1] = s.r[2] < s.r[3];
                                 s.p[4] = s.r[5] < s.r[4];
                                 bool a = s.p[0], b = !s.p[1], c = s.p[4];
                                 s.p[2] = r_combine(op2, r_combine(op1, a, b), c);
                                 // The second output inverts only the first operand, not the whole
                                 // result, so it is not the complement of P2. With both operations
                                 // AND and a = 1, b = 0, c = 1, both outputs are false.
                                 s.p[3] = r_combine(op2, r_combine(op1, !a, b), c);
                                 bool a2 = !s.p[1], b2 = s.p[0];
                                 // The third operand is the true predicate: AND then keeps the
                                 // first combination, OR forces true and XOR inverts it.
                                 s.p[5] = r_combine(op2, r_combine(op1, a2, b2), true);
                                 s.p[6] = r_combine(op2, r_combine(op1, !a2, b2), true);
                                 s.r[8] = r_preds(s);
                                 bool t = r_combine(op2, r_combine(op1, s.p[0], s.p[1]), !s.p[4]);
                                 s.r[9] = t ? 0x3F800000 : 0;
                                 r_logic_flags(s, s.r[9]);
                                 s.r[10] = r_flags(s);
                             }});
    // Every condition-code test over the flags of an addition and of a subtraction, folded
    // into a bit mask: R8 = R8 << 1 | test.
    std::vector<uint32_t> codes;
    // This leaves 26 tests, one bit each, so the folded mask fits in R8 with the first code ending
    // up in bit 25.
    for (uint32_t code = 0; code < 32; code++)
        if (code < 24 || code >= 30)
            codes.push_back(code);
    for (uint32_t avg : {0u, 1u}) {
        std::vector<uint64_t> body = {I(O_IADD_R).d(20).a(0).b(1).f(48, 2, avg).f(47, 1, 1)};
        for (uint32_t code : codes) {
            body.push_back(I(O_CSET).d(21).f(8, 5, code).f(39, 3, 7));
            // CSET writes all ones for true, so it is cut to one bit before it is folded in.
            // Neither this AND nor the ISCADD asks for .CC, which keeps the flags of the first
            // addition intact for all the tests.
            body.push_back(andi(21, 21, 1));
            body.push_back(I(O_ISCADD_R).d(8).a(8).b(21).f(39, 5, 1));
        }
        body.push_back(I(O_CSETP).f(3, 3, 0).f(0, 3, 1).f(8, 5, 20).f(39, 3, 7));
        body.push_back(I(O_CSET).d(9).f(8, 5, 15).f(39, 3, 7).f(44, 1, 1));
        body.push_back(p2r_p(10));
        cases.push_back(
            {"CSET and CSETP over every condition-code test", body, [codes, avg](St &s) {
                 r_add(s, s.r[0], s.r[1], avg, false, true);
                 for (uint32_t code : codes)
                     s.r[8] = s.r[8] << 1 | (r_cc_test(s, code) ? 1 : 0);
                 s.p[0] = r_cc_test(s, 20);
                 s.p[1] = !s.p[0];
                 s.r[9] = 0x3F800000;
                 s.r[10] = r_preds(s);
             }});
    }
    cases.push_back(
        {"R2P into predicates and flags, P2R back into selected bytes",
         {I(O_R2P_R).a(2).b(3).f(41, 2, 1), p2r_p(8), I(O_R2P_R).a(2).b(3).f(40, 1, 1).f(41, 2, 0),
          I(O_P2R_R).d(9).a(4).b(5).f(40, 1, 1).f(41, 2, 2), I(O_P2R_R).d(10).a(6).b(7).f(41, 2, 3),
          Ri(O_R2P_I, 0).a(2)},
         [](St &s) {
             // The byte selector 1 moves A right by 8, and only predicates whose mask bit is set
             // change. Predicate 7 cannot be written, so the loop ends at 6.
             uint32_t x = s.r[2] >> 8, m = s.r[3];
             for (int i = 0; i < 7; i++)
                 if (bit(m, i))
                     s.p[i] = bit(x, i);
             s.r[8] = r_preds(s);
             x = s.r[2];
             bool *f[4] = {&s.cc_z, &s.cc_s, &s.cc_c, &s.cc_o};
             for (int i = 0; i < 4; i++)
                 if (bit(m, i))
                     *f[i] = bit(x, i);
             uint32_t mask = s.r[5] & 0xFF, v = r_flags(s);
             // P2R replaces only the masked bits of the chosen byte of A. Byte 2 means a shift by
             // 16; with mask 0x0F the four flags land in bits 16 to 19 and the rest of R4 is kept.
             s.r[9] = (s.r[4] & ~(mask << 16)) | ((v & mask) << 16);
             mask = s.r[7] & 0xFF;
             s.r[10] = (s.r[6] & ~(mask << 24)) | ((r_preds(s) & mask) << 24);
         }});
    check_all(cases);
}

} // namespace

// ---- Warp instructions ----

namespace {

using GroupRef = std::function<void(std::vector<St> &)>;

// Runs a program whose results depend on other lanes: the reference sees every invocation.
void check_group(const char *name, const MProg &p, const GroupRef &ref)
{
    // All states are loaded before the reference runs, since a vote or shuffle in one lane reads
    // the registers of others. The single-invocation check could not model that.
    std::vector<uint32_t> in = inputs(), out;
    std::string err = run(p, in, out);
    ASSERT_EQ(err, "") << name;
    std::vector<St> all(N);
    for (uint32_t i = 0; i < N; i++) {
        std::copy_n(&in[i * 8], 8, all[i].r);
        // Divides by g_subgroup, so measure_subgroup has to have set it.
        all[i].lane = i % g_subgroup;
    }
    ref(all);
    int bad = 0;
    for (uint32_t i = 0; i < N && bad < 4; i++)
        for (int k = 0; k < 8; k++)
            if (out[i * 8 + k] != all[i].r[8 + k]) {
                ADD_FAILURE() << name << ": invocation " << i << " R" << 8 + k << " = 0x"
                              << std::hex << out[i * 8 + k] << ", the rules give 0x"
                              << all[i].r[8 + k];
                bad++;
            }
}

// The subgroup size and the lane of each invocation, from the lane register itself.
bool measure_subgroup()
{
    std::vector<uint32_t> in = inputs(), out;
    if (!run(frame({I(O_S2R).d(8).f(20, 8, 0)}), in, out).empty())
        return false;
    // Takes the highest lane number plus one as the size, then confirms that each lane equals i %
    // size. The group models depend on that layout: they find a group's first invocation by plain
    // division.
    uint32_t size = 0;
    for (uint32_t i = 0; i < N; i++)
        size = std::max(size, out[i * 8] + 1);
    for (uint32_t i = 0; i < N; i++)
        if (out[i * 8] != i % size)
            return false;
    g_subgroup = size;
    // Four lanes are needed for the rows with segments of four, and 32 is the most that a ballot
    // word or a 5-bit lane number can describe.
    return size >= 4 && size <= 32;
}

uint32_t r_ballot(const std::vector<St> &all, uint32_t i, const std::vector<bool> &active,
                  const std::function<bool(const St &)> &pred)
{
    // g is the first invocation of i's subgroup: with 8 lanes, invocation 13 belongs to the group
    // starting at 8. Inactive lanes never set their bit, even when the predicate holds for them.
    uint32_t g = i / g_subgroup * g_subgroup, b = 0;
    for (uint32_t l = 0; l < g_subgroup; l++)
        if (active[g + l] && pred(all[g + l]))
            b |= 1u << l;
    return b;
}

MI vote(uint32_t mode, uint32_t d, uint32_t in_pred, uint32_t out_pred)
{
    return I(O_VOTE).d(d).f(39, 3, in_pred).f(45, 3, out_pred).f(48, 2, mode);
}

// SHFL with an immediate or register lane operand and an immediate clamp.
MI shfl(uint32_t mode, uint32_t d, uint32_t a, bool b_imm, uint32_t b, uint32_t c, uint32_t p)
{
    // The clamp operand is a 13-bit immediate, with bit 29 marking it as one. Bit 28 does the same
    // for the lane operand, whose immediate form has 5 bits and so reaches lanes 0 to 31.
    MI m = I(O_SHFL).d(d).a(a).f(30, 2, mode).f(29, 1, 1).f(34, 13, c).f(48, 3, p);
    return b_imm ? m.f(28, 1, 1).f(20, 5, b) : m.f(28, 1, 0).b(b);
}

void r_shfl(std::vector<St> &all, uint32_t mode, uint32_t d, uint32_t a,
            const std::function<uint32_t(const St &)> &lane_b, uint32_t c, uint32_t p)
{
    // A snapshot of the source register, so that writing the destination of one lane cannot change
    // what a later lane reads, even if both are the same register.
    std::vector<uint32_t> src(N);
    for (uint32_t i = 0; i < N; i++)
        src[i] = all[i].r[a];
    for (uint32_t i = 0; i < N; i++) {
        St &s = all[i];
        // The low five bits of c bound the lane and bits 8 to 12 form the segment mask. For c =
        // 0x1C03 and lane 6, seg is 0x1C, min_lane 4 and max_lane 7, so the lane can reach only
        // lanes 4 to 7.
        uint32_t b = lane_b(s), lane = s.lane & 31, seg = (c >> 8) & 31;
        uint32_t min_lane = lane & seg, max_lane = min_lane | (c & ~seg & 31), sl;
        bool in;
        switch (mode) {
        case 0:
            sl = min_lane | (b & ~seg);
            in = sl <= max_lane;
            break;
        case 1:
            // The subtraction can wrap below zero, but then the range test is false and the
            // wrapped lane number is not used. Lane 0 with a step of 1 is such a case.
            sl = lane - b;
            in = lane - min_lane >= b;
            break;
        case 2:
            sl = lane + b;
            in = sl <= max_lane;
            break;
        default:
            sl = lane ^ b;
            in = sl <= max_lane;
            break;
        }
        s.p[p] = in;
        // A lane out of range keeps its own source value and reports false in the predicate.
        s.r[d] = in ? src[i / g_subgroup * g_subgroup + (sl & 31)] : src[i];
    }
}

TEST(ShaderProgramExec, WarpVotesAndShuffles)
{
    // Must come first: it sets the subgroup size that the checks below divide by, and stops the
    // test when the lanes do not follow the invocation index.
    ASSERT_TRUE(measure_subgroup()) << "the lane register does not follow the invocation index";
    auto p0 = [](const St &s) { return s.r[0] < s.r[1]; };
    std::vector<bool> everyone(N, true);
    for (uint32_t mode = 0; mode < 3; mode++)
        check_group(
            "VOTE all, any and all-or-none over every lane",
            frame({isetp(0, 0, 1, 1), vote(mode, 8, 0, 1), p2r_p(9)}),
            [&, mode](std::vector<St> &all) {
                for (uint32_t i = 0; i < N; i++) {
                    St &s = all[i];
                    uint32_t b = r_ballot(all, i, everyone, p0);
                    uint32_t full = r_ballot(all, i, everyone, [](const St &) { return true; });
                    // Modes 0, 1 and 2 are all, any and all-or-none. Comparing with the full
                    // ballot rather than with a constant keeps this right for each subgroup size.
                    bool v = mode == 0 ? b == full : mode == 1 ? b != 0 : b == full || b == 0;
                    s.p[0] = p0(s);
                    s.p[1] = v;
                    s.r[8] = b;
                    s.r[9] = r_preds(s);
                }
            });
    for (uint32_t mode = 0; mode < 2; mode++) {
        MProg p;
        prologue(p);
        p.emit(isetp(0, 0, 1, 1));
        // Lanes where P0 is false jump over the vote. For them R8, P2 and P3 keep their initial
        // zeros, which is why the model skips those assignments.
        int64_t bra = p.emit(I(O_BRA).p(0, true));
        p.emit(isetp(2, 2, 3, 1));
        p.emit(vote(mode, 8, 2, 3));
        p.retarget(bra, p.next());
        p.emit(p2r_p(9));
        epilogue(p);
        check_group("a VOTE inside a branch sees only the lanes that took it", p,
                    [&, mode](std::vector<St> &all) {
                        std::vector<bool> taken(N);
                        for (uint32_t i = 0; i < N; i++)
                            taken[i] = p0(all[i]);
                        auto p2 = [](const St &s) { return s.r[2] < s.r[3]; };
                        for (uint32_t i = 0; i < N; i++) {
                            St &s = all[i];
                            s.p[0] = taken[i];
                            if (taken[i]) {
                                uint32_t b = r_ballot(all, i, taken, p2);
                                // The ballot of a condition that always holds gives the mask of
                                // lanes that took part; "all" compares with that mask, not with
                                // the whole subgroup.
                                uint32_t act =
                                    r_ballot(all, i, taken, [](const St &) { return true; });
                                s.p[2] = p2(s);
                                s.p[3] = mode == 0 ? b == act : b != 0;
                                s.r[8] = b;
                            }
                            s.r[9] = r_preds(s);
                        }
                    });
    }
    struct Shuffle {
        const char *name;
        uint32_t mode;
        bool b_imm;
        uint32_t b, c;
    };
    const Shuffle shuffles[] = {
        {"SHFL indexed by a register lane", 0, false, 21, 0x07},
        {"SHFL indexed within segments of four lanes", 0, false, 21, 0x1C03},
        {"SHFL up by one: lane 0 is out of range and keeps its own value", 1, true, 1, 0x00},
        {"SHFL up by two within segments of four", 1, true, 2, 0x1C00},
        {"SHFL down by three", 2, true, 3, 0x07},
        {"SHFL butterfly by one over the whole group of 32", 3, true, 1, 0x1F},
        {"SHFL butterfly by a register lane within segments of four", 3, false, 21, 0x1C03},
    };
    for (const Shuffle &v : shuffles)
        check_group(v.name,
                    frame({andi(21, 0, 7), shfl(v.mode, 8, 2, v.b_imm, v.b, v.c, 0), p2r_p(9)}),
                    [&v](std::vector<St> &all) {
                        // R21 has to be set in every state before the shuffle model runs, because
                        // it supplies the lane operand, here 0 to 7.
                        for (St &s : all)
                            s.r[21] = s.r[0] & 7;
                        r_shfl(
                            all, v.mode, 8, 2,
                            [&v](const St &s) { return v.b_imm ? v.b : s.r[21]; }, v.c, 0);
                        for (St &s : all)
                            s.r[9] = r_preds(s);
                    });
}

} // namespace

// ---- Video instructions ----

namespace {

uint32_t r_vsel(uint32_t v, uint32_t sel, bool sg)
{
    // Selectors 0 to 3 are bytes, 4 and 5 the low and high halves, 6 and 7 the whole word, which
    // needs no extension.
    if (sel >= 6)
        return v;
    uint32_t off = sel < 4 ? 8 * sel : 16 * (sel - 4), len = sel < 4 ? 8 : 16;
    uint32_t x = (v >> off) & ((1u << len) - 1);
    if (sg && (x >> (len - 1)) & 1)
        x |= ~((1u << len) - 1);
    return x;
}

int64_t r_vop(uint32_t v, uint32_t sel, bool sg)
{
    // Widening to 64 bits keeps the true value of either signedness, so sums and comparisons of
    // mixed operands neither wrap nor misorder: 0xFFFFFFFF becomes -1 or 4294967295.
    uint32_t x = r_vsel(v, sel, sg);
    return sg ? static_cast<int64_t>(s32(x)) : static_cast<int64_t>(x);
}

uint32_t r_insert(uint32_t c, uint32_t v, uint32_t mode)
{
    // Modes 0 to 3 write the high half, the low half, byte 0 and byte 2. Mode 3 with v = 0xAB
    // turns 0x11223344 into 0x11AB3344. Larger modes would index past the tables, so callers
    // handle them before.
    static const uint32_t offset[4] = {16, 0, 0, 16}, width[4] = {16, 16, 8, 8};
    uint32_t mask = ((1u << width[mode]) - 1) << offset[mode];
    return (c & ~mask) | ((v << offset[mode]) & mask);
}

uint32_t r_vfinish(int64_t r, uint32_t c, uint32_t mode, bool sat, bool dsg, bool uclamp)
{
    // Saturation comes first, to the width of the destination, then the operation with C, then the
    // insertion. As the addition of C follows the clamp, that sum may still wrap to 32 bits.
    if (sat) {
        int width = mode <= 1 ? 16 : mode <= 3 ? 8 : 32;
        int64_t lo = dsg ? -(int64_t{1} << (width - 1)) : 0;
        int64_t hi = dsg ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
        // An unsigned value shifted left by 32 can set bit 63 and look negative as int64_t, and
        // the signed clamp would then pick the lower bound. Comparing as unsigned sends it to the
        // upper one.
        if (uclamp) {
            if (static_cast<uint64_t>(r) > static_cast<uint64_t>(hi))
                r = hi;
        } else {
            r = std::min(std::max(r, lo), hi);
        }
    }
    // Mode 4 adds C, 5 takes the minimum and 6 the maximum, with C read by the destination's
    // signedness. Mode 7 returns the plain result.
    if (mode >= 4 && mode <= 6) {
        int64_t c64 = dsg ? static_cast<int64_t>(s32(c)) : static_cast<int64_t>(c);
        r = mode == 4 ? r + c64 : mode == 5 ? std::min(r, c64) : std::max(r, c64);
    }
    uint32_t v = static_cast<uint32_t>(r);
    return mode >= 4 ? v : r_insert(c, v, mode);
}

bool r_vcmp(uint32_t code, int64_t a, int64_t b)
{
    // The codes match r_cmp, but the operands are already widened, so no signedness flag is needed
    // and mixed signs compare by value.
    switch (code) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b;
    case 6: return a >= b;
    default: return true;
    }
}

// One video instruction's fields, shared by the word and the reference.
struct V {
    int id;
    // extra depends on the instruction: the operation 0 to 3 of VADD, the comparison code of VSET,
    // and in bit 0 the maximum choice of VMNMX. breg = 0 replaces R1 by the immediate 0x8001.
    uint32_t asel, as, breg, bsel, bs, mode, dsg, sat, extra;
};

uint64_t v_word(const V &v, uint32_t d)
{
    MI m = I(v.id).d(d).a(0).f(36, 3, v.asel).f(48, 1, v.as).f(49, 1, v.bs).f(39, 8, 2);
    // The 16-bit immediate covers bits 20 to 35 and so also the place of B's selector. An
    // immediate therefore has no selector of its own, and v_ref reads it as a low half, selector
    // 4.
    if (v.breg)
        m.f(50, 1, 1).b(1).f(28, 3, v.bsel);
    else
        m.f(50, 1, 0).f(20, 16, 0x8001);
    switch (v.id) {
    case O_VADD: m.f(51, 3, v.mode).f(54, 1, v.dsg).f(55, 1, v.sat).f(56, 2, v.extra); break;
    case O_VABSDIFF:
    case O_VSHL:
    case O_VSHR: m.f(51, 3, v.mode).f(54, 1, v.dsg).f(55, 1, v.sat); break;
    // The comparison code takes bits 54 to 56, where the others keep the destination's signedness
    // and saturation. That is why v_ref passes false for both when the instruction is VSET.
    case O_VSET: m.f(51, 3, v.mode).f(54, 3, v.extra); break;
    case O_VMNMX: m.f(51, 3, v.mode).f(54, 1, v.dsg).f(55, 1, v.sat).f(56, 1, v.extra & 1); break;
    default: break; // VMAD
    }
    return m;
}

uint32_t v_ref(const V &v, const St &s)
{
    uint32_t A = s.r[0], B = v.breg ? s.r[1] : 0x8001, C = s.r[2];
    uint32_t bsel = v.breg ? v.bsel : 4;
    bool shift = v.id == O_VSHL || v.id == O_VSHR;
    if (v.id == O_VMNMX || v.id == O_VMAD) {
        uint32_t a = r_vsel(A, v.asel, v.as), b = r_vsel(B, bsel, v.bs);
        if (v.id == O_VMAD)
            return a * b + C;
        bool less;
        // With mixed signedness a negative signed operand is below any unsigned one. So a signed A
        // wins when it is negative, and a signed B that is negative can never make A less.
        if (v.as != v.bs)
            less = v.as ? (s32(a) < 0 || a < b) : (s32(b) >= 0 && a < b);
        else
            less = v.as ? s32(a) < s32(b) : a < b;
        bool mx = v.extra & 1;
        uint32_t r = mx ? (less ? b : a) : (less ? a : b);
        if (v.sat) {
            // t tells whether the result is to be read as signed. With mixed operands the minimum
            // can be the negative signed one, while the maximum is at least the unsigned one and
            // so not negative. Only two pairings need a clamp: signed into unsigned, and unsigned
            // into signed.
            bool u = !v.dsg, t = v.as != v.bs ? !mx : v.as;
            if (u && t)
                r = s32(r) < 0 ? 0 : r;
            else if (!u && !t)
                r = std::min(r, 0x7FFFFFFFu);
        }
        if (v.mode >= 4) {
            bool sg = v.dsg;
            auto lt = [sg](uint32_t x, uint32_t y) { return sg ? s32(x) < s32(y) : x < y; };
            if (v.mode == 4)
                r += C;
            else if (v.mode == 5)
                r = lt(r, C) ? r : C;
            else if (v.mode == 6)
                r = lt(r, C) ? C : r;
            return r;
        }
        return r_insert(C, r, v.mode);
    }
    // Shift counts are read as unsigned whatever bs says, because for the shifts that bit selects
    // wrapping.
    int64_t a = r_vop(A, v.asel, v.as), b = r_vop(B, bsel, shift ? false : v.bs), r;
    switch (v.id) {
    case O_VADD: {
        const int64_t sums[4] = {a + b, a - b, b - a, a + b + 1};
        r = sums[v.extra];
        break;
    }
    case O_VABSDIFF: r = a - b < 0 ? b - a : a - b; break;
    case O_VSET: r = r_vcmp(v.extra, a, b) ? 1 : 0; break;
    default: {
        // A clamped count can be 32, which is why the shifts are done on 64-bit values: an
        // unsigned right shift then gives 0 and a signed one the sign. A count of 33 becomes 1
        // when wrapped and 32 when clamped.
        int64_t n = v.bs ? (b & 31) : std::min<int64_t>(b, 32); // bit 49 is the wrap here
        r = v.id == O_VSHL ? static_cast<int64_t>(static_cast<uint64_t>(a) << n)
            : v.as         ? a >> n
                           : static_cast<int64_t>(static_cast<uint64_t>(a) >> n);
        break;
    }
    }
    bool vset = v.id == O_VSET;
    // The unsigned clamp is asked for only where an unsigned A was shifted left, the one operation
    // here whose result can run into bit 63.
    return r_vfinish(r, C, v.mode, !vset && v.sat, !vset && v.dsg, v.id == O_VSHL && !v.as);
}

TEST(ShaderProgramExec, VideoInstructions)
{
    std::vector<Case> cases;
    for (int id : {O_VADD, O_VABSDIFF, O_VSET, O_VSHL, O_VSHR, O_VMNMX, O_VMAD})
        for (uint32_t mode = 0; mode < 8; mode++) {
            if (id == O_VMAD && mode)
                break;
            // Eight variants per program: selectors, signedness, an immediate B, saturation
            // and the destination's signedness differ between them.
            std::vector<V> vs;
            for (uint32_t k = 0; k < 8; k++) {
                uint32_t sat = id == O_VMAD ? 0 : (k ^ mode) & 1;
                uint32_t dsg = id == O_VMAD ? 0 : (k >> 2) & 1;
                uint32_t extra = id == O_VSET ? (k + mode) & 7 : k & 3;
                // The factors 5 and 3 are odd, so over the eight variants each operand selector
                // takes all eight values, and adding mode pairs them differently with the rest.
                // The last variant uses the immediate for B.
                vs.push_back({id, (k * 5 + mode) & 7, k & 1, k != 7, (k * 3 + 1) & 7, (k >> 1) & 1,
                              id == O_VMAD ? 0 : mode, dsg, sat, extra});
            }
            std::vector<uint64_t> body;
            for (uint32_t k = 0; k < 8; k++)
                body.push_back(v_word(vs[k], 8 + k));
            // The variants are captured by value, as the vector ends with this loop turn while the
            // case runs later. All eight instructions read R0 to R2 and write their own register,
            // so they do not affect one another.
            cases.push_back({"video instructions by destination mode", body, [vs](St &s) {
                                 for (uint32_t k = 0; k < 8; k++)
                                     s.r[8 + k] = v_ref(vs[k], s);
                             }});
        }
    for (uint32_t code = 0; code < 8; code++)
        cases.push_back({"VSETP by comparison code over byte and half-word selections",
                         {I(O_VSETP)
                              .f(3, 3, 0)
                              .f(0, 3, 1)
                              .a(0)
                              .f(36, 3, code)
                              .f(48, 1, code & 1)
                              .f(50, 1, 1)
                              .b(1)
                              .f(28, 3, 7 - code)
                              .f(49, 1, code >> 1 & 1)
                              .f(47, 1, code >> 2)
                              .f(43, 2, code & 3)
                              .f(39, 3, 7)
                              .f(45, 2, 0),
                          I(O_VSETP)
                              .f(3, 3, 2)
                              .f(0, 3, 3)
                              .a(0)
                              .f(36, 3, 4)
                              .f(48, 1, 1)
                              .f(50, 1, 0)
                              .f(20, 16, 0xFFF0)
                              .f(49, 1, 1)
                              .f(47, 1, code >> 2)
                              .f(43, 2, code & 3)
                              .f(39, 3, 0)
                              .f(45, 2, 1),
                          p2r_p(8)},
                         [code](St &s) {
                             // The comparison code also serves as A's selector and 7 - code as
                             // B's. Code 5, for example, tests the high half of R0 as signed for
                             // inequality with byte 2 of R1 as unsigned.
                             int64_t a = r_vop(s.r[0], code, code & 1);
                             int64_t b = r_vop(s.r[1], 7 - code, code >> 1 & 1);
                             bool t = r_vcmp(code, a, b);
                             s.p[0] = t;
                             s.p[1] = !t;
                             // The immediate 0xFFF0 is read as a signed half, -16, against the
                             // signed low half of R0. The OR with P0 ties both outputs to the
                             // first VSETP, so its results must be set before this step.
                             int64_t a2 = r_vop(s.r[0], 4, true), b2 = r_vop(0xFFF0, 4, true);
                             bool t2 = r_vcmp(code, a2, b2);
                             s.p[2] = t2 || s.p[0];
                             s.p[3] = !t2 || s.p[0];
                             s.r[8] = r_preds(s);
                         }});
    check_all(cases);
}

} // namespace
