// The differential harness's guest program, run under qemu-arm: reads cases from standard
// input, runs each generated block from the register state it gives, and writes the state
// that the block left (registers, CPSR, the signal that stopped it) and every word of the
// data window the block changed to standard output.
//
// A block stops by a signal: the code windows are filled with permanently undefined
// instructions, so falling off the end or branching into a window gives SIGILL at the
// target; faults give SIGSEGV or SIGBUS at the instruction; BKPT gives SIGTRAP. The handler
// records the state and resumes the harness (diff_resume). Only Linux system calls are
// used; the C library is not needed.
#include <stdint.h>

#include "diff_layout.h"

extern void diff_enter(uint32_t *state);
extern void diff_resume(void);

static long sys(long n, long a, long b, long c, long d, long e, long f)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r3 __asm__("r3") = d;
    register long r4 __asm__("r4") = e;
    register long r5 __asm__("r5") = f;
    register long r7 __asm__("r7") = n;
    __asm__ volatile("svc 0"
                     : "+r"(r0)
                     : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
                     : "memory");
    return r0;
}

enum {
    SYS_EXIT = 1,
    SYS_READ = 3,
    SYS_WRITE = 4,
    SYS_MMAP2 = 192,
    SYS_RT_SIGACTION = 174,
    SYS_SIGALTSTACK = 186,
    SYS_CACHEFLUSH = 0xF0002
};

static void fail(const char *m)
{
    long n = 0;
    while (m[n])
        n++;
    sys(SYS_WRITE, 2, (long)m, n, 0, 0, 0);
    sys(SYS_EXIT, 2, 0, 0, 0, 0, 0);
}

static void read_all(void *p, uint32_t n)
{
    uint8_t *d = p;
    while (n) {
        long r = sys(SYS_READ, 0, (long)d, n, 0, 0, 0);
        if (r <= 0)
            fail("diff_guest: short input\n");
        d += r;
        n -= (uint32_t)r;
    }
}

static uint32_t out_buf[16384];
static uint32_t out_n;

static void flush(void)
{
    uint8_t *p = (uint8_t *)out_buf;
    uint32_t n = out_n * 4;
    while (n) {
        long r = sys(SYS_WRITE, 1, (long)p, n, 0, 0, 0);
        if (r <= 0)
            fail("diff_guest: cannot write\n");
        p += r;
        n -= (uint32_t)r;
    }
    out_n = 0;
}

static void emit(uint32_t v)
{
    if (out_n == sizeof out_buf / 4)
        flush();
    out_buf[out_n++] = v;
}

static volatile uint32_t g_signo, g_addr, g_regs[17], g_vfp[65];

static void handler(int sig, void *info, void *uc)
{
    uint32_t *mc = (uint32_t *)((uint8_t *)uc + 32); // uc_mcontext.arm_r0
    g_signo = (uint32_t)sig;
    g_addr = ((uint32_t *)info)[3];
    for (int i = 0; i < 17; i++)
        g_regs[i] = mc[i];
    // The VFP record lies in uc_regspace (at 232), after any other coprocessor's.
    uint32_t *space = (uint32_t *)((uint8_t *)uc + 232);
    for (int i = 0; i < 65; i++)
        g_vfp[i] = 0xDEADDEAD;
    for (int i = 0; i < 96; i += 2)
        if (space[i] == DIFF_VFP_MAGIC) {
            for (int k = 0; k < 64; k++)
                g_vfp[k] = space[i + 2 + k];
            g_vfp[64] = space[i + 2 + 64];
            break;
        }
    mc[15] = (uint32_t)(uintptr_t)diff_resume;
    mc[16] &= ~(DIFF_CPSR_T | DIFF_CPSR_IT | (1u << 9));
}

static void install(int sig)
{
    struct {
        void *handler;
        uint32_t flags;
        void *restorer;
        uint32_t mask[2];
    } act = {(void *)handler,
             4 /* SA_SIGINFO */ | 0x40000000 /* SA_NODEFER */ | 0x08000000 /* SA_ONSTACK */,
             0,
             {0, 0}};
    if (sys(SYS_RT_SIGACTION, sig, (long)&act, 0, 8, 0, 0))
        fail("diff_guest: rt_sigaction\n");
}

