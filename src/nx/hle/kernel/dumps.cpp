// Diagnostic dumps (see dumps.h). Every line goes through dump_logf, which formats with
// the async-signal-safe dump_vfmt: the same code serves the periodic thread dump, the
// break and undefined-instruction stops and the crash handler.
#include "nx/hle/kernel/dumps.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/gsym.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

// Once set, this flag is not cleared again: dump_crash_mode is its only writer. It moves the
// output of dump_emit from the normal logger to direct writes on file descriptors.
static std::atomic<int> g_dump_crash;

void dump_crash_mode(void)
{
    g_dump_crash.store(1);
}

int dump_in_crash_mode(void)
{
    return g_dump_crash.load(std::memory_order_relaxed);
}

// ---- formatting ----

namespace {
// Bounded output for dump_vfmt. A character is dropped once only one byte is left, so there is
// room for the closing zero, and n counts what was stored, not what the full text would have
// needed as snprintf does.
struct Sink {
    char *out;
    size_t cap, n;
    void put(char c)
    {
        if (n + 1 < cap)
            out[n++] = c;
    }
};
} // namespace

// Spaces go before the sign but zeros go after it: -42 with width 5 becomes "  -42", or "-0042"
// with the zero flag. Left alignment overrides zero padding, because trailing zeros would change
// the value.
static void put_num(Sink &s, unsigned long long v, int base, bool upper, bool neg, int width,
                    bool left, bool zero)
{
    char tmp[24];
    int k = 0;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are emitted backwards below. The do loop makes the value 0
    // print one digit, and the largest 64-bit number needs 20 decimal digits, so tmp does not fill
    // up in base 10 or 16.
    do
        tmp[k++] = digits[v % (unsigned)base];
    while ((v /= (unsigned)base) && k < 23);
    int len = k + (neg ? 1 : 0);
    if (!left && !zero)
        for (int i = len; i < width; i++)
            s.put(' ');
    if (neg)
        s.put('-');
    if (!left && zero)
        for (int i = len; i < width; i++)
            s.put('0');
    while (k)
        s.put(tmp[--k]);
    if (left)
        for (int i = len; i < width; i++)
            s.put(' ');
}

// A small subset of printf: the flags '-' and '0', a literal width, a precision that only %s
// obeys, and the conversions in the switch. Returns the stored length without the closing zero, so
// a caller can continue at out + n, as Line::add does. With cap 0 nothing is written at all.
size_t dump_vfmt(char *out, size_t cap, const char *fmt, va_list ap)
{
    if (!cap)
        return 0;
    Sink s{out, cap, 0};
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            s.put(*f);
            continue;
        }
        f++;
        bool left = false, zero = false;
        for (;; f++) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else
                break;
        }
        int width = 0, prec = -1;
        while (*f >= '0' && *f <= '9')
            width = width * 10 + (*f++ - '0');
        if (*f == '.') {
            prec = 0;
            for (f++; *f >= '0' && *f <= '9'; f++)
                prec = prec * 10 + (*f - '0');
        }
        // One l, two l's and z all fetch a 64-bit argument, which relies on long and size_t being
        // 64 bits wide here.
        int longs = 0;
        while (*f == 'l') {
            longs++;
            f++;
        }
        if (*f == 'z') {
            longs = 1;
            f++;
        }
        switch (*f) {
        // The format ended inside a conversion. Stepping back lets the loop's own f++ land on the
        // closing zero and stop there instead of running past it.
        case 0: f--; break;
        case '%': s.put('%'); break;
        case 'c': s.put((char)va_arg(ap, int)); break;
        case 's': {
            const char *t = va_arg(ap, const char *);
            if (!t)
                t = "(null)";
            size_t len = 0;
            while (t[len] && (prec < 0 || len < (size_t)prec))
                len++;
            if (!left)
                for (size_t i = len; i < (size_t)width; i++)
                    s.put(' ');
            for (size_t i = 0; i < len; i++)
                s.put(t[i]);
            if (left)
                for (size_t i = len; i < (size_t)width; i++)
                    s.put(' ');
            break;
        }
        case 'd':
        case 'i': {
            long long v = longs ? va_arg(ap, long long) : va_arg(ap, int);
            // The magnitude is computed in unsigned arithmetic because negating the smallest long
            // long would overflow. For that value 0 - 2^63 wraps to 2^63, which is the right
            // magnitude.
            unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
            put_num(s, u, 10, false, v < 0, width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
            put_num(s, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, left, zero);
            break;
        }
        // Width and flags are ignored here; a null pointer prints as 0x0.
        case 'p': {
            s.put('0');
            s.put('x');
            put_num(s, (uintptr_t)va_arg(ap, void *), 16, false, false, 0, false, false);
            break;
        }
        // An unsupported conversion is copied out as text and its argument is not consumed, so the
        // conversions after it would take the wrong arguments. Formats must keep to the cases
        // above.
        default:
            s.put('%');
            s.put(*f);
            break;
        }
    }
    out[s.n] = 0;
    return s.n;
}

