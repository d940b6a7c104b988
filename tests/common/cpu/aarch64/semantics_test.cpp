/* The case texts run: kiv_step, generated from the table and compiled for the host with the
 * run-time library's vocabulary (fixtures/host_rt.c supplies only what is test-only),
 * executes each word of a sweep over the integer, load/store and scalar floating-point
 * cases, and the registers, flags and memory it leaves must equal what qemu-aarch64 leaves
 * after the same word from the same state. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/aarch64/fast_forms.h"
#include "nx/runtime/module_abi.h"

namespace {

/* One folder per test: ctest may run the tests of this program side by side. */
std::string test_dir()
{
    // Needs a running test, because current_test_info() is null outside one. The parent folder is
    // made first, since mkdir creates one level at a time. The results are not checked, so a
    // folder left from an earlier run is simply reused.
    std::string base = std::string(TROQ_BINARY_DIR) + "/a64_semantics";
    mkdir(base.c_str(), 0755);
    std::string d = base + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(d.c_str(), 0755);
    return d;
}
// Must equal the -Tdata address in compare_with_qemu's link command. fill_state builds guest
// pointers from it, and the host run subtracts it so that the same pointers land in its own copy.
const uint64_t k_data = 0x10000000; /* where the harness's records are linked */

/* One record: the state before, the state after (filled by the guest) and a buffer that
 * the loads and stores address. */
struct State {
    // The harness text addresses these fields by number: x at 0, sp at 248, nzcv at 256, fpcr at
    // 264, fpsr at 272 and v at 288. A field moved or added here means changing harness() too. The
    // guest never writes pc, which stays 0.
    uint64_t x[31], sp, nzcv, fpcr, fpsr, pc;
    V128 v[32];
};
// 36 words of 8 bytes make 288, and 32 vectors of 16 bytes bring it to 800.
static_assert(sizeof(State) == 800 && offsetof(State, v) == 288, "harness layout");
constexpr unsigned k_buf = 1024;
struct Record {
    State in, out;
    uint8_t buf[k_buf];
};
// 2 * 800 + 1024. The size is a multiple of 16, so once the first record is aligned by .balign 16,
// every later one is aligned as well.
static_assert(sizeof(Record) == 2624, "record");

// A word to run and its label. The label's text up to the first space is the pattern name that
// fill_state uses to choose the input state, so it steers the test as well as naming failures.
struct Vec {
    uint32_t w;
    std::string what;
};

// n must stay below 32, because a shift by the full width of the type is undefined.
unsigned bits(uint32_t w, unsigned lo, unsigned n)
{
    return w >> lo & ((1u << n) - 1);
}
uint32_t set_bits(uint32_t w, unsigned lo, unsigned n, uint32_t v)
{
    uint32_t m = ((1u << n) - 1) << lo;
    return (w & ~m) | ((v << lo) & m);
}

/* Constrains a word so that its one execution is defined and its memory access stays
 * inside the record's buffer; false drops the word. */
bool shape(const char *pat, unsigned idx, uint32_t &w)
{
    std::string p = pat;
    unsigned rt = bits(w, 0, 5), rn = bits(w, 5, 5), rt2 = bits(w, 10, 5), rs = bits(w, 16, 5);
    // Clears the upper eight bits of the 12-bit offset, leaving 0 to 15. Scaled by at most 16
    // bytes that is 240, well within the 512 bytes that lie above the base.
    if (p == "LDST_UIMM")
        w = set_bits(w, 14, 8, 0);
    if (p == "LDST_IMM9") {
        unsigned mode = idx & 3;
        if ((mode == 2 && (idx >> 4 & 1)) || (idx >= 105 && idx <= 107))
            return false;
        // Modes 1 and 3 write the new address back to the base, and the result is unpredictable
        // when the base is also the transferred register. Number 31 is exempt: it means sp as a
        // base but the zero register as data. The signed 9-bit offset needs no trimming, as -256
        // to 255 fits the buffer.
        if ((mode == 1 || mode == 3) && rt == rn && rn != 31)
            return false;
    }
    // fill_state puts the buffer address in the base and then a small number in the offset
    // register. If they were the same register, the address would be lost.
    if (p == "LDST_REG" && bits(w, 16, 5) == rn)
        return false;
    if (p == "LDSTP") {
        if (idx == 17)
            return false;
        // Trims the signed 7-bit offset to -16..15 by keeping the low four bits and copying the
        // sign into the three above. For example 0x53 has the sign set and low bits 3, so it
        // becomes 0x73, which is -13, or -208 bytes for a pair of 16-byte registers.
        w = set_bits(w, 15, 7, (uint32_t)(bits(w, 15, 7) & 0x0F) | (bits(w, 21, 1) ? 0x70 : 0));
        unsigned mode = idx >> 1 & 3;
        // A pair load into one register twice has no defined result; the same pair as a store is
        // fine and is kept.
        if ((idx & 1) && rt == rt2)
            return false;
        if ((mode == 1 || mode == 3) && rn != 31 && (rn == rt || rn == rt2))
            return false;
    }
    if (p == "LDSTX") {
        unsigned o2 = idx >> 2 & 1, l = idx >> 1 & 1, o1 = idx & 1;
        // With bit 15 set, words that would be LDLAR or STLLR become LDAR or STLR.
        if (o2)
            w |= 0x8000;
        // A store-exclusive writes its status to rs, which must not overlap the data or the
        // address. rt2 counts only in the pair forms, where o1 is set.
        if (!l && !o2 && (rs == rt || rs == rn || (o1 && rs == rt2)))
            return false;
        if (l && o1 && rt == rt2)
            return false;
    }
    return true;
}

