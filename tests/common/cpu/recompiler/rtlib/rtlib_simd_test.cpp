// The Advanced SIMD executor against qemu-aarch64 -cpu cortex-a57: random words inside the
// four Advanced SIMD patterns and llvm-mc-22's encodings of every class run once each from
// a random state, under qemu and through the library's kiv_simd, and must leave the same
// registers (all 128 bits of every vector register), flags, FPSR and memory window, and be
// undefined for both or for neither.
//
// The guest runs one loop over the records: it loads a record's state, jumps through x18
// to the word's slot (the word, then a branch back) and stores the state it leaves. A
// SIGILL handler on its own stack steps over an undefined word and marks the record.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// run_batch links the guest with these same two addresses (-Ttext and -Tdata), while slot_addr and
// fill compute guest addresses from them before anything is linked. Change them together, or x18
// and the base registers will point at the wrong place.
constexpr uint64_t k_text = 0x400000, k_data = 0x10000000;
// The longest access is four 16-byte registers from the start of the window, so the upper half
// stays as it was unless a store goes astray.
constexpr unsigned k_buf = 128;

// The guest's assembly reads and writes this by fixed offsets: x at 0, sp at 248, nzcv at 256,
// fpcr at 264, fpsr at 272, undef at 280 and v at 288. Moving a field means changing those numbers
// in program too. undef has a meaning in an out state only, where 1 says that the word raised
// SIGILL.
struct State {
    uint64_t x[31], sp, nzcv, fpcr, fpsr, undef;
    V128 v[32];
};
static_assert(sizeof(State) == 800 && offsetof(State, v) == 288, "harness layout");
// The unit of records.bin and out.bin. The guest loads in at offset 0 and stores out at 800, and
// the word under test changes buf, at 1600, in place.
struct Record {
    State in, out;
    uint8_t buf[k_buf];
};
// 800 + 800 + 128. The guest advances its record pointer by this number as a literal. It is a
// multiple of 16, which keeps buf 16-byte aligned in each record, as a base address in sp needs.
static_assert(sizeof(Record) == 1728, "record");

// The leading "b main" takes 4 bytes and each slot 8 (the word and its branch back), so slot 2 is
// at 0x400000 + 4 + 16 = 0x400014. Any extra instruction before or inside the slots in program
// shifts these addresses.
uint32_t slot_addr(size_t k)
{
    return (uint32_t)(k_text + 4 + 8 * k);
}