size_t dump_fmt(char *out, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t n = dump_vfmt(out, cap, fmt, ap);
    va_end(ap);
    return n;
}

// In crash mode the text goes straight to the log's descriptor, if there is one, and to standard
// error, without passing through logf_; lvl then has no effect.
static void dump_emit(int lvl, const char *text, size_t n)
{
    if (dump_in_crash_mode()) {
        int fd = log_file_fd();
        if (fd >= 0)
            plat_write_all(fd, text, n);
        plat_write_all(2, text, n);
        return;
    }
    // Passed as an argument and not as the format, since the finished text may itself contain
    // percent signs, for example from a symbol or thread name.
    logf_(lvl, "%s", text);
}

// Formats into a stack buffer, so no heap is needed. Text beyond 2047 characters is cut.
void dump_logf(int lvl, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    size_t n = dump_vfmt(text, sizeof text, fmt, ap);
    va_end(ap);
    dump_emit(lvl, text, n);
}

namespace {
// One line built in pieces (a code listing, a backtrace).
struct Line {
    // n stays below sizeof b, because dump_vfmt returns at most one less than the room it is
    // given. When the buffer is full the room is 1, and further calls to add store only the
    // closing zero and leave n as it is.
    char b[2048];
    size_t n = 0;
    Line() { b[0] = 0; }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        n += dump_vfmt(b + n, sizeof b - n, fmt, ap);
        va_end(ap);
    }
};
} // namespace

typedef unsigned long long ull;

static uint32_t word_at(uint64_t a)
{
    // Starts at zero so that a read which stores nothing yields 0. In a dump, a 0 from here can
    // therefore also mean an unreadable address.
    uint32_t v = 0;
    gmem_read(&v, a, 4);
    return v;
}

// ---- code and rings ----

void dump_code(int lvl, uint64_t from, uint64_t to)
{
    // Rows start at the rounded address and are printed whole, even past the end: 0x1008 to 0x1050
    // gives rows at 0x1008 and 0x1048, the second reaching 0x1088. An unreadable row is skipped
    // without ending the listing. The a >= from test stops the loop if the address wraps, and a
    // start that wrapped below zero in the caller lies above the end and prints nothing.
    from &= ~3ull;
    for (uint64_t a = from; a < to && a >= from; a += 64) {
        uint32_t w[16];
        if (!gmem_read(w, a, 64))
            continue;
        Line l;
        l.add("  code %llx:", (ull)a);
        for (uint32_t v : w)
            l.add(" %08x", v);
        dump_logf(lvl, "%s\n", l.b);
    }
}

void kernel_dump_code(uint64_t ra)
{
    uint64_t at = ra & ~3ull;
    if (!gmem_readable(at, 4))
        return;
    // The start of the readable run that holds ra, but no more than 384 bytes before it.
    uint64_t from = at >= 384 ? at - 384 : 0;
    // Moves to the next 4 KiB boundary while the start is unreadable. For ra 0x5010 the start is
    // 0x4E90; if that page is not mapped, the listing begins at 0x5000.
    while (from < at && gmem_readable(from, 4) < 4)
        from = (from | 0xFFF) + 1;
    // The step to a page boundary can overshoot the address itself, which is known to be readable.
    if (from > at)
        from = at;
    Line l;
    l.add("    code %llx:", (ull)from);
    // 112 words are 448 bytes: the 384 before the address and 64 from it onwards. If the start was
    // moved forward, the listing reaches further past the address instead.
    for (int i = 0; i < 112; i++) {
        uint32_t v;
        if (!gmem_read(&v, from + 4 * (uint64_t)i, 4))
            break;
        l.add("%s%08x", i && i % 16 == 0 ? "\n     " : " ", v);
    }
    dump_logf(0, "%s\n", l.b);
}