// Names are matched by strcmp against the table, so a name the table lacks adds no words and
// raises no error. None of these patterns branches, which the harness depends on: it runs straight
// from one word to the next. The prefix also matters, since memory_pattern and fp_pattern decide
// by it.
const char *const k_patterns[] = {"ADR",      "ADRP",     "ADDSUB_IMM", "LOGIC_IMM",   "MOVW",
                                  "BITFIELD", "EXTR",     "LDST_UIMM",  "LDST_IMM9",   "LDST_REG",
                                  "LDSTP",    "LDSTX",    "LOGIC_REG",  "ADDSUB_SREG", "ADDSUB_EXT",
                                  "ADC",      "CCMP",     "CSEL",       "DP1",         "DP2",
                                  "DP3",      "FP2",      "FP1",        "FCMP",        "FCCMP",
                                  "FCSEL",    "FMOV_IMM", "FP3",        "FCVT_INT",    "FCVT_FIX"};

bool memory_pattern(const std::string &p)
{
    return p.rfind("LDST", 0) == 0;
}
bool fp_pattern(const std::string &p)
{
    // The labels FAST and FASTFP also begin with F but are vector words with their own filling in
    // fill_state, so they are kept out here.
    return p[0] == 'F' && p.rfind("FAST", 0) != 0;
}

uint64_t any_value(std::mt19937_64 &rng)
{
    // Values around the sign and width limits, and shift amounts on both sides of 32 and 64. They
    // make up a quarter of the draws, another quarter is 0 to 255, and the rest is any 64-bit
    // number.
    static const uint64_t edges[] = {0,
                                     1,
                                     ~0ull,
                                     0x7FFFFFFF,
                                     0x80000000,
                                     0xFFFFFFFF,
                                     0x100000000ull,
                                     0x7FFFFFFFFFFFFFFFull,
                                     0x8000000000000000ull,
                                     63,
                                     64,
                                     31,
                                     32};
    switch (rng() % 4) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return rng() % 256;
    default: return rng();
    }
}

/* Mostly a finite normal number of modest size, as bits of the given width; now and then
 * any pattern at all (zeros, subnormals, infinities, NaNs), since the library's
 * floating point is exact for every input. */