// Builds the guest's whole source: the slots, then the set-up, the loop, the final write of all
// records to stdout, the signal handler and the data. The loop tests its count at the bottom, so
// words must not be empty: a count of 0 would be decremented past zero and the loop would run on.
std::string program(const std::vector<uint32_t> &words)
{
    std::string a = "\t.text\n\t.globl _start\n_start:\n\tb main\n";
    char line[64];
    for (uint32_t w : words) {
        snprintf(line, sizeof line, "\t.inst 0x%08x\n\tb after\n", w);
        a += line;
    }
    // The signal needs a stack of its own because each record loads sp with its own, mostly
    // random, value, where the kernel could not place a signal frame. In the loop x1 serves as
    // scratch for sp and the status registers, so these are set before the general registers are
    // loaded.
    a += "main:\n"
         // sigaltstack(&ss, 0); rt_sigaction(SIGILL, &sa, 0, 8)
         "\tadrp x0, ss\n\tadd x0, x0, :lo12:ss\n\tadrp x1, altstack\n"
         "\tadd x1, x1, :lo12:altstack\n\tstr x1, [x0]\n\tmov x1, #65536\n\tstr x1, [x0, #16]\n"
         "\tmov x1, #0\n\tmov x8, #132\n\tsvc #0\n"
         "\tadrp x1, sa\n\tadd x1, x1, :lo12:sa\n\tadrp x2, on_sigill\n"
         "\tadd x2, x2, :lo12:on_sigill\n\tstr x2, [x1]\n\tldr x2, =0x0C000004\n"
         "\tstr x2, [x1, #8]\n\tadrp x2, restorer\n\tadd x2, x2, :lo12:restorer\n"
         "\tstr x2, [x1, #16]\n\tmov x0, #4\n\tmov x2, #0\n\tmov x3, #8\n\tmov x8, #134\n"
         "\tsvc #0\n"
         "loop:\n\tadrp x0, cur\n\tldr x0, [x0, :lo12:cur]\n"
         "\tldr x1, [x0, #248]\n\tmov sp, x1\n\tldr x1, [x0, #256]\n\tmsr nzcv, x1\n"
         "\tldr x1, [x0, #264]\n\tmsr fpcr, x1\n\tldr x1, [x0, #272]\n\tmsr fpsr, x1\n"
         "\tadd x1, x0, #288\n";
    for (int q = 0; q < 32; q += 2)
        a += "\tldp q" + std::to_string(q) + ", q" + std::to_string(q + 1) + ", [x1], #32\n";
    // Starts at x1 because x0 is still the base address of the record.
    for (int r = 1; r < 31; r += 2)
        a += "\tldp x" + std::to_string(r) + ", x" + std::to_string(r + 1) + ", [x0, #" +
             std::to_string(r * 8) + "]\n";
    // x0 comes last, as loading it gives up the record's address. After the word has run no
    // general register is free, so x0 is parked in tpidr_el0 while the address of the out state
    // (record + 800) is built in it.
    a += "\tldr x0, [x0]\n\tbr x18\n"
         "after:\n\tmsr tpidr_el0, x0\n\tadrp x0, cur\n\tldr x0, [x0, :lo12:cur]\n"
         "\tadd x0, x0, #800\n";
    // Nothing may change x1 to x30 between the slot and these stores. The place of x0 is filled
    // afterwards from tpidr_el0.
    for (int r = 1; r < 31; r += 2)
        a += "\tstp x" + std::to_string(r) + ", x" + std::to_string(r + 1) + ", [x0, #" +
             std::to_string(r * 8) + "]\n";
    // The flags and FPSR are read before the loop's own subs, which would overwrite NZCV.
    // undef_flag is copied to the record and then cleared, so that a mark set by one word does not
    // carry over to the next.
    a += "\tmrs x1, tpidr_el0\n\tstr x1, [x0]\n\tmov x1, sp\n\tstr x1, [x0, #248]\n"
         "\tmrs x1, nzcv\n\tstr x1, [x0, #256]\n\tmrs x1, fpcr\n\tstr x1, [x0, #264]\n"
         "\tmrs x1, fpsr\n\tstr x1, [x0, #272]\n\tadrp x2, undef_flag\n"
         "\tldr x1, [x2, :lo12:undef_flag]\n\tstr x1, [x0, #280]\n"
         "\tstr xzr, [x2, :lo12:undef_flag]\n\tadd x1, x0, #288\n";
    for (int q = 0; q < 32; q += 2)
        a += "\tstp q" + std::to_string(q) + ", q" + std::to_string(q + 1) + ", [x1], #32\n";
    // The write call may take fewer bytes than asked, so it repeats until data_end. On an error or
    // zero it leaves the loop and still exits with status 0; a failed write therefore shows up
    // only as the short read in run_batch.
    a += "\tadrp x1, cur\n\tldr x2, [x1, :lo12:cur]\n\tadd x2, x2, #1728\n"
         "\tstr x2, [x1, :lo12:cur]\n\tadrp x1, left\n\tldr x2, [x1, :lo12:left]\n"
         "\tsubs x2, x2, #1\n\tstr x2, [x1, :lo12:left]\n\tb.ne loop\n"
         "\tadrp x1, data_begin\n\tadd x1, x1, :lo12:data_begin\n"
         "\tldr x2, =data_end - data_begin\n"
         "1:\tmov x0, #1\n\tmov x8, #64\n\tsvc #0\n\tcmp x0, #0\n\tb.le 2f\n"
         "\tadd x1, x1, x0\n\tsubs x2, x2, x0\n\tb.gt 1b\n"
         "2:\tmov x0, #0\n\tmov x8, #93\n\tsvc #0\n"
         // The handler steps over the word (the pc is at 440 in the signal frame's context)
         // and marks the record; sigreturn restores every register.
         "on_sigill:\n\tldr x3, [x2, #440]\n\tadd x3, x3, #4\n\tstr x3, [x2, #440]\n"
         "\tadrp x3, undef_flag\n\tmov x4, #1\n\tstr x4, [x3, :lo12:undef_flag]\n\tret\n"
         "restorer:\n\tmov x8, #139\n\tsvc #0\n\t.ltorg\n"
         "\t.data\n\t.balign 16\ndata_begin:\n\t.incbin \"records.bin\"\ndata_end:\n"
         "\t.balign 8\ncur:\t.quad data_begin\nleft:\t.quad " +
         std::to_string(words.size()) +
         "\nundef_flag:\t.quad 0\nss:\t.space 24\nsa:\t.space 32\n"
         "\t.bss\n\t.balign 16\naltstack:\t.space 65536\n";
    return a;
}

// n must be below 32, since a shift by the full width is undefined. bits(w, 5, 5) gives the first
// source or base register.
unsigned bits(uint32_t w, unsigned lo, unsigned n)
{
    return w >> lo & ((1u << n) - 1);
}
// Bits of v above the field are dropped, so they cannot spill into the neighbouring field.
uint32_t with_bits(uint32_t w, unsigned lo, unsigned n, uint32_t v)
{
    uint32_t m = ((1u << n) - 1) << lo;
    return (w & ~m) | ((v << lo) & m);
}
// One folder per test: CTest runs the tests of this program side by side.
std::string test_dir()
{
    std::string base = rt_dir("rtlib_simd");
    std::string d = base + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The result is ignored because the folder usually exists from an earlier run or batch. A real
    // failure shows when the first file in it cannot be opened.
    mkdir(d.c_str(), 0755);
    return d;
}

bool is_ldst(uint32_t w)
{
    // The mask leaves out bits 30 and 24, so one test covers both widths and both load and store
    // patterns, 0x0C and 0x0D in the top byte.
    return (w & 0xBE000000u) == 0x0C000000u;
}

// Loads and stores: the base register away from x18, which holds the slot address.
uint32_t shape(uint32_t w)
{
    if (is_ldst(w)) {
        // fill puts the buffer's address in the base register. Were that x18, the guest's br x18
        // would jump into the data instead of to the slot.
        if (bits(w, 5, 5) == 18)
            w = with_bits(w, 5, 5, 19);
        // With bit 23 set the word is post-indexed and bits 16 to 20 name the index register,
        // which fill also overwrites. It moves to x20 rather than x19, so that a word with x18 in
        // both places keeps two different registers.
        if (bits(w, 23, 1) && bits(w, 16, 5) == 18)
            w = with_bits(w, 16, 5, 20);
    }
    return w;
}