void dump_rings(int lvl)
{
    dump_logf(lvl, "  last SVCs (num args -> result out1, called from):\n");
    // The counter is a running total and the mask picks the slot, so SVC_RING must be a power of
    // two. With 100 calls recorded, entries 60 to 99 are printed, oldest first. Comparing with !=
    // keeps the loop right when the 32-bit counter wraps.
    uint32_t n = g_svc_ring_n.load(std::memory_order_relaxed);
    uint32_t k = n < 40 ? n : 40;
    for (uint32_t i = n - k; i != n; i++) {
        const SvcRec &r = g_svc_ring[i & (SVC_RING - 1)];
        dump_logf(lvl, "    %02x %llx %llx %llx %llx -> %x %llx  lr=%llx\n", r.imm, (ull)r.a[0],
                  (ull)r.a[1], (ull)r.a[2], (ull)r.a[3], r.res, (ull)r.o1, (ull)r.lr);
    }
    dump_logf(lvl, "  last IPC calls:\n");
    // IPC lines are numbered from 1, unlike the SVC records, so the newest is number m itself:
    // with m = 3 the loop reads 1, 2 and 3. A slot that ipc_ring_read declines is left out.
    uint32_t m = g_ipc_ring_n.load(std::memory_order_relaxed);
    uint32_t j = m < (uint32_t)IPC_RING_LINES ? m : (uint32_t)IPC_RING_LINES;
    for (uint32_t s = m - j + 1; s != m + 1; s++) {
        char text[IPC_RING_CHARS];
        if (ipc_ring_read(s & (IPC_RING_LINES - 1), text))
            dump_logf(lvl, "    %s\n", text);
    }
}

// ---- registers ----

// Return addresses of the frame-pointer chain from fp, at most max.
static int frame_chain(uint64_t fp, uint64_t *out, int max)
{
    // Each AArch64 frame record holds the caller's frame pointer and then the return address. The
    // walk ends at a misaligned, out-of-range or unreadable record, and max also ends a damaged
    // chain that loops back on itself.
    int n = 0;
    while (n < max && !(fp & 7) && fp < GUEST_SPACE) {
        uint64_t fr[2];
        if (!gmem_read(fr, fp, 16))
            break;
        out[n++] = fr[1];
        fp = fr[0];
    }
    return n;
}