uint64_t fp_value(std::mt19937_64 &rng, int width, bool positive)
{
    // These raw patterns ignore the positive flag, so a square root still meets negative inputs
    // and NaNs at times.
    if (rng() % 4 == 0) {
        uint64_t r = rng();
        return width == 64 ? r : r & 0xFFFFFFFFu;
    }
    // A fraction from 1 to just under 2, times a power from 2^-20 to 2^19. The magnitude stays
    // below 1048576, so the narrowing to float further down cannot overflow.
    double d = std::ldexp(1.0 + (double)(rng() % 1000000) / 1e6, (int)(rng() % 40) - 20);
    if (!positive && (rng() & 1))
        d = -d;
    // Rounds to a multiple of 0.25: 2.6 becomes 10.4, then 10, then 2.5, which is a tie.
    // Magnitudes below 0.125 become zero and keep their sign.
    if (rng() % 8 == 0)
        d = std::round(d * 4) / 4; /* ties and whole numbers for the rounding forms */
    if (width == 64) {
        uint64_t b;
        memcpy(&b, &d, 8);
        return b;
    }
    float f = (float)d;
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

void fill_state(State &s, const Vec &v, const std::string &pat, uint64_t rec_addr,
                std::mt19937_64 &rng)
{
    // Everything gets a random value first, and the branches below then overwrite what the pattern
    // needs. The base address must therefore be set after this loop and after sp.
    for (uint64_t &x : s.x)
        x = any_value(rng);
    // Kept a multiple of 16, because an access through a misaligned sp can fault.
    s.sp = any_value(rng) & ~15ull;
    s.nzcv = (rng() & 15) << 28;
    s.fpcr = 0;
    s.fpsr = 0;
    s.pc = 0;
    for (V128 &r : s.v)
        r.d[0] = rng(), r.d[1] = rng();
    uint32_t w = v.w;
    if (memory_pattern(pat)) {
        // The base points at the middle of the buffer, leaving 512 bytes on each side for negative
        // and positive offsets. For record 1 it is 0x10000000 + 2624 + 1600 + 512 = 0x10001280. It
        // is 16-byte aligned, as exclusive pairs need.
        uint64_t mid = rec_addr + offsetof(Record, buf) + k_buf / 2;
        unsigned rn = bits(w, 5, 5);
        (rn == 31 ? s.sp : s.x[rn]) = mid;
        // An offset of 0 to 15 reads the same under sign or zero extension, and scaled by 16 it
        // reaches 240 at most. Number 31 is the zero register here and has no slot to fill.
        if (pat == "LDST_REG" && bits(w, 16, 5) != 31)
            s.x[bits(w, 16, 5)] = rng() % 16;
    }
    if (pat == "FASTFP") {
        /* Every lane a finite normal number of the form's width. */
        bool dbl = bits(w, 22, 1);
        for (V128 &r : s.v) {
            if (dbl)
                r.d[0] = fp_value(rng, 64, false), r.d[1] = fp_value(rng, 64, false);
            else
                for (int l = 0; l < 4; l++)
                    r.s[l] = (uint32_t)fp_value(rng, 32, false);
        }
        // Leaves before fpcr is chosen, so these words run with fpcr 0: round to nearest, no
        // flushing to zero and no default NaN.
        return;
    }
    if (fp_pattern(pat)) {
        // Opcode 3 of the one-source group is FSQRT, which gets mostly positive inputs so that its
        // results are more than NaNs.
        bool dbl = bits(w, 22, 2) == 1, sqrt_ = pat == "FP1" && bits(w, 15, 6) == 3;
        // Only the low 64 or 32 bits are replaced. The random bits above them stay, so a scalar
        // form that wrongly read or kept them would differ from qemu.
        for (V128 &r : s.v) {
            if (dbl)
                r.d[0] = fp_value(rng, 64, sqrt_);
            else
                r.s[0] = (uint32_t)fp_value(rng, 32, sqrt_);
        }
        /* Any rounding mode, flush-to-zero, default NaN and alternative half precision. */
        s.fpcr = rng() & 0x07C00000u;
        /* Integer sources of SCVTF, UCVTF stay exact in the host's arithmetic when small. */
        if ((pat == "FCVT_INT" || pat == "FCVT_FIX") &&
            (bits(w, 16, 3) == 2 || bits(w, 16, 3) == 3))
            for (uint64_t &x : s.x)
                if (rng() & 1)
                    x = (uint64_t)(int64_t)(int32_t)(rng() % 2000000 - 1000000);
    }
}

/* The callbacks' record in fixtures/host_rt.c. */
struct HostSeen {
    // The library's host_seen is read through this type, so the order and types of the fields must
    // match the fixture's. The counters run on from call to call; a test either clears them or
    // compares before and after.
    int undef, svc, brk, poll, hints;
    uint32_t svc_imm;
    uint64_t svc_pc, first_hint;
};

/* Both interpreters, generated from the table and compiled for the host with the library's
 * vocabulary; built once per run. */
struct Host {
    // step takes the word and its pc and returns the next pc. The pointers lead into lib, which is
    // left open for as long as the program runs.
    uint64_t (*step)(CPU *, uint32_t, uint64_t) = nullptr;
    void (*interp)(CPU *, uint64_t) = nullptr;
    const RtAPI *rtapi = nullptr;
    HostSeen *seen = nullptr;
    void *lib = nullptr;
    std::string error;
};

std::string run_out(const std::string &cmd, int *rc);

Host build_host(const std::string &extra);

const Host &host()
{
    // Built by the first test that asks, in that test's folder. A failed build is kept too: later
    // callers in the same process see the same error and no second attempt is made.
    static Host h = build_host("");
    return h;
}

/* extra: a further text file compiled into the library, or empty. */
Host build_host(const std::string &extra)
{
    Host h;
    const std::string k_dir = test_dir();
    // Pass 1 writes the single-step function and pass 0 the running loop. Both texts are compiled
    // into the one library through STEP_TEXT and LOOP_TEXT.
    for (int step = 1; step >= 0; step--) {
        std::string path = k_dir + (step ? "/step.inc" : "/loop.inc");
        FILE *f = fopen(path.c_str(), "w");
        if (!f) {
            h.error = "cannot write " + path;
            return h;
        }
        kiv_a64_interp(f, step);
        fclose(f);
    }
    // FastSimdAgreesWithQemu builds both kinds in one folder. Separate names keep the second build
    // from overwriting a library that is already mapped, and keep dlopen from handing back the
    // first one.
    std::string so = k_dir + (extra.empty() ? "/interp.so" : "/interp_extra.so");
    int rc;
    /* -mcx16: the library's 128-bit compare-and-swap, inline as in the module. */
    const std::string rtlib =
        std::string(" ") + TROQ_SOURCE_DIR + "/src/common/cpu/recompiler/rtlib/";
    std::string log = run_out(
        std::string(TROQ_CLANG) + " -O0 -shared -fPIC -mcx16 -w -I" + TROQ_SOURCE_DIR +
            "/src -DSTEP_TEXT='\"" + k_dir + "/step.inc\"' -DLOOP_TEXT='\"" + k_dir +
            "/loop.inc\"' " +
            (extra.empty() ? std::string() : "-DEXTRA_TEXT='\"" + extra + "\"' ") +
            TROQ_SOURCE_DIR + "/tests/common/cpu/aarch64/fixtures/host_rt.c" + rtlib + "sys.c" +
            rtlib + "fp.c" + rtlib + "simd.c" + rtlib + "crypto.c -o " + so + " 2>&1",
        &rc);
    if (rc != 0) {
        h.error = log.substr(0, 4000);
        return h;
    }
    // RTLD_NOW makes a missing function fail here with a message instead of in the middle of a
    // test. RTLD_LOCAL keeps the equal names of two loaded libraries from being bound to each
    // other.
    void *lib = h.lib = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        h.error = dlerror();
        return h;
    }
    auto init = (void (*)())dlsym(lib, "host_init");
    h.interp = (void (*)(CPU *, uint64_t))dlsym(lib, "kiv_interp");
    h.rtapi = (const RtAPI *)dlsym(lib, "host_rtapi");
    h.seen = (HostSeen *)dlsym(lib, "host_seen");
    if (!init || !h.interp || !h.rtapi || !h.seen) {
        h.error = "host library lacks a symbol";
        return h;
    }
    init();
    // Looked up last, after host_init has run. A test that finds step set thus knows that the
    // other symbols were found and the library is initialised.
    h.step = (uint64_t(*)(CPU *, uint32_t, uint64_t))dlsym(lib, "kiv_step");
    if (!h.step)
        h.error = "no kiv_step";
    return h;
}