uint64_t fp_like(std::mt19937_64 &rng)
{
    // Lanes of moderate floating-point values now and then, so that arithmetic rounds.
    uint64_t r = rng();
    // The cases are raw bits, one double, two singles, and a small number repeated in each 16-bit
    // lane. For example 0x1FF becomes 0x01FF01FF01FF01FF; values stay below 512, so no lane
    // carries into the next.
    switch (rng() % 4) {
    case 0: return r;
    // Keeps the sign and fraction and sets a biased exponent of 1000 to 1047, which is a magnitude
    // from 2^-23 up to just under 2^25.
    case 1: return (r & 0x800FFFFFFFFFFFFFull) | (uint64_t)(1000 + rng() % 48) << 52;
    case 2:
        // The same for both 32-bit halves, with biased exponents of 120 to 135, so from 2^-7 up to
        // just under 2^9.
        return ((r & 0x807FFFFF807FFFFFull) | (uint64_t)(120 + rng() % 16) << 23) |
               (uint64_t)(120 + rng() % 16) << 55;
    default: return rng() % 512 * 0x0001000100010001ull;
    }
}

void fill(Record &rec, uint32_t w, size_t k, std::mt19937_64 &rng)
{
    // The order matters here: random values go everywhere first, then x18 gets the slot address,
    // and last the base and index registers of a load or store replace theirs. shape must have
    // been applied to w already, so that these last writes miss x18.
    State &s = rec.in;
    memset(&rec, 0, sizeof rec);
    // A third of the registers get a value below 64, so that small operands occur as well as
    // full-width ones.
    for (uint64_t &x : s.x)
        x = rng() % 3 ? rng() : rng() % 64;
    // Both the masked value and the modulus are multiples of 16, so the remainder is one too and
    // sp stays aligned.
    s.sp = (rng() & ~15ull) % 0x7FFFFFFF0ull;
    s.nzcv = (rng() & 15) << 28;
    // Three records in four run with FPCR at zero. The others get random values in bits 22 to 26,
    // the same bits that kiv_msr keeps in rtlib_test.cpp.
    s.fpcr = rng() % 4 ? 0 : (rng() & 0x07C00000u);
    // The FPSR flags are cumulative, so a bit that was already set would hide whether the word
    // sets it.
    s.fpsr = 0;
    for (V128 &v : s.v)
        v.d[0] = fp_like(rng), v.d[1] = fp_like(rng);
    for (uint8_t &b : rec.buf)
        b = (uint8_t)rng();
    s.x[18] = slot_addr(k);
    if (is_ldst(w)) {
        // The address the guest will see, not a host pointer: 0x10000640 for record 0 and
        // 0x10000D00 for record 1. run_batch offsets c.mem so that the same number works for the
        // library.
        uint64_t buf = k_data + k * sizeof(Record) + offsetof(Record, buf);
        // Register 31 as a base means sp, hence the choice in the next line.
        unsigned n = bits(w, 5, 5);
        (n == 31 ? s.sp : s.x[n]) = buf;
        unsigned m = bits(w, 16, 5);
        // Number 31 in this field selects the post-index by an immediate, so there is no register
        // to set. If index and base are the same register, it must keep the buffer's address,
        // because the access itself uses it.
        if (bits(w, 23, 1) && m != 31 && m != n)
            s.x[m] = rng() % 128;
    }
}