// Lists imported symbols whose slots still hold zero in guest memory. It walks the relocations of
// each module through its ELF dynamic tags; tags 5 and 6 are the string and symbol tables, without
// which no name can be found.
static void unresolved_imports(void)
{
    if (!g_mod || !g_mod->mods)
        return;
    int lines = 0, total = 0;
    uint32_t nmods = g_mod->nmods < (uint32_t)GSYM_MODS ? g_mod->nmods : (uint32_t)GSYM_MODS;
    for (uint32_t m = 0; m < nmods; m++) {
        uint64_t base = g_mod->mods[m].base, tags[GSYM_TAGS];
        if (!gsym_dynamic(base, tags) || !tags[5] || !tags[6])
            continue;
        const char *exe = g_mod->mods[m].name ? g_mod->mods[m].name : "?";
        // The PLT relocations (DT_JMPREL, DT_PLTRELSZ) and the others (DT_RELA, DT_RELASZ).
        const uint64_t tabs[2][2] = {{tags[23], tags[2]}, {tags[7], tags[8]}};
        for (const auto &t : tabs) {
            if (!t[0])
                continue;
            // The sizes come from the game's file: a table is read while it is mapped and
            // for at most as many entries as a symbol table may hold.
            for (uint64_t off = 0; off + 24 <= t[1] && off < 24 * 2000000ull; off += 24) {
                uint64_t r[3];
                if (!gmem_read(r, base + t[0] + off, 24))
                    break;
                // The high half of r_info is the symbol index and the low half the type. Only the
                // AArch64 types GLOB_DAT (1025), JUMP_SLOT (1026) and ABS64 (257) with a symbol
                // are looked at, as these store a symbol's full address in the slot.
                uint32_t type = (uint32_t)r[1], sym = (uint32_t)(r[1] >> 32);
                if (!sym || (type != 1025 && type != 1026 && type != 257))
                    continue;
                uint64_t slot = base + r[0], v;
                if (!gmem_read(&v, slot, 8) || v != 0)
                    continue;
                uint8_t s[24];
                if (!gmem_read(s, base + tags[6] + 24ull * sym, 24))
                    continue;
                uint32_t name_off;
                memcpy(&name_off, s, 4);
                // Zero-filled, with at most 127 bytes read into it, so the name is terminated even
                // if the string is longer or the mapping ends early.
                char name[128] = {};
                uint64_t got = gmem_readable(base + tags[5] + name_off, sizeof name - 1);
                gmem_read(name, base + tags[5] + name_off, got);
                // The binding is the high nibble of st_info, and 2 means weak. ELF lets a weak
                // symbol stay at zero, so weak names beginning with two underscores are left out
                // as noise.
                int weak = (s[4] >> 4) == 2;
                if (weak && name[0] == '_' && name[1] == '_')
                    continue;
                // Counts beyond the 80 lines that are printed, so the closing total is complete.
                total++;
                if (lines < 80) {
                    lines++;
                    dump_logf(0, "  unresolved in %s: %s%s (GOT %llx)\n", exe, name,
                              weak ? " [weak]" : "", (ull)slot);
                }
            }
        }
    }
    if (total)
        dump_logf(0, "  %d unresolved imports in total\n", total);
}

void kernel_dump_regs32(const KivArmCPU *a)
{
    for (int i = 0; i < 16; i += 4)
        dump_logf(0, "  r%-2d=%08x r%-2d=%08x r%-2d=%08x r%-2d=%08x\n", i, a->r[i], i + 1,
                  a->r[i + 1], i + 2, a->r[i + 2], i + 3, a->r[i + 3]);
    dump_logf(0, "  cpsr=%08x (%s) fpscr=%08x tpidrurw=%08x tpidruro=%08x\n", a->cpsr,
              a->cpsr & 0x20 ? "Thumb" : "A32", a->fpscr, a->tpidrurw, a->tpidruro);
    // Bit 0 of a code address marks Thumb state and is not part of the address.
    uint64_t pc = a->r[15] & ~1u, lr = a->r[14] & ~1u;
    dump_logf(0, "  pc%s  lr%s\n", gsym(pc), gsym(lr));
    // The lower bounds here and for lr keep the subtraction from wrapping below zero.
    if (a->r[15] > 256)
        dump_code(0, (pc & ~3ull) - 32, (pc & ~3ull) + 32);
    if (a->r[14] > 257)
        dump_code(0, lr - 64, lr + 16);
    for (int i = 0; i <= 12; i++) {
        uint32_t v = a->r[i], w[4];
        if (!(v & 3) && v >= 0x10000 && gmem_read(w, v, 16))
            dump_logf(0, "  mem r%d %08x: %08x %08x %08x %08x\n", i, v, w[0], w[1], w[2], w[3]);
    }
}

// The caller's top leaves room for its read: 0x1FFFFFFFE0 plus 32 bytes and 0x1FFFFFFFC0 plus 64
// bytes both end at 0x2000000000. The lower bound drops small integers that merely look aligned.
static bool data_ptr(uint64_t v, uint64_t top)
{
    return !(v & 7) && v >= 0x10000 && v <= top;
}