static uint32_t *map(uint32_t addr, uint32_t size, int exec)
{
    long p = sys(SYS_MMAP2, addr, size, 3 | (exec ? 4 : 0), 0x32 /* PRIVATE|ANON|FIXED */, -1, 0);
    if (p != (long)addr)
        fail("diff_guest: mmap\n");
    return (uint32_t *)addr;
}

static void fill_code(uint32_t *w, uint32_t from, uint32_t to, uint32_t fill)
{
    for (uint32_t i = from; i < to; i++)
        w[i] = fill;
}

int main(void)
{
    uint32_t *code_a = map(DIFF_CODE_A, DIFF_CODE_SIZE, 1);
    uint32_t *code_t = map(DIFF_CODE_T, DIFF_CODE_SIZE, 1);
    uint32_t *data = map(DIFF_DATA, DIFF_DATA_SIZE, 0);
    fill_code(code_a, 0, DIFF_CODE_SIZE / 4, DIFF_FILL_A);
    fill_code(code_t, 0, DIFF_CODE_SIZE / 4, DIFF_FILL_T);
    for (uint32_t i = 0; i < DIFF_DATA_SIZE / 4; i++)
        data[i] = diff_pattern(i);
    // The block's SP is any value: signals run on a stack of their own.
    static uint8_t altstack[65536] __attribute__((aligned(8)));
    uint32_t ss[3] = {(uint32_t)(uintptr_t)altstack, 0, sizeof altstack};
    if (sys(SYS_SIGALTSTACK, (long)ss, 0, 0, 0, 0, 0))
        fail("diff_guest: sigaltstack\n");
    install(4);  // SIGILL
    install(5);  // SIGTRAP
    install(7);  // SIGBUS
    install(11); // SIGSEGV

    uint32_t head[2];
    read_all(head, sizeof head);
    if (head[0] != DIFF_MAGIC)
        fail("diff_guest: bad input\n");
    static uint32_t code[DIFF_MAX_WORDS], patches[2 * DIFF_MAX_PATCHES];
    for (uint32_t c = 0; c < head[1]; c++) {
        DiffCase k;
        read_all(&k, sizeof k);
        if (k.nwords > DIFF_MAX_WORDS || k.npatches > DIFF_MAX_PATCHES)
            fail("diff_guest: case too large\n");
        read_all(patches, 8 * k.npatches);
        read_all(code, 4 * k.nwords);
        const uint32_t at = k.at & ~3u;
        uint32_t *window = k.regs[15] & 1 ? code_t : code_a;
        const uint32_t base = k.regs[15] & 1 ? DIFF_CODE_T : DIFF_CODE_A;
        const uint32_t first = (at - base) / 4;
        for (uint32_t i = 0; i < k.nwords; i++)
            window[first + i] = code[i];
        sys(SYS_CACHEFLUSH, (long)(window + first), (long)(window + first + k.nwords), 0, 0, 0, 0);
        for (uint32_t i = 0; i < k.npatches; i++)
            data[patches[2 * i] / 4] = patches[2 * i + 1];

        uint32_t state[82];
        for (int i = 0; i < 16; i++)
            state[i] = k.regs[i];
        state[16] = k.flags;
        state[17] = k.fpscr;
        for (int i = 0; i < 64; i++)
            state[18 + i] = k.d[i];
        g_signo = 0;
        diff_enter(state);

        emit(g_signo);
        emit(g_addr);
        for (int i = 0; i < 17; i++)
            emit(g_regs[i]);
        for (int i = 0; i < 65; i++)
            emit(g_vfp[i]);
        uint32_t changed = 0;
        for (uint32_t i = 0; i < DIFF_DATA_SIZE / 4; i++)
            changed += data[i] != diff_pattern(i);
        emit(changed);
        for (uint32_t i = 0; i < DIFF_DATA_SIZE / 4; i++)
            if (data[i] != diff_pattern(i)) {
                emit(4 * i);
                emit(data[i]);
                data[i] = diff_pattern(i);
            }
        fill_code(window, first, first + k.nwords, k.regs[15] & 1 ? DIFF_FILL_T : DIFF_FILL_A);
    }
    flush();
    sys(SYS_EXIT, 0, 0, 0, 0, 0, 0);
    return 0;
}

void _start(void)
{
    __asm__ volatile("bic sp, sp, #7");
    main();
}