// Encodings of every class, from the assembler.
const char *const k_classes[] = {
    "ld1 {v0.16b}, [x0]",
    "ld1 {v1.2d, v2.2d}, [x1], #32",
    "ld2 {v3.4s, v4.4s}, [x2]",
    "ld3 {v5.8h, v6.8h, v7.8h}, [x3], x4",
    "ld4 {v30.8b, v31.8b, v0.8b, v1.8b}, [x5]",
    "st1 {v8.4s, v9.4s, v10.4s, v11.4s}, [x6], #64",
    "st2 {v12.2s, v13.2s}, [x7]",
    "st3 {v14.16b, v15.16b, v16.16b}, [x8]",
    "st4 {v17.4h, v18.4h, v19.4h, v20.4h}, [x9], x10",
    "ld1 {v0.s}[3], [x0]",
    "ld2 {v1.h, v2.h}[5], [x1], #4",
    "ld3 {v3.b, v4.b, v5.b}[15], [x2]",
    "ld4 {v6.d, v7.d, v8.d, v9.d}[1], [x3], x4",
    "st1 {v10.d}[0], [x5]",
    "st2 {v11.s, v12.s}[1], [x6]",
    "ld1r {v13.4s}, [x7]",
    "ld2r {v14.8b, v15.8b}, [x8], #2",
    "ld3r {v16.2d, v17.2d, v18.2d}, [x9]",
    "ld4r {v19.4h, v20.4h, v21.4h, v22.4h}, [sp]",
    "add v0.4s, v1.4s, v2.4s",
    "sub v3.2d, v4.2d, v5.2d",
    "mul v6.8h, v7.8h, v8.8h",
    "mla v9.16b, v10.16b, v11.16b",
    "sqadd v12.4s, v13.4s, v14.4s",
    "uqsub v15.8b, v16.8b, v17.8b",
    "shadd v0.8h, v1.8h, v2.8h",
    "urhadd v3.16b, v4.16b, v5.16b",
    "cmgt v6.4s, v7.4s, v8.4s",
    "cmhs v9.2d, v10.2d, v11.2d",
    "cmtst v12.8b, v13.8b, v14.8b",
    "sshl v15.4s, v16.4s, v17.4s",
    "uqrshl v18.8h, v19.8h, v20.8h",
    "smax v21.4s, v22.4s, v23.4s",
    "uminp v24.8b, v25.8b, v26.8b",
    "addp v27.2d, v28.2d, v29.2d",
    "sabd v0.8h, v1.8h, v2.8h",
    "uaba v3.4s, v4.4s, v5.4s",
    "sqdmulh v6.4s, v7.4s, v8.4s",
    "sqrdmulh v9.8h, v10.8h, v11.8h",
    "pmul v12.16b, v13.16b, v14.16b",
    "and v15.16b, v16.16b, v17.16b",
    "bic v0.8b, v1.8b, v2.8b",
    "orn v3.16b, v4.16b, v5.16b",
    "eor v6.8b, v7.8b, v8.8b",
    "bsl v9.16b, v10.16b, v11.16b",
    "bit v12.16b, v13.16b, v14.16b",
    "bif v15.8b, v16.8b, v17.8b",
    "fadd v0.4s, v1.4s, v2.4s",
    "fsub v3.2d, v4.2d, v5.2d",
    "fmul v6.2s, v7.2s, v8.2s",
    "fdiv v9.4s, v10.4s, v11.4s",
    "fmla v12.2d, v13.2d, v14.2d",
    "fmls v15.4s, v16.4s, v17.4s",
    "fmax v18.2d, v19.2d, v20.2d",
    "fminnm v21.4s, v22.4s, v23.4s",
    "fmaxnmp v24.2d, v25.2d, v26.2d",
    "faddp v27.4s, v28.4s, v29.4s",
    "fabd v0.2d, v1.2d, v2.2d",
    "fmulx v3.4s, v4.4s, v5.4s",
    "fcmeq v6.4s, v7.4s, v8.4s",
    "fcmge v9.2d, v10.2d, v11.2d",
    "facgt v12.4s, v13.4s, v14.4s",
    "frecps v15.2d, v16.2d, v17.2d",
    "frsqrts v18.4s, v19.4s, v20.4s",
    "fminp v21.2s, v22.2s, v23.2s",
    "saddl v0.8h, v1.8b, v2.8b",
    "uaddw2 v3.4s, v4.4s, v5.8h",
    "ssubl2 v6.2d, v7.4s, v8.4s",
    "addhn v9.8b, v10.8h, v11.8h",
    "raddhn2 v12.16b, v13.8h, v14.8h",
    "subhn v15.4h, v16.4s, v17.4s",
    "sabal v18.4s, v19.4h, v20.4h",
    "uabdl2 v21.8h, v22.16b, v23.16b",
    "smlal v24.2d, v25.2s, v26.2s",
    "umlsl2 v27.4s, v28.8h, v29.8h",
    "sqdmlal v0.4s, v1.4h, v2.4h",
    "sqdmlsl2 v3.2d, v4.4s, v5.4s",
    "umull v6.8h, v7.8b, v8.8b",
    "sqdmull v9.2d, v10.2s, v11.2s",
    "pmull v12.8h, v13.8b, v14.8b",
    "pmull2 v15.1q, v16.2d, v17.2d",
    "rev64 v0.16b, v1.16b",
    "rev32 v2.8h, v3.8h",
    "rev16 v4.8b, v5.8b",
    "saddlp v6.4s, v7.8h",
    "uadalp v8.2d, v9.4s",
    "suqadd v10.16b, v11.16b",
    "usqadd v12.4s, v13.4s",
    "cls v14.8h, v15.8h",
    "clz v16.4s, v17.4s",
    "cnt v18.16b, v19.16b",
    "not v20.8b, v21.8b",
    "rbit v22.16b, v23.16b",
    "sqabs v24.2d, v25.2d",
    "sqneg v26.4s, v27.4s",
    "cmgt v28.8h, v29.8h, #0",
    "cmle v0.4s, v1.4s, #0",
    "cmlt v2.2d, v3.2d, #0",
    "abs v4.16b, v5.16b",
    "neg v6.2d, v7.2d",
    "xtn v8.8b, v9.8h",
    "sqxtn2 v10.8h, v11.4s",
    "uqxtn v12.2s, v13.2d",
    "sqxtun v14.4h, v15.4s",
    "shll2 v16.4s, v17.8h, #16",
    "fcvtn v18.4h, v19.4s",
    "fcvtn2 v20.4s, v21.2d",
    "fcvtxn v22.2s, v23.2d",
    "fcvtl v24.4s, v25.4h",
    "fcvtl2 v26.2d, v27.4s",
    "frintn v28.4s, v29.4s",
    "frintx v0.2d, v1.2d",
    "frinti v2.4s, v3.4s",
    "fcvtzs v4.4s, v5.4s",
    "fcvtau v6.2d, v7.2d",
    "fcvtmu v8.4s, v9.4s",
    "scvtf v10.2d, v11.2d",
    "ucvtf v12.4s, v13.4s",
    "frecpe v14.4s, v15.4s",
    "frsqrte v16.2d, v17.2d",
    "urecpe v18.4s, v19.4s",
    "ursqrte v20.2s, v21.2s",
    "fsqrt v22.4s, v23.4s",
    "fabs v24.2d, v25.2d",
    "fneg v26.4s, v27.4s",
    "fcmgt v28.4s, v29.4s, #0.0",
    "fcmle v0.2d, v1.2d, #0.0",
    "fcmlt v2.4s, v3.4s, #0.0",
    "saddlv h0, v1.16b",
    "uaddlv d2, v3.4s",
    "smaxv b4, v5.8b",
    "uminv h6, v7.8h",
    "addv s8, v9.4s",
    "fmaxv s10, v11.4s",
    "fminnmv s12, v13.4s",
    "dup v0.8h, w1",
    "dup v2.2d, v3.d[1]",
    "ins v4.s[2], w5",
    "ins v6.b[9], v7.b[3]",
    "umov w8, v9.h[6]",
    "umov x10, v11.d[1]",
    "smov x12, v13.s[3]",
    "smov w14, v15.b[10]",
    "zip1 v0.16b, v1.16b, v2.16b",
    "zip2 v3.4s, v4.4s, v5.4s",
    "uzp1 v6.8h, v7.8h, v8.8h",
    "uzp2 v9.2d, v10.2d, v11.2d",
    "trn1 v12.8b, v13.8b, v14.8b",
    "trn2 v15.4h, v16.4h, v17.4h",
    "ext v18.16b, v19.16b, v20.16b, #11",
    "ext v21.8b, v22.8b, v23.8b, #3",
    "tbl v0.16b, {v1.16b}, v2.16b",
    "tbl v3.8b, {v30.16b, v31.16b, v0.16b}, v4.8b",
    "tbx v5.16b, {v6.16b, v7.16b}, v8.16b",
    "tbx v9.8b, {v10.16b, v11.16b, v12.16b, v13.16b}, v14.8b",
    "movi v0.4s, #0x42, lsl #16",
    "movi v1.8h, #0x17",
    "movi v2.2d, #0xff00ff0000ff00ff",
    "movi d3, #0xffff0000",
    "movi v4.16b, #0xa5",
    "movi v5.4s, #0x11, msl #8",
    "mvni v6.4s, #0x3c, lsl #24",
    "mvni v7.8h, #0x9, lsl #8",
    "orr v8.4s, #0x80, lsl #8",
    "bic v9.8h, #0x12",
    "fmov v10.4s, #1.25",
    "fmov v11.2d, #-3.0",
    "sshr v0.4s, v1.4s, #5",
    "ushr v2.2d, v3.2d, #64",
    "ssra v4.8h, v5.8h, #3",
    "ursra v6.16b, v7.16b, #8",
    "srshr v8.2d, v9.2d, #33",
    "sri v10.4s, v11.4s, #7",
    "shl v12.8h, v13.8h, #15",
    "sli v14.2d, v15.2d, #40",
    "sqshlu v16.4s, v17.4s, #9",
    "sqshl v18.8b, v19.8b, #6",
    "uqshl v20.2d, v21.2d, #63",
    "shrn v22.8b, v23.8h, #4",
    "rshrn2 v24.8h, v25.4s, #16",
    "sqshrn v26.2s, v27.2d, #17",
    "uqrshrn2 v28.16b, v29.8h, #1",
    "sqshrun v0.4h, v1.4s, #12",
    "sqrshrun2 v2.4s, v3.2d, #31",
    "sshll v4.8h, v5.8b, #3",
    "ushll2 v6.2d, v7.4s, #0",
    "scvtf v8.4s, v9.4s, #7",
    "ucvtf v10.2d, v11.2d, #52",
    "fcvtzs v12.2d, v13.2d, #3",
    "fcvtzu v14.4s, v15.4s, #32",
    "mul v0.8h, v1.8h, v2.h[7]",
    "mla v3.4s, v4.4s, v5.s[3]",
    "mls v6.4h, v7.4h, v8.h[2]",
    "smlal2 v9.4s, v10.8h, v11.h[5]",
    "umull v12.2d, v13.2s, v14.s[1]",
    "sqdmull2 v15.4s, v16.8h, v15.h[0]",
    "sqdmulh v17.4s, v18.4s, v19.s[2]",
    "sqrdmulh v20.8h, v21.8h, v7.h[6]",
    "fmul v22.4s, v23.4s, v24.s[3]",
    "fmla v25.2d, v26.2d, v27.d[1]",
    "fmls v28.2s, v29.2s, v30.s[1]",
    "fmulx v0.4s, v1.4s, v2.s[0]",
    "aese v0.16b, v1.16b",
    "aesd v2.16b, v3.16b",
    "aesmc v4.16b, v5.16b",
    "aesimc v6.16b, v7.16b",
    "sha1c q0, s1, v2.4s",
    "sha1p q3, s4, v5.4s",
    "sha1m q6, s7, v8.4s",
    "sha1su0 v9.4s, v10.4s, v11.4s",
    "sha1h s12, s13",
    "sha1su1 v14.4s, v15.4s",
    "sha256h q16, q17, v18.4s",
    "sha256h2 q19, q20, v21.4s",
    "sha256su0 v22.4s, v23.4s",
    "sha256su1 v24.4s, v25.4s, v26.4s",
    "add d0, d1, d2",
    "sqadd b3, b4, b5",
    "uqsub h6, h7, h8",
    "cmge d9, d10, d11",
    "ushl d12, d13, d14",
    "sqrshl s15, s16, s17",
    "sqdmulh h18, h19, h20",
    "fmulx s21, s22, s23",
    "fcmgt d24, d25, d26",
    "facge s27, s28, s29",
    "frecps d0, d1, d2",
    "fabd s3, s4, s5",
    "sqdmlal s6, h7, h8",
    "sqdmull d9, s10, s11",
    "sqabs b12, b13",
    "sqneg d14, d15",
    "suqadd h16, h17",
    "abs d18, d19",
    "cmeq d20, d21, #0",
    "sqxtn b22, h23",
    "uqxtn s24, d25",
    "sqxtun h26, s27",
    "fcvtxn s28, d29",
    "fcvtns s0, s1",
    "fcvtzu d2, d3",
    "scvtf s4, s5",
    "frecpe d6, d7",
    "frsqrte s8, s9",
    "frecpx d10, d11",
    "fcmlt s12, s13, #0.0",
    "addp d14, v15.2d",
    "faddp s16, v17.2s",
    "fmaxnmp d18, v19.2d",
    "fminp s20, v21.2s",
    "mov b22, v23.b[13]",
    "mov d24, v25.d[1]",
    "sshr d0, d1, #12",
    "usra d2, d3, #64",
    "srshr d4, d5, #1",
    "shl d6, d7, #63",
    "sli d8, d9, #5",
    "sqshl b10, b11, #7",
    "sqshlu s12, s13, #31",
    "sqshrn b14, h15, #8",
    "uqrshrn s16, d17, #32",
    "sqrshrun h18, s19, #3",
    "scvtf d20, d21, #64",
    "fcvtzs s22, s23, #1",
    "sqdmulh s24, s25, v26.s[3]",
    "sqdmlal d27, s28, v29.s[1]",
    "fmla s0, s1, v2.s[3]",
    "fmul d3, d4, v5.d[1]",
    "fmulx s6, s7, v8.s[2]",
};

