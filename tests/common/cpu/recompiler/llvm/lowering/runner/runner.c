/* The one-word runner: a static AArch64 Linux program, run under qemu-aarch64, that
 * executes each case of a case file from the register state and memory window the case
 * gives, and writes the state each case leaves.
 *
 *     runner CASES RESULTS
 *
 * States go in and come out through signal frames: the runner stops itself with BRK, and
 * every signal handler call ends one case (the instruction words stop at a zero word,
 * which is undefined, or at whatever exception they raise themselves) and starts the
 * next by writing that case's registers, flags, FPCR, FPSR and vector registers into the
 * frame it returns through. So no register is needed to get in or out, and the state a
 * word leaves is read before anything else runs. TPIDR_EL0 is read and written in the
 * handler itself (signal delivery leaves it alone, and nothing here uses it). Handlers
 * run on an alternate stack, because SP is part of each case's state.
 *
 * Words and windows live in one zero-filled arena at a fixed address; after each case
 * its words and window are cleared again, so a later case never sees them.
 *
 * Freestanding: system calls are made directly, and the kernel's signal-frame layout is
 * spelled out below (struct ucontext and struct sigcontext of the arm64 Linux ABI). */
#include "cases.h"

typedef unsigned long size_t;

/* Compilers may call these for copies and clears even in freestanding code. */
void *memcpy(void *d, const void *s, size_t n)
{
    unsigned char *p = d;
    const unsigned char *q = s;
    while (n--)
        *p++ = *q++;
    return d;
}
void *memset(void *d, int v, size_t n)
{
    unsigned char *p = d;
    while (n--)
        *p++ = (unsigned char)v;
    return d;
}

static long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc #0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return x0;
}

enum {
    NR_OPENAT = 56,
    NR_CLOSE = 57,
    NR_READ = 63,
    NR_WRITE = 64,
    NR_EXIT = 93,
    NR_SIGALTSTACK = 132,
    NR_RT_SIGACTION = 134,
    NR_RT_SIGRETURN = 139,
    NR_MMAP = 222,
};
enum { AT_FDCWD = -100, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000 };
enum { SIGILL = 4, SIGTRAP = 5, SIGBUS = 7, SIGFPE = 8, SIGSEGV = 11 };

/* The arm64 signal frame. */
struct k_sigcontext {
    uint64_t fault_address;
    uint64_t regs[31];
    uint64_t sp;
    uint64_t pc;
    uint64_t pstate;
    uint8_t reserved[4096] __attribute__((aligned(16)));
};
struct k_ucontext {
    uint64_t uc_flags;
    struct k_ucontext *uc_link;
    struct {
        void *ss_sp;
        int ss_flags;
        size_t ss_size;
    } uc_stack;
    uint64_t uc_sigmask;
    uint8_t unused[1024 / 8 - 8];
    struct k_sigcontext uc_mcontext __attribute__((aligned(16)));
};
_Static_assert(__builtin_offsetof(struct k_ucontext, uc_mcontext) == 176, "ucontext");
_Static_assert(__builtin_offsetof(struct k_sigcontext, reserved) == 288, "sigcontext");
#define FPSIMD_MAGIC 0x46508001u
struct k_fpsimd {
    uint32_t magic;
    uint32_t size;
    uint32_t fpsr;
    uint32_t fpcr;
    uint64_t vregs[32][2];
};
struct k_siginfo {
    int si_signo, si_errno, si_code, pad;
    uint64_t si_addr;
};
struct k_sigaction {
    void (*handler)(int, struct k_siginfo *, void *);
    uint64_t flags;
    void (*restorer)(void);
    uint64_t mask;
};
enum { SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SA_RESTORER = 0x04000000 };

static void put(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    sys6(NR_WRITE, 2, (long)s, (long)n, 0, 0, 0);
}
static const char *g_file = "";

/* "runner: FILE: what" on standard error, then exit status 2. */
__attribute__((noreturn)) static void die(const char *what)
{
    put("runner: ");
    if (*g_file) {
        put(g_file);
        put(": ");
    }
    put(what);
    put("\n");
    sys6(NR_EXIT, 2, 0, 0, 0, 0, 0);
    __builtin_unreachable();
}

static void *map(uint64_t addr, uint64_t size, int prot, int flags)
{
    long r = sys6(NR_MMAP, (long)addr, (long)size, prot, flags, -1, 0);
    if (r < 0 && r > -4096)
        die("cannot map memory");
    return (void *)r;
}