std::string run_out(const std::string &cmd, int *rc)
{
    // Output is appended by length, so qemu's binary dump survives its zero bytes. Standard error
    // is included only if the command redirects it. rc is the wait status from pclose, or -1 if
    // popen failed, so it is good for a comparison with 0 but is not the exit code.
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *rc = p ? pclose(p) : -1;
    return out;
}

/* Appends one assembly line. */
__attribute__((format(printf, 2, 3))) void ins(std::string &a, const char *fmt, ...)
{
    char l[256];
    va_list ap;
    va_start(ap, fmt);
    // A line longer than 255 characters is cut off without notice.
    vsnprintf(l, sizeof l, fmt, ap);
    va_end(ap);
    a += "\t";
    a += l;
    a += "\n";
}

std::string harness(const std::vector<Vec> &vecs)
{
    size_t count = vecs.size();
    std::string a = "\t.text\n\t.globl _start\n_start:\n";
    for (size_t k = 0; k < count; k++) {
        size_t in = k * sizeof(Record), out = in + offsetof(Record, out);
        // adrp with add reaches 4 GiB either way; the data lies too far from the text at 0x400000
        // for a plain adr.
        ins(a, "adrp x0, data_begin+%zu", in);
        ins(a, "add x0, x0, :lo12:data_begin+%zu", in);
        // x1 is the scratch register for sp, the system registers and the vectors, so these must
        // be loaded before the general registers.
        ins(a, "ldr x1, [x0, #248]");
        ins(a, "mov sp, x1");
        ins(a, "ldr x1, [x0, #256]");
        ins(a, "msr nzcv, x1");
        ins(a, "ldr x1, [x0, #264]");
        ins(a, "msr fpcr, x1");
        ins(a, "ldr x1, [x0, #272]");
        ins(a, "msr fpsr, x1");
        ins(a, "add x1, x0, #288");
        for (int q = 0; q < 32; q += 2)
            ins(a, "ldp q%d, q%d, [x1], #32", q, q + 1);
        // Loads x1 to x30 in pairs. x0 is still the address of the record, so it comes last and is
        // loaded through itself.
        for (int r = 1; r < 31; r += 2)
            ins(a, "ldp x%d, x%d, [x0, #%d]", r, r + 1, r * 8);
        ins(a, "ldr x0, [x0]");
        a += "insn_" + std::to_string(k) + ":\n";
        // Emitted as raw bits, so the assembler need not know the instruction or agree to its
        // operands.
        ins(a, ".inst 0x%08x", vecs[k].w);
        // Every general register now holds a result, so x0 is parked in tpidr_el0 while it serves
        // as the pointer to the output state. Nothing from here to the reads of nzcv and fpsr may
        // change the flags or do floating-point arithmetic.
        ins(a, "msr tpidr_el0, x0");
        ins(a, "adrp x0, data_begin+%zu", out);
        ins(a, "add x0, x0, :lo12:data_begin+%zu", out);
        for (int r = 1; r < 31; r += 2)
            ins(a, "stp x%d, x%d, [x0, #%d]", r, r + 1, r * 8);
        // x1 has been stored by now and is free to carry the parked x0 and the system registers.
        ins(a, "mrs x1, tpidr_el0");
        ins(a, "str x1, [x0]");
        ins(a, "mov x1, sp");
        ins(a, "str x1, [x0, #248]");
        ins(a, "mrs x1, nzcv");
        ins(a, "str x1, [x0, #256]");
        ins(a, "mrs x1, fpcr");
        ins(a, "str x1, [x0, #264]");
        ins(a, "mrs x1, fpsr");
        ins(a, "str x1, [x0, #272]");
        ins(a, "add x1, x0, #288");
        for (int q = 0; q < 32; q += 2)
            ins(a, "stp q%d, q%d, [x1], #32", q, q + 1);
    }
    /* write(1, data_begin, size) until done, then exit(0). */
    a += "\tadrp x1, data_begin\n\tadd x1, x1, :lo12:data_begin\n\tldr x2, =data_end - data_begin\n"
         "1:\tmov x0, #1\n\tmov x8, #64\n\tsvc #0\n\tcmp x0, #0\n\tb.le 2f\n\tadd x1, x1, "
         "x0\n\tsubs x2, x2, x0\n"
         "\tb.gt 1b\n2:\tmov x0, #0\n\tmov x8, #93\n\tsvc #0\n\t.ltorg\n";
    // The path is relative, which is why the assembler is started from the test's folder. The
    // records sit in writable data and the guest changes them in place.
    a += "\t.data\n\t.balign 16\ndata_begin:\n\t.incbin \"records.bin\"\n";
    /* The pc of each word, for the records' pc field as the host reads them back. */
    a += "pcs:\n";
    // ADR and ADRP results depend on where the word stands, so the host must run each word at the
    // address it had in the guest.
    for (size_t k = 0; k < count; k++)
        a += "\t.quad insn_" + std::to_string(k) + "\n";
    a += "data_end:\n";
    return a;
}