// Assembles k_classes and reads the words back from the assembler's listing, in the order of the
// table. On failure it returns false with the reason in *why; the comma in the return statements
// does both.
bool mc_words(std::vector<uint32_t> *out, std::string *why)
{
    std::string dir = test_dir(), src = dir + "/classes.s", log;
    FILE *f = fopen(src.c_str(), "w");
    if (!f)
        return *why = "cannot write " + src, false;
    for (const char *l : k_classes)
        fprintf(f, "%s\n", l);
    fclose(f);
    if (rt_shell(std::string(TROQ_LLVM_MC) + " -triple=aarch64 -mattr=+aes,+sha2 -show-encoding " +
                     src,
                 &log))
        return *why = log, false;
    // A listing entry such as [0x20,0x84,0xa2,0x4e] holds the bytes in memory order, lowest first,
    // so it becomes 0x4EA28420. That is the third register's 2 in bits 16 to 20, the second's 1 in
    // bits 5 to 9 and the first's 0 below.
    for (size_t p = 0; (p = log.find("encoding: [", p)) != std::string::npos;) {
        // The length of "encoding: [", which leaves p on the first byte.
        p += 11;
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) {
            char *end = nullptr;
            w |= (uint32_t)strtoul(log.c_str() + p, &end, 16) << (8 * i);
            p = (size_t)(end - log.c_str()) + 1; /* past the comma (or the closing bracket) */
        }
        out->push_back(w);
    }
    // A listing in another format would yield too few matches rather than an error, and the test
    // would quietly cover less.
    if (out->size() != sizeof k_classes / sizeof *k_classes)
        return *why = "llvm-mc gave " + std::to_string(out->size()) + " encodings", false;
    return true;
}