static void read_all(int fd, void *buf, uint64_t n, const char *what)
{
    uint8_t *p = buf;
    while (n) {
        long r = sys6(NR_READ, fd, (long)p, (long)n, 0, 0, 0);
        if (r <= 0)
            die(what);
        p += r, n -= (uint64_t)r;
    }
}

static LhCase *g_cases;
static LhResult *g_results;
static uint32_t g_count;
static int64_t g_cur = -1;
static uint64_t g_main_sp;
static const char *g_out;
static uint8_t g_altstack[65536] __attribute__((aligned(16)));

static struct k_fpsimd *fpsimd_of(struct k_sigcontext *mc)
{
    for (uint32_t off = 0; off + 8 <= sizeof mc->reserved;) {
        struct k_fpsimd *h = (struct k_fpsimd *)(mc->reserved + off);
        if (h->magic == FPSIMD_MAGIC)
            return h;
        if (!h->magic || h->size < 8)
            break;
        off += h->size;
    }
    die("no floating-point record in the signal frame");
}

static uint64_t read_tpidr(void)
{
    uint64_t v;
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(v));
    return v;
}
static void write_tpidr(uint64_t v)
{
    __asm__ volatile("msr tpidr_el0, %0" ::"r"(v));
}

static int in_arena(uint64_t a, uint64_t n)
{
    return a >= LH_ARENA && n <= LH_ARENA_SIZE && a - LH_ARENA <= LH_ARENA_SIZE - n;
}

static void sync_code(uint64_t a, uint64_t n)
{
    for (uint64_t p = a & ~63ull; p < a + n; p += 64)
        __asm__ volatile("dc cvau, %0" ::"r"(p) : "memory");
    __asm__ volatile("dsb ish" ::: "memory");
    for (uint64_t p = a & ~63ull; p < a + n; p += 64)
        __asm__ volatile("ic ivau, %0" ::"r"(p) : "memory");
    __asm__ volatile("dsb ish\n\tisb" ::: "memory");
}

static void finish(void);

static void end_case(const LhCase *k, LhResult *r, int sig, struct k_siginfo *si,
                     struct k_sigcontext *mc, struct k_fpsimd *fp)
{
    uint64_t pc = mc->pc;
    uint64_t words = k->in.pc, words_end = words + 4ull * k->nwords;
    r->sig = (uint32_t)sig;
    r->fault_addr = 0;
    if (sig == SIGILL)
        r->outcome = pc >= words && pc < words_end ? LH_UNDEF : LH_DONE;
    else if (sig == SIGSEGV || sig == SIGBUS)
        r->outcome = LH_FAULT, r->fault_addr = si->si_addr;
    else
        r->outcome = LH_TRAP;
    for (int i = 0; i < 31; i++)
        r->out.x[i] = mc->regs[i];
    r->out.sp = mc->sp;
    r->out.pc = pc;
    r->out.nzcv = (uint32_t)(mc->pstate & 0xF0000000u);
    r->out.fpcr = fp->fpcr;
    r->out.fpsr = fp->fpsr;
    r->out.tpidr = read_tpidr();
    memcpy(r->out.v, fp->vregs, sizeof r->out.v);
    memcpy(r->mem, (void *)k->window, LH_WINDOW);
    memset((void *)k->window, 0, LH_WINDOW);
    memset((void *)words, 0, 4ull * k->nwords);
    sync_code(words, 4ull * k->nwords);
}

static void start_case(const LhCase *k, struct k_sigcontext *mc, struct k_fpsimd *fp)
{
    if (k->nwords < 1 || k->nwords > LH_WORDS || !in_arena(k->in.pc, 4ull * k->nwords + 4) ||
        (k->in.pc & 3) || !in_arena(k->window, LH_WINDOW))
        die("a case lies outside the arena");
    memcpy((void *)k->window, k->mem, LH_WINDOW);
    uint32_t *code = (uint32_t *)k->in.pc;
    for (uint32_t i = 0; i < k->nwords; i++)
        code[i] = k->words[i];
    sync_code(k->in.pc, 4ull * k->nwords);
    for (int i = 0; i < 31; i++)
        mc->regs[i] = k->in.x[i];
    mc->sp = k->in.sp;
    mc->pc = k->in.pc;
    mc->pstate = (mc->pstate & 0x0FFFFFFFull) | (k->in.nzcv & 0xF0000000u);
    fp->fpcr = k->in.fpcr;
    fp->fpsr = k->in.fpsr;
    memcpy(fp->vregs, k->in.v, sizeof fp->vregs);
    write_tpidr(k->in.tpidr);
    /* Every case starts with the exclusive monitor open, as a fresh CPU record does. */
    __asm__ volatile("clrex" ::: "memory");
}