/* Runs every word once under qemu from its record's state, then through exec on the host
 * from the same state, and compares registers, flags and the record's buffer. */
void compare_with_qemu(const std::string &k_dir, const std::vector<Vec> &vecs, std::mt19937_64 &rng,
                       const std::function<uint64_t(size_t, CPU *, uint64_t)> &exec)
{
    std::vector<Record> recs(vecs.size());
    for (size_t k = 0; k < vecs.size(); k++) {
        memset(&recs[k], 0, sizeof(Record));
        // "LDSTP case 12" gives "LDSTP". For a label without a space find returns npos, and substr
        // then yields the whole label.
        std::string pat = vecs[k].what.substr(0, vecs[k].what.find(' '));
        // The address must be the one where record k lands in the linked data, hence the same k *
        // sizeof(Record) as in harness().
        fill_state(recs[k].in, vecs[k], pat, k_data + k * sizeof(Record), rng);
        for (uint8_t &b : recs[k].buf)
            b = (uint8_t)rng();
    }
    {
        FILE *f = fopen((k_dir + "/records.bin").c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(recs.data(), sizeof(Record), recs.size(), f);
        fclose(f);
        std::string a = harness(vecs);
        f = fopen((k_dir + "/harness.S").c_str(), "w");
        ASSERT_TRUE(f);
        fputs(a.c_str(), f);
        fclose(f);
    }
    int rc;
    std::string log =
        run_out("cd " + k_dir + " && " + TROQ_CLANG +
                    " --target=aarch64-none-elf -c harness.S -o harness.o 2>&1 && " + TROQ_LLD +
                    " -Ttext=0x400000 -Tdata=0x10000000 -e _start -o harness.elf harness.o 2>&1",
                &rc);
    ASSERT_EQ(rc, 0) << log;
    // Standard error is not redirected, so that messages cannot mix with the records on standard
    // output.
    std::string dump =
        run_out(std::string(TROQ_QEMU_AARCH64) + " -cpu max " + k_dir + "/harness.elf", &rc);
    ASSERT_EQ(rc, 0) << "qemu failed";
    // The guest exits with 0 even when a write fails, so a short dump shows up here and not in rc.
    // The last 8 bytes per word are the pcs table.
    ASSERT_EQ(dump.size(), recs.size() * sizeof(Record) + 8 * recs.size());

    const Host &h = host();
    ASSERT_TRUE(h.step) << h.error;
    auto rtapi = h.rtapi;

    std::vector<uint8_t> image(dump.begin(), dump.end());
    const Record *guest = (const Record *)dump.data();
    const uint64_t *pcs = (const uint64_t *)(dump.data() + recs.size() * sizeof(Record));
    unsigned failures = 0;
    std::set<std::string> failed_cases;
    for (size_t k = 0; k < vecs.size(); k++) {
        /* The host works on the records as they were before the guest ran. */
        Record &r = ((Record *)image.data())[k];
        r = recs[k];
        CPU c;
        memset(&c, 0, sizeof c);
        const State &in = recs[k].in;
        memcpy(c.x, in.x, sizeof in.x);
        // Slot 31 of the host's register array holds sp.
        c.x[31] = in.sp;
        c.n = in.nzcv >> 31 & 1, c.z = in.nzcv >> 30 & 1, c.cf = in.nzcv >> 29 & 1,
        c.vf = in.nzcv >> 28 & 1;
        c.fpcr = (uint32_t)in.fpcr;
        memcpy(c.v, in.v, sizeof c.v);
        // Biased so that mem plus a guest address falls in the copy: 0x10001280 lands at offset
        // 0x1280 of image, the middle of record 1's buffer.
        c.mem = image.data() - k_data;
        c.rt = rtapi;
        // The counter is never cleared between words, so a refusal is seen as a change across this
        // one call.
        int before = h.seen->undef;
        uint64_t next = exec(k, &c, pcs[k]);
        const State &g = guest[k].out;
        std::string diff;
        char b[200];
        if (next != pcs[k] + 4 || h.seen->undef != before)
            diff += " did not complete;";
        // The comma joins snprintf and the append into one statement, so both hang on the
        // condition.
        for (int i = 0; i < 31; i++)
            if (c.x[i] != g.x[i])
                snprintf(b, sizeof b, " x%d %llx want %llx;", i, (unsigned long long)c.x[i],
                         (unsigned long long)g.x[i]),
                    diff += b;
        if (c.x[31] != g.sp)
            snprintf(b, sizeof b, " sp %llx want %llx;", (unsigned long long)c.x[31],
                     (unsigned long long)g.sp),
                diff += b;
        // Each flag must be exactly 0 or 1. Any other value would spill into a neighbouring bit
        // and show as a difference.
        uint64_t nzcv =
            (uint64_t)c.n << 31 | (uint64_t)c.z << 30 | (uint64_t)c.cf << 29 | (uint64_t)c.vf << 28;
        if (nzcv != g.nzcv)
            snprintf(b, sizeof b, " nzcv %llx want %llx;", (unsigned long long)nzcv >> 28,
                     (unsigned long long)g.nzcv >> 28),
                diff += b;
        // All 16 bytes are compared, so a scalar form must also leave the upper part of its
        // destination as qemu does.
        for (int i = 0; i < 32; i++)
            if (memcmp(&c.v[i], &g.v[i], 16))
                snprintf(b, sizeof b, " v%d %016llx:%016llx want %016llx:%016llx;", i,
                         (unsigned long long)c.v[i].d[1], (unsigned long long)c.v[i].d[0],
                         (unsigned long long)g.v[i].d[1], (unsigned long long)g.v[i].d[0]),
                    diff += b;
        if (c.fpsr != (uint32_t)g.fpsr)
            snprintf(b, sizeof b, " fpsr %x want %llx;", c.fpsr, (unsigned long long)g.fpsr),
                diff += b;
        if (memcmp(r.buf, guest[k].buf, k_buf))
            diff += " memory differs;";
        // The order of the conditions matters: failures goes up for every differing word, so the
        // total below is complete. Details are printed only among the first 60, and once per
        // label.
        if (!diff.empty() && failures++ < 60 && failed_cases.insert(vecs[k].what).second) {
            ADD_FAILURE() << vecs[k].what << " word " << std::hex << vecs[k].w << ":" << diff;
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << vecs.size() << " words";
}

TEST(A64Semantics, StepAgreesWithQemu)
{
    const std::string k_dir = test_dir();
    unsigned n = 0;
    const KivA64Pattern *pats = kiv_a64_patterns(&n);
    // Fixed seeds give the same words and states on every run, so a failure can be repeated.
    std::mt19937 wr(31);
    std::mt19937_64 rng(1231);
    std::vector<Vec> vecs;
    for (unsigned i = 0; i < n; i++) {
        const KivA64Pattern &p = pats[i];
        bool included = false;
        for (const char *name : k_patterns)
            included |= !strcmp(name, p.name);
        if (!included)
            continue;
        // 64 words for a pattern with a single case, 24 per case up to 16 cases, and 8 per case
        // beyond that.
        unsigned per = p.case_count == 1 ? 64 : p.case_count <= 16 ? 24 : 8;
        for (unsigned k = 0; k < p.case_count; k++) {
            // An undefined word would kill the guest with SIGILL and lose the results of the whole
            // sweep. StepRefusesWhatTheDecoderRefuses covers refusals.
            if (p.cases[k].kind == KIV_FLOW_UNDEF)
                continue;
            // The limit on tries ends the search for a case whose words shape() keeps dropping;
            // such a case adds fewer words or none.
            for (unsigned s = 0, tries = 0; s < per && tries < 50000; tries++) {
                uint32_t w = ((uint32_t)wr() & ~p.mask) | p.value;
                unsigned sh = 0;
                // Spreads the case number over the fields, the last field taking the lowest bits.
                // With widths 2 and 1, case 5 (binary 101) puts 1 in the last field and 2 in the
                // first. shape() takes idx apart in the same order.
                for (unsigned f = p.field_count; f-- > 0;) {
                    uint32_t m = (1u << p.fields[f].width) - 1;
                    w = (w & ~(m << p.fields[f].lo)) | (((k >> sh) & m) << p.fields[f].lo);
                    sh += p.fields[f].width;
                }
                // shape() may change the word, so it must run before the decoder. The pointer
                // comparison then drops words that decode to a different case.
                if (!shape(p.name, k, w) || kiv_a64_decode(w) != &p.cases[k])
                    continue;
                vecs.push_back({w, std::string(p.name) + " case " + std::to_string(k)});
                s++;
            }
        }
    }
    /* System words whose effect the host vocabulary models: NZCV through MRS and MSR, and
     * hints, barriers and CLREX, which leave the registers alone. */
    for (uint32_t rt : {0u, 7u, 30u, 31u}) {
        // Number 31 is the zero register: MRS then discards the flags, and MSR clears them.
        vecs.push_back({0xD53B4200u | rt, "MRS nzcv"});
        vecs.push_back({0xD51B4200u | rt, "MSR nzcv"});
    }
    for (uint32_t w :
         {0xD503201Fu, 0xD503203Fu, 0xD503305Fu, 0xD5033BBFu, 0xD5033FDFu, 0xD503349Fu})
        vecs.push_back({w, "system"});
    // Guards against a sweep that has shrunk to almost nothing and would pass without testing
    // much.
    ASSERT_GT(vecs.size(), 1000u);
    const Host &h = host();
    ASSERT_TRUE(h.step) << h.error;
    compare_with_qemu(k_dir, vecs, rng,
                      [&](size_t k, CPU *c, uint64_t pc) { return h.step(c, vecs[k].w, pc); });
}

} // namespace

namespace {

/* The flow fixture as a flat image at guest address 0x1000 of a 64 KiB guest memory. */
std::vector<uint8_t> flow_image(std::string *error)
{
    const std::string k_dir = test_dir();
    std::string src = std::string(TROQ_SOURCE_DIR) + "/tests/common/cpu/aarch64/fixtures/flow.S";
    std::string o = k_dir + "/flow.o", elf = k_dir + "/flow.elf", bin = k_dir + "/flow.bin";
    int rc;
    *error = run_out(std::string(TROQ_CLANG) + " --target=aarch64-none-elf -c " + src + " -o " + o +
                         " 2>&1 && " + TROQ_LLD + " --image-base=0 -Ttext=0x1000 -e _start -o " +
                         elf + " " + o + " 2>&1 && " + TROQ_A64_OBJCOPY + " -O binary " + elf +
                         " " + bin + " 2>&1",
                     &rc);
    std::vector<uint8_t> mem(0x10000);
    FILE *f = rc == 0 ? fopen(bin.c_str(), "rb") : nullptr;
    if (!f)
        return {};
    // The flat file begins with the byte linked at 0x1000, so it is copied to that offset and
    // guest addresses index mem directly. An empty result tells the caller that a tool or the read
    // failed, with the tools' output in error.
    size_t n = fread(mem.data() + 0x1000, 1, mem.size() - 0x1000, f);
    fclose(f);
    return n ? mem : std::vector<uint8_t>{};
}

CPU flow_cpu(std::vector<uint8_t> &mem, const Host &h)
{
    CPU c;
    memset(&c, 0, sizeof c);
    c.x[0] = 10;
    c.x[30] = 0; /* returning to 0 ends the program */
    // The stack grows down from the middle of the 64 KiB, away from the image at 0x1000.
    c.x[31] = 0x8000;
    // Points into the caller's vector, which must outlive the CPU and must not be resized.
    c.mem = mem.data();
    c.rt = h.rtapi;
    return c;
}

void expect_flow_result(const CPU &c, const HostSeen &seen, const std::vector<uint8_t> &mem)
{
    // 55 is the sum of 1 to 10, and flow_cpu starts x0 at 10.
    EXPECT_EQ(c.x[1], 55u);
    EXPECT_EQ(c.x[4], 0x77u);
    EXPECT_EQ(c.x[5], 3u);
    EXPECT_EQ(seen.svc, 1);
    EXPECT_EQ(seen.svc_imm, 7u);
    // Reads the word just before the recorded pc. It must be SVC with immediate 7: 0xD4000001 with
    // 7 << 5 = 0xE0 added gives 0xD40000E1.
    uint32_t before;
    memcpy(&before, mem.data() + seen.svc_pc - 4, 4);
    EXPECT_EQ(before, 0xD40000E1u) << "svc ran with pc already past it";
    EXPECT_EQ(seen.undef, 0);
    EXPECT_EQ(seen.brk, 0);
}

TEST(A64Run, LoopRunsAProgramToItsReturn)
{
    const Host &h = host();
    ASSERT_TRUE(h.interp) << h.error;
    std::string err;
    std::vector<uint8_t> mem = flow_image(&err);
    ASSERT_FALSE(mem.empty()) << err;
    for (int poll = 0; poll < 2; poll++) {
        SCOPED_TRACE(poll ? "poll requested" : "no poll");
        CPU c = flow_cpu(mem, h);
        c.poll = (uint32_t)poll;
        *h.seen = HostSeen{};
        h.interp(&c, 0x1000);
        // The final return goes to x30, which flow_cpu set to 0.
        EXPECT_EQ(c.pc, 0u);
        expect_flow_result(c, *h.seen, mem);
        EXPECT_EQ(h.seen->first_hint, 0x1000u);
        /* Every taken jump polls while the word is set: the loop alone jumps 9 times. */
        if (poll)
            EXPECT_GE(h.seen->poll, 9);
        else
            EXPECT_EQ(h.seen->poll, 0);
    }
}

/* The reserved-encoding checks: the generated kiv_step refuses exactly the words that the
 * decoder refuses. Every register is 0 and memory is a zeroed buffer, so whatever a word
 * loads or stores stays at its start. */
TEST(A64Run, StepRefusesWhatTheDecoderRefuses)
{
    const Host &h = host();
    ASSERT_TRUE(h.step) << h.error;
    unsigned n = 0;
    const KivA64Pattern *pats = kiv_a64_patterns(&n);
    std::mt19937 wr(5);
    std::vector<uint8_t> mem(0x10000);
    unsigned checked = 0, refused = 0;
    for (unsigned i = 0; i < n; i++) {
        const KivA64Pattern &p = pats[i];
        // Patterns without a validation check are passed over, as this test is about reserved
        // encodings within a pattern.
        if (!p.validation)
            continue;
        checked++;
        for (int k = 0; k < 4000; k++) {
            uint32_t w = ((uint32_t)wr() & ~p.mask) | p.value;
            /* Keep the register numbers off 31 so that no access lands on a random stack. */
            w &= ~(0x1Fu << 5);
            CPU c;
            memset(&c, 0, sizeof c);
            c.mem = mem.data();
            c.rt = h.rtapi;
            int before = h.seen->undef;
            h.step(&c, w, 0x1000);
            bool interp_refused = h.seen->undef != before;
            bool decoder_refused = kiv_a64_decode(w)->kind == KIV_FLOW_UNDEF;
            refused += decoder_refused;
            // Fails in both directions: when the step accepts a word that the decoder refuses, and
            // when it refuses one that the decoder accepts.
            ASSERT_EQ(interp_refused, decoder_refused) << p.name << " word " << std::hex << w;
        }
    }
    // The number of patterns in the table that carry a validation check. It has to be changed
    // along with the table.
    EXPECT_EQ(checked, 10u);
    // Of the 40000 words tried, enough must be refused for the agreement to mean something.
    EXPECT_GT(refused, 1000u);
}

TEST(A64Run, StepWalksTheSameProgram)
{
    const Host &h = host();
    ASSERT_TRUE(h.step) << h.error;
    std::string err;
    std::vector<uint8_t> mem = flow_image(&err);
    ASSERT_FALSE(mem.empty()) << err;
    CPU c = flow_cpu(mem, h);
    *h.seen = HostSeen{};
    uint64_t pc = 0x1000;
    int steps = 0;
    // Fetches each word by hand and goes on from the pc that step returns, the work that
    // kiv_interp does itself in the loop test. A program that never returns stops after 10000
    // steps and then fails the check for pc 0.
    while (pc && steps++ < 10000) {
        ASSERT_LT(pc, mem.size());
        uint32_t w;
        memcpy(&w, mem.data() + pc, 4);
        pc = h.step(&c, w, pc);
    }
    EXPECT_EQ(pc, 0u);
    expect_flow_result(c, *h.seen, mem);
}

} // namespace

namespace {

TEST(A64Semantics, FastSimdAgreesWithQemu)
{
    const std::string k_dir = test_dir();
    std::mt19937 wr(77);
    std::mt19937_64 rng(78);
    // kiv_a64_fast_simd writes its text to a file, but here only its answer matters: whether the
    // word has a fast form.
    FILE *null = fopen("/dev/null", "w");
    ASSERT_TRUE(null);
    std::vector<Vec> vecs;
    for (const FastForm &f : k_fast_forms) {
        // Decides the label alone. FASTFP makes fill_state put floating-point numbers in the
        // lanes, while FAST leaves them as random bits.
        bool fp = f.value == 0x0E20D400u || (f.value & 0x0F000000u) == 0x0F000000u ||
                  (f.value & 0xFF00u) >= 0xCC00u;
        for (int n = 0, tries = 0; n < 48 && tries < 100000; tries++) {
            uint32_t w = ((uint32_t)wr() & ~f.mask) | f.value;
            if (f.value == 0x0F000400u)
                w &= ~0x000703E0u; /* only MOVI of zero is a fast form */
            if (!kiv_a64_fast_simd(null, w))
                continue;
            vecs.push_back({w, fp ? "FASTFP" : "FAST"});
            n++;
        }
    }
    fclose(null);
    ASSERT_GT(vecs.size(), 500u);

    /* One static step per word, and a table of them for the test to call. */
    std::string extra = k_dir + "/fast_steps.inc";
    FILE *f = fopen(extra.c_str(), "w");
    ASSERT_TRUE(f);
    for (size_t k = 0; k < vecs.size(); k++)
        kiv_a64_static_step(f, vecs[k].w, 0x1000, ("fast_" + std::to_string(k)).c_str());
    // The table gives the test one symbol to look up, and its order must be that of vecs, because
    // it is indexed with the same k.
    fputs("u64 (*const fast_steps[])(CPU *RESTRICT) = {", f);
    for (size_t k = 0; k < vecs.size(); k++)
        fprintf(f, "%sfast_%zu", k ? ", " : "", k);
    fputs("};\n", f);
    fclose(f);
    Host h = build_host(extra);
    ASSERT_TRUE(h.step) << h.error;
    auto steps = (uint64_t(*const *)(CPU *))dlsym(h.lib, "fast_steps");
    ASSERT_TRUE(steps);
    /* The steps were written for pc 0x1000: their next pc must be 0x1004. */
    compare_with_qemu(k_dir, vecs, rng, [&](size_t k, CPU *c, uint64_t pc) {
        // The word stood elsewhere in the guest, so a correct 0x1004 is turned into the pc that
        // compare_with_qemu expects. Anything else becomes 0, which is reported as not completed.
        // This suits only forms whose result does not depend on pc.
        return steps[k](c) == 0x1004 ? pc + 4 : 0;
    });
}

} // namespace