using Simd = uint32_t(KIV_ABI *)(CPU *, uint8_t *, uint32_t);

// One batch under qemu and through kiv_simd; failures are reported once per form.
void run_batch(const std::vector<uint32_t> &words, std::mt19937_64 &rng, Simd simd,
               std::set<uint32_t> *reported, unsigned *failures, unsigned *undefined,
               std::vector<uint32_t> *undefined_words,
               const std::function<void(Record &, size_t)> &adjust = nullptr)
{
    // The whole batch costs one assembly, one link and one qemu process, which is why the words
    // are run in bulk. An ASSERT here returns from this function only; the calling test is marked
    // as failed but goes on.
    std::vector<Record> recs(words.size());
    for (size_t k = 0; k < words.size(); k++) {
        fill(recs[k], words[k], k, rng);
        // After fill, so that the caller's choice of operands wins over the random ones.
        if (adjust)
            adjust(recs[k], k);
    }
    std::string dir = test_dir(), log;
    {
        // The guest source names records.bin without a folder, so the command below changes into
        // dir first. A later batch of the same test overwrites the files of the one before.
        FILE *f = fopen((dir + "/records.bin").c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(recs.data(), sizeof(Record), recs.size(), f), recs.size());
        fclose(f);
        std::string a = program(words);
        f = fopen((dir + "/simd.S").c_str(), "w");
        ASSERT_TRUE(f);
        fputs(a.c_str(), f);
        fclose(f);
    }
    // .data begins with the records, so -Tdata places record 0 exactly at k_data. The guest writes
    // its records to stdout, which becomes out.bin.
    std::string cmd = "cd " + dir + " && " + TROQ_CLANG +
                      " --target=aarch64-none-elf -c simd.S -o simd.o && " + TROQ_LLD +
                      " -Ttext=0x400000 -Tdata=0x10000000 -e _start -o simd.elf simd.o && " +
                      TROQ_QEMU_AARCH64 + " -cpu cortex-a57 simd.elf > out.bin";
    ASSERT_EQ(rt_shell(cmd, &log), 0) << log;
    std::vector<Record> want(words.size());
    FILE *f = fopen((dir + "/out.bin").c_str(), "rb");
    ASSERT_TRUE(f);
    size_t got = fread(want.data(), sizeof(Record), want.size(), f);
    fclose(f);
    ASSERT_EQ(got, want.size()) << "short output from qemu";

    // The library works on the records as they were before the guest ran.
    std::vector<Record> image = recs;
    // image holds untouched copies because the word may write to buf; recs still supplies the
    // input registers.
    for (size_t k = 0; k < words.size(); k++) {
        const State &in = recs[k].in, &g = want[k].out;
        CPU c;
        memset(&c, 0, sizeof c);
        memcpy(c.x, in.x, sizeof in.x);
        // The library keeps sp as element 31 of x, whereas State has a field for it.
        c.x[31] = in.sp;
        // The library holds the four flags apart, so the NZCV word is split from bit 31 (n) down
        // to bit 28 (vf).
        c.n = in.nzcv >> 31 & 1, c.z = in.nzcv >> 30 & 1, c.cf = in.nzcv >> 29 & 1,
        c.vf = in.nzcv >> 28 & 1;
        c.fpcr = (uint32_t)in.fpcr;
        c.fpsr = (uint32_t)in.fpsr;
        memcpy(c.v, in.v, sizeof c.v);
        // Biased by k_data so that mem plus a guest address lands in image: 0x10000640 becomes
        // byte 1600 of the first record, its buf.
        c.mem = (uint8_t *)image.data() - k_data;
        uint32_t ok = simd(&c, c.mem, words[k]);
        *undefined += g.undef != 0;
        if (g.undef)
            undefined_words->push_back(words[k]);
        std::string diff;
        char b[200];
        // Returning nonzero means that the library executed the word. The comparisons below run
        // for undefined words too; the guest's handler skipped the word, so kiv_simd must have
        // left registers and memory as they were.
        if ((ok != 0) != (g.undef == 0))
            diff += ok ? " defined here, undefined under qemu;" : " undefined here only;";
        for (int i = 0; i < 31; i++)
            if (c.x[i] != g.x[i])
                snprintf(b, sizeof b, " x%d %llx want %llx;", i, (unsigned long long)c.x[i],
                         (unsigned long long)g.x[i]),
                    diff += b;
        if (c.x[31] != g.sp)
            diff += " sp;";
        if (c.fpsr != (uint32_t)g.fpsr)
            snprintf(b, sizeof b, " fpsr %x want %llx;", c.fpsr, (unsigned long long)g.fpsr),
                diff += b;
        for (int i = 0; i < 32; i++)
            if (memcmp(&c.v[i], &g.v[i], 16))
                snprintf(b, sizeof b, " v%d %016llx:%016llx want %016llx:%016llx;", i,
                         (unsigned long long)c.v[i].d[1], (unsigned long long)c.v[i].d[0],
                         (unsigned long long)g.v[i].d[1], (unsigned long long)g.v[i].d[0]),
                    diff += b;
        // The full window is compared, not just the bytes the word addresses, so a store that is
        // too wide is noticed.
        if (memcmp(image[k].buf, want[k].buf, k_buf))
            diff += " memory differs;";
        if (diff.empty())
            continue;
        // Counts each differing word, while at most 60 forms are printed over all batches that
        // share the set. The size is tested first, so nothing more is inserted once the limit is
        // reached.
        ++*failures;
        // One report per form: the word with its register fields cleared.
        if (reported->size() < 60 && reported->insert(words[k] & 0xFFE0FC00u).second)
            ADD_FAILURE() << "word " << std::hex << words[k] << ":" << diff;
    }
}