void kernel_dump_regs(CPU *c)
{
    if (!c)
        return;
    KThread *t = (KThread *)c->thread;
    // In a 32-bit program the registers are in the thread's arm state, so the 64-bit view below
    // would not describe it.
    if (g_arm_mod && t) {
        kernel_dump_regs32(&t->arm);
        return;
    }
    // A pc in the first 4 KiB usually means a call through a null pointer, and an import slot left
    // at zero is one way to get there. The environment variable asks for the list at other stops
    // too.
    if (c->pc < 4096 || getenv("KIV_UNRES"))
        unresolved_imports();
    for (int i = 0; i < 32; i += 4)
        dump_logf(0, "  x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx\n", i, (ull)c->x[i],
                  i + 1, (ull)c->x[i + 1], i + 2, (ull)c->x[i + 2], i + 3, (ull)c->x[i + 3]);
    uint64_t lr = c->x[30], fp = c->x[29];
    dump_logf(0, "  pc=%llx lr=%llx sp=%llx fp=%llx\n", (ull)c->pc, (ull)lr, (ull)c->x[31],
              (ull)fp);
    // AArch64 PLT stubs keep the address of the import slot in x16 and the loaded target in x17,
    // so after a failed import call these two can name the function.
    uint64_t x16_word = 0;
    const char *x16 = gmem_read(&x16_word, c->x[16], 8) ? gsym(x16_word) : "";
    dump_logf(0, "  pc%s  lr%s  x16->%s  x17%s\n", gsym(c->pc), gsym(lr), x16, gsym(c->x[17]));

    uint64_t chain[24];
    int nchain = frame_chain(fp, chain, 24);
    for (int i = 0; i < nchain; i++)
        dump_logf(0, "   #%d %llx%s\n", i, (ull)chain[i], gsym(chain[i]));
    if ((lr & ~3ull) > 259)
        dump_code(0, lr - 192, lr + 64);

    for (int i = 0; i <= 28; i++) {
        uint64_t v = c->x[i], w[8];
        if (!data_ptr(v, 0x1FFFFFFFE0ull) || !gmem_read(w, v, 32))
            continue;
        dump_logf(0, "  mem x%d %llx: %llx %llx %llx %llx\n", i, (ull)v, (ull)w[0], (ull)w[1],
                  (ull)w[2], (ull)w[3]);
        // Saved before the next read, which reuses w: until here w holds the object's words,
        // afterwards those of the table.
        uint64_t tab = w[0];
        if (!data_ptr(tab, 0x1FFFFFFFC0ull) || !gmem_read(w, tab, 64))
            continue;
        // Possibly an object whose first word points at its function table.
        Line names;
        for (int k = 0; k < 8; k++) {
            const char *s = gsym(w[k]);
            if (*s)
                names.add(" [%d]%s", k, s);
            // Flushed in pieces, so that eight long symbol names are not cut off at the end of the
            // line buffer.
            if (names.n > 1000) {
                dump_logf(0, "    vtable:%s\n", names.b);
                names = Line();
            }
        }
        if (names.n)
            dump_logf(0, "    vtable:%s\n", names.b);
        dump_logf(0, "    -> %llx: %llx %llx %llx %llx %llx %llx %llx %llx\n", (ull)tab, (ull)w[0],
                  (ull)w[1], (ull)w[2], (ull)w[3], (ull)w[4], (ull)w[5], (ull)w[6], (ull)w[7]);
    }

    dump_rings(0);

    // The code the most recent supervisor calls came from.
    uint64_t seen[4];
    int nseen = 0;
    uint32_t n = g_svc_ring_n.load(std::memory_order_relaxed);
    // Walks the ring from the newest record back and keeps up to four different callers, so a loop
    // repeating one call takes up one listing and not all four.
    for (uint32_t i = 0; i < (uint32_t)SVC_RING && i < n && nseen < 4; i++) {
        uint64_t r = g_svc_ring[(n - 1 - i) & (SVC_RING - 1)].lr;
        bool dup = false;
        for (int k = 0; k < nseen; k++)
            dup |= seen[k] == r;
        if (dup)
            continue;
        seen[nseen++] = r;
        dump_code(0, r - 256, r + 256);
    }
    for (int i = 0; i < nchain && i < 8; i++)
        dump_code(0, chain[i] - 320, chain[i] + 64);
}

// ---- threads ----