static void handler(int sig, struct k_siginfo *si, void *uctx)
{
    struct k_sigcontext *mc = &((struct k_ucontext *)uctx)->uc_mcontext;
    struct k_fpsimd *fp = fpsimd_of(mc);
    if (g_cur >= 0)
        end_case(&g_cases[g_cur], &g_results[g_cur], sig, si, mc, fp);
    else if (sig != SIGTRAP)
        die("unexpected signal before the first case");
    g_cur++;
    if (g_cur >= (int64_t)g_count) {
        mc->pc = (uint64_t)finish;
        mc->sp = g_main_sp;
        write_tpidr(0);
        return;
    }
    start_case(&g_cases[g_cur], mc, fp);
}

__attribute__((naked)) static void restorer(void)
{
    __asm__ volatile("mov x8, #139\n\tsvc #0");
}

static void finish(void)
{
    g_file = g_out;
    long fd = sys6(NR_OPENAT, AT_FDCWD, (long)g_out, O_WRONLY | O_CREAT | O_TRUNC, 0644, 0, 0);
    if (fd < 0)
        die("cannot create it");
    LhHeader h = {LH_MAGIC, g_count, LH_WINDOW, sizeof(LhResult)};
    const uint8_t *p = (const uint8_t *)g_results;
    uint64_t n = (uint64_t)g_count * sizeof(LhResult);
    if (sys6(NR_WRITE, fd, (long)&h, sizeof h, 0, 0, 0) != sizeof h)
        die("cannot write it");
    while (n) {
        long r = sys6(NR_WRITE, fd, (long)p, (long)n, 0, 0, 0);
        if (r <= 0)
            die("cannot write it");
        p += r, n -= (uint64_t)r;
    }
    if (sys6(NR_CLOSE, fd, 0, 0, 0, 0, 0))
        die("cannot write it");
    sys6(NR_EXIT, 0, 0, 0, 0, 0, 0);
    __builtin_unreachable();
}

void lh_main(uint64_t *sp)
{
    long argc = (long)sp[0];
    char **argv = (char **)(sp + 1);
    if (argc != 3)
        die("usage: runner CASES RESULTS");
    g_out = argv[2];
    g_file = argv[1];
    long fd = sys6(NR_OPENAT, AT_FDCWD, (long)argv[1], 0, 0, 0, 0);
    if (fd < 0)
        die("cannot open it");
    LhHeader h;
    read_all((int)fd, &h, sizeof h, "truncated");
    if (h.magic != LH_MAGIC || h.window != LH_WINDOW || h.case_size != sizeof(LhCase))
        die("not a case file for this runner");
    uint64_t in_size = (uint64_t)h.count * sizeof(LhCase) + 1;
    uint64_t out_size = (uint64_t)h.count * sizeof(LhResult) + 1;
    g_count = h.count;
    g_cases = map(0, in_size, 3, 0x22);
    g_results = map(0, out_size, 3, 0x22);
    read_all((int)fd, g_cases, in_size - 1, "truncated");
    sys6(NR_CLOSE, fd, 0, 0, 0, 0, 0);
    g_file = "";
    map(LH_ARENA, LH_ARENA_SIZE, 7, 0x32); /* RWX, private, anonymous, fixed */

    struct {
        void *sp;
        int flags;
        size_t size;
    } ss = {g_altstack, 0, sizeof g_altstack};
    if (sys6(NR_SIGALTSTACK, (long)&ss, 0, 0, 0, 0, 0))
        die("no alternate signal stack");
    struct k_sigaction sa = {handler, SA_SIGINFO | SA_ONSTACK | SA_RESTORER, restorer, 0};
    static const int sigs[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV};
    for (unsigned i = 0; i < sizeof sigs / sizeof *sigs; i++)
        if (sys6(NR_RT_SIGACTION, sigs[i], (long)&sa, 0, 8, 0, 0))
            die("cannot install a signal handler");
    g_file = argv[1]; /* what goes wrong from here on is a case's */
    __asm__ volatile("mov %0, sp" : "=r"(g_main_sp));
    g_main_sp &= ~15ull;
    __asm__ volatile("brk #0" ::: "memory"); /* the handler takes it from here */
    die("the first case did not start");
}

__asm__(".globl _start\n_start:\n\tmov x0, sp\n\tbl lh_main\n\tbrk #1\n");