TEST(RtlibSimd, WordsMatchQemu)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    auto simd = (Simd)rtlib_sym("kiv_simd");
    ASSERT_TRUE(simd);
    std::vector<uint32_t> classes;
    ASSERT_TRUE(mc_words(&classes, &why)) << why;
    // A word belongs to a pattern when (word & mask) == value. Bits outside the mask are free, and
    // the random words below fill them.
    struct Pattern {
        uint32_t mask, value, weight;
    } pats[] = {{0xBF000000u, 0x0C000000u, 1},
                {0xBF000000u, 0x0D000000u, 1},
                {0x9E000000u, 0x0E000000u, 5},
                {0xDE000000u, 0x5E000000u, 3}};
    // Fixed seeds, with one generator for the words and another for the states, so that a change
    // in how fill draws numbers leaves the list of words alone.
    std::mt19937 wr(2115);
    std::mt19937_64 rng(2116);
    std::set<uint32_t> reported;
    unsigned failures = 0, undefined = 0, total = 0;
    std::vector<uint32_t> undefined_words;
    const unsigned k_random = 100000, k_batch = 30000;
    std::vector<uint32_t> batch;
    // The same encodings eight times over, each time with a new random state from fill.
    for (int rep = 0; rep < 8; rep++)
        for (uint32_t w : classes)
            batch.push_back(shape(w));
    /* Each class again with other registers and, now and then, another Q, U or size. */
    for (int rep = 0; rep < 64; rep++)
        for (uint32_t w : classes) {
            // 0x001F03FF covers bits 0 to 9 and 16 to 20, the three register fields. Where a class
            // uses bits 16 to 20 for an immediate or part of the opcode, this yields another shift
            // or operation, perhaps an undefined one, which both sides must then refuse.
            uint32_t m = (w & ~0x001F03FFu) | ((uint32_t)wr() & 0x001F03FFu);
            if (wr() % 3 == 0)
                m ^= 1u << (29 + wr() % 2);
            if (wr() % 3 == 0)
                m ^= 1u << (22 + wr() % 2);
            bool inside = false;
            // Flipping bit 30 of a scalar word turns a top byte of 0x5E into 0x1E, which matches
            // no pattern either, so such words are dropped.
            for (const Pattern &p : pats)
                inside |= (m & p.mask) == p.value;
            if (inside) /* flipping U of a load or store leaves the patterns */
                batch.push_back(shape(m));
        }
    for (unsigned i = 0; i < k_random; i++) {
        unsigned pick = wr() % 10;
        // Of the ten picks, 0 and 1 give one load or store pattern each, 2 to 6 the vector pattern
        // and 7 to 9 the scalar one.
        const Pattern &p = pick < 1 ? pats[0] : pick < 2 ? pats[1] : pick < 7 ? pats[2] : pats[3];
        batch.push_back(shape(((uint32_t)wr() & ~p.mask) | p.value));
        // The class words wait in the batch and run with the first random ones. The size is
        // compared for equality, so the at most 72 words per class must stay below k_batch in
        // total, or the batch would grow until the last random word.
        if (batch.size() == k_batch || i + 1 == k_random) {
            run_batch(batch, rng, simd, &reported, &failures, &undefined, &undefined_words);
            // total is still zero in the first batch only, the one that holds the class words, so
            // the check is made once and before total is raised.
            if (total == 0) {
                /* The assembler's encodings are all of the console's instruction set. */
                std::set<uint32_t> cls(classes.begin(), classes.end());
                for (uint32_t u : undefined_words)
                    EXPECT_EQ(cls.count(u), 0u) << "qemu refuses " << std::hex << u;
            }
            total += (unsigned)batch.size();
            batch.clear();
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << total << " words (" << undefined
                            << " undefined under qemu)";
    // Proves that class words were run in addition to the random ones.
    EXPECT_GT(total, k_random);
}

// Shifts by a register at and around the element size, where the shifted value leaves
// every range: saturation, rounding and the zero results of the plain shifts.
TEST(RtlibSimd, ShiftsByRegisterAtTheElementSize)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    auto simd = (Simd)rtlib_sym("kiv_simd");
    ASSERT_TRUE(simd);
    // The forms all use registers 0, 1 and 2, because the callback below places the value in v1
    // and the shift count in v2.
    const char *const forms[] = {"uqshl d0, d1, d2",          "sqshl d0, d1, d2",
                                 "uqrshl d0, d1, d2",         "sqrshl d0, d1, d2",
                                 "ushl v0.2d, v1.2d, v2.2d",  "srshl v0.2d, v1.2d, v2.2d",
                                 "sqshl v0.4s, v1.4s, v2.4s", "uqrshl v0.16b, v1.16b, v2.16b"};
    std::string dir = test_dir(), src = dir + "/shifts.s", log;
    FILE *f = fopen(src.c_str(), "w");
    ASSERT_TRUE(f);
    for (const char *l : forms)
        fprintf(f, "%s\n", l);
    fclose(f);
    ASSERT_EQ(rt_shell(std::string(TROQ_LLVM_MC) + " -triple=aarch64 -show-encoding " + src, &log),
              0)
        << log;
    std::vector<uint32_t> enc;
    for (size_t p = 0; (p = log.find("encoding: [", p)) != std::string::npos;) {
        p += 11;
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) {
            char *end = nullptr;
            w |= (uint32_t)strtoul(log.c_str() + p, &end, 16) << (8 * i);
            p = (size_t)(end - log.c_str()) + 1;
        }
        enc.push_back(w);
    }
    ASSERT_EQ(enc.size(), sizeof forms / sizeof *forms);
    // The count is a signed byte and negative counts shift right. The list has the widths 8, 32
    // and 64 in both directions, the neighbours of 64, and the ends of the byte's range.
    const int8_t shifts[] = {64, 63, 65, -64, -63, -65, 127, -128, 8, -8, 32, -32, 0, 1};
    const uint64_t values[] = {0,
                               1,
                               0x8000000000000000ull,
                               0x7FFFFFFFFFFFFFFFull,
                               ~0ull,
                               0xC000000000000001ull,
                               0x0123456789ABCDEFull};
    // words and rows grow in step, so rows[k] holds the operands of words[k]: 8 forms, 14 shifts
    // and 7 values make 784 records.
    std::vector<uint32_t> words;
    std::vector<std::pair<int8_t, uint64_t>> rows;
    for (uint32_t w : enc)
        for (int8_t sh : shifts)
            for (uint64_t v : values) {
                words.push_back(w);
                rows.push_back({sh, v});
            }
    std::mt19937_64 rng(64);
    std::set<uint32_t> reported;
    std::vector<uint32_t> undefined_words;
    unsigned failures = 0, undefined = 0;
    run_batch(words, rng, simd, &reported, &failures, &undefined, &undefined_words,
              [&](Record &r, size_t k) {
                  // The instruction takes the count from the lowest byte of each element, so
                  // filling every byte gives each lane the same count whatever its size.
                  for (int l = 0; l < 16; l++)
                      r.in.v[2].b[l] = (uint8_t)rows[k].first;
                  // The upper half gets the complement, so one record tries a value and its
                  // inverse, such as 0 beside all ones.
                  r.in.v[1].d[0] = rows[k].second;
                  r.in.v[1].d[1] = ~rows[k].second;
                  r.in.fpsr = 0;
              });
    EXPECT_EQ(failures, 0u);
    // These are all valid encodings, so an undefined one would mean that the word was not run at
    // all.
    EXPECT_EQ(undefined, 0u);
}

} // namespace