// A register of a thread that may be running: read as it is at this moment.
static uint64_t racy(const uint64_t *p)
{
    // Each register is read whole, but the thread may run on between two reads, so values printed
    // together need not belong to the same moment.
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

namespace {
// What a thread dump shows of one thread, copied under the kernel lock.
struct Snap {
    // The pointer is kept beside the copies because the registers are read through it later, after
    // the lock is released. They can be newer than the wait state shown with them.
    KThread *t;
    uint64_t id, affinity, wait_addr, wait_key, wait_tid, sleep_n, sleep_lr;
    int prio, core, state, wait_kind, on_core, suspended;
    int64_t wait_timeout;
    const char *wait_name;
    char name[32];
};
// The sleep count seen at the previous dump, with the thread's id to tell whether the list
// position still belongs to the same thread.
struct SeenSleep {
    uint64_t id, n;
};
} // namespace

static SeenSleep g_seen_sleep[MAX_DUMP_THREADS]; // by list position; only the dumping thread

// Indexed by wait_kind, so the order must follow its values 0 to 5.
static const char *const WAIT_WORDS[] = {
    "running/in svc", "objects", "mutex", "condvar", "address", "pausing a thread",
};

static void dump_one(const Snap &s, const KThread *t)
{
    Line l;
    l.add("thread %llu '%s' prio %d core %d", (ull)s.id, s.name, s.prio, s.core);
    // The mask is shown only if it differs from the thread's one core: core 2 with mask 4 prints
    // nothing extra, mask 7 is printed. The range tests come first because shifting by a negative
    // count or by 64 is undefined.
    if (s.core < 0 || s.core >= 64 || s.affinity != (1ull << s.core))
        l.add(" mask %llx", (ull)s.affinity);
    if (s.state == 0) {
        l.add(": not started");
    } else {
        int k = s.wait_kind >= 0 && s.wait_kind <= 5 ? s.wait_kind : 0;
        l.add(": %s", WAIT_WORDS[k]);
    }
    if (s.on_core == -2)
        l.add(" (waiting for its core)");
    if (s.suspended)
        l.add(" (paused by svcSetThreadActivity)");
    if (s.wait_kind == 1) {
        l.add(" [%s%s]", s.wait_name ? s.wait_name : "?",
              s.wait_timeout < 0 ? "" : " with timeout");
        if (s.wait_tid)
            l.add(" (thread %llu)", (ull)s.wait_tid);
    } else if (s.wait_kind >= 2 && s.wait_kind <= 4) {
        // The values are read now, not when the wait began, so they may already differ from what
        // the thread waited on.
        l.add(" [addr %llx value %x", (ull)s.wait_addr, word_at(s.wait_addr));
        if (s.wait_kind == 3)
            l.add(" key %llx value %x", (ull)s.wait_key, word_at(s.wait_key));
        l.add("]");
        if (s.wait_kind == 2) {
            // A mutex word holds the owner's handle plus one flag bit, which is masked off before
            // the lookup. Zero means there is no owner to name.
            uint32_t h = word_at(s.wait_addr) & ~0x40000000u;
            KObj *o = h ? h_get_type(h, KO_THREAD) : nullptr;
            if (o)
                l.add(" owned by thread %llu", (ull)((KThread *)o)->id);
        }
    }
    const CPU &c = t->cpu;
    l.add("  lr=%llx pc=%llx sp=%llx\n    stack:", (ull)racy(&c.x[30]), (ull)racy(&c.pc),
          (ull)racy(&c.x[31]));
    uint64_t chain[10];
    int n = frame_chain(racy(&c.x[29]), chain, 10);
    for (int i = 0; i < n; i++)
        l.add(" %llx", (ull)chain[i]);
    dump_logf(1, "%s\n", l.b);
}

static void dump_busy(const Snap &s, const KThread *t, uint64_t grew)
{
    dump_logf(1,
              "thread %llu looping on SleepThread (%llu times since the last dump) from lr=%llx\n  "
              "  regs:",
              (ull)s.id, (ull)grew, (ull)s.sleep_lr);
    // These come from the thread's sleep_x array and not from its live registers, which the
    // backtrace at the end uses.
    uint64_t x[31];
    for (int i = 0; i < 31; i++)
        x[i] = racy(&t->sleep_x[i]);
    Line l;
    for (int i = 0; i < 31; i++)
        l.add("%s x%d=%llx", i && i % 6 == 0 ? "\n     " : "", i, (ull)x[i]);
    dump_logf(1, "%s\n", l.b);
    for (int i = 0; i < 31; i++) {
        // Rounded down to 8 bytes, so a register pointing into the middle of a word still shows
        // its surroundings.
        uint64_t a = x[i] & ~7ull, w[8];
        if (!gmem_read(w, a, 64))
            continue;
        Line m;
        m.add("    mem x%d [%llx]:", i, (ull)a);
        for (uint64_t v : w)
            m.add(" %llx", (ull)v);
        dump_logf(1, "%s\n", m.b);
    }
    kernel_dump_code(s.sleep_lr);
    uint64_t chain[3];
    int n = frame_chain(racy(&t->cpu.x[29]), chain, 3);
    for (int i = 0; i < n; i++)
        kernel_dump_code(chain[i]);
}

void kernel_dump_threads(void)
{
    static Snap snaps[MAX_DUMP_THREADS]; // only the dumping thread (the main loop)
    dump_logf(1, "---- game thread state ----\n");
    // The lock is held only while the fields are copied; formatting and logging happen after it is
    // released, so slow output does not hold up the kernel. Both per-thread arrays are indexed up
    // to g_nthreads, which must not exceed MAX_DUMP_THREADS.
    pm_lock(&g_klock);
    int n = g_nthreads;
    for (int i = 0; i < n; i++) {
        KThread *t = g_threads[i];
        Snap &s = snaps[i];
        s.t = t;
        s.id = t->id;
        s.affinity = t->affinity;
        s.prio = t->prio;
        s.core = t->core;
        s.state = t->state;
        s.wait_kind = t->wait_kind;
        s.wait_addr = t->wait_addr;
        s.wait_key = t->wait_key;
        s.wait_tid = t->wait_tid;
        s.wait_timeout = t->wait_timeout;
        s.wait_name = t->wait_name;
        s.on_core = __atomic_load_n(&t->on_core, __ATOMIC_RELAXED);
        s.suspended = __atomic_load_n(&t->suspended, __ATOMIC_RELAXED);
        s.sleep_n = __atomic_load_n(&t->sleep_n, __ATOMIC_RELAXED);
        s.sleep_lr = __atomic_load_n(&t->sleep_lr, __ATOMIC_RELAXED);
        memcpy(s.name, t->name, sizeof s.name);
        // The copy takes a fixed 32 bytes, so the last one is forced to zero for %s.
        s.name[sizeof s.name - 1] = 0;
    }
    pm_unlock(&g_klock);

    for (int i = 0; i < n; i++)
        if (snaps[i].state != 2)
            dump_one(snaps[i], snaps[i].t);

    for (int i = 0; i < n; i++) {
        const Snap &s = snaps[i];
        // A position now held by another thread starts from 0. With 500 sleeps at the last dump,
        // 620 now is a growth of 120 and gets the detailed dump, while 580 stays under the limit
        // of 100. The stored count is updated before the test, so growth is measured from the
        // previous dump even for threads that are skipped.
        uint64_t before = g_seen_sleep[i].id == s.id ? g_seen_sleep[i].n : 0;
        g_seen_sleep[i] = SeenSleep{s.id, s.sleep_n};
        if (s.state == 2 || s.wait_kind != 0 || s.sleep_n < before + 100)
            continue;
        dump_busy(s, s.t, s.sleep_n - before);
    }

    // The main thread gets its calling code listed whatever it is doing, in addition to its line
    // above.
    if (g_main) {
        uint64_t chain[4];
        int k = frame_chain(racy(&g_main->cpu.x[29]), chain, 4);
        for (int i = 0; i < k; i++)
            kernel_dump_code(chain[i]);
    }
    dump_rings(1);
    dump_logf(1, "---------------------------------------\n");
    // Flushes the open C output streams, so the dump is not left in a buffer if the process is
    // killed soon after.
    fflush(nullptr);
}
