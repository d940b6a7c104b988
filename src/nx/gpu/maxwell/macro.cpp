// The macro interpreter (see macro.h). An instruction word holds its operation in bits
// 0..2, the result operation in 4..6, the exit bit 7, the destination register in 8..10,
// sources A and B in 11..13 and 14..16, a signed 18-bit immediate from bit 14, the ALU
// operation or source bit in 17..21, a field size in 22..26 and a destination bit from 27.
// Branches take bit 4 as "branch when A is not zero" and bit 5 as "no delay slot".
//
// Exits and delayed branches both let exactly one more instruction run: an exit bit (not in
// a delay slot) opens a slot and marks the exit pending; the macro ends after a slot
// instruction with the exit pending that opened no new slot.
#include "nx/gpu/maxwell/macro.h"

#include <atomic>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/maxwell/maxwell3d.h"

void mme_run(GpuChannel *ch, uint32_t index, uint32_t count)
{
    GpuMme *m = &ch->mme;
    memset(m, 0, sizeof *m);
    m->idx = index;
    m->np = count;
    m->pi = 1;
    m->regs[1] = count ? ch->mme_params[0] : 0;
    m->pc = ch->mme_start[index & (GPU_MME_START - 1)] * 4;
    m->running = 1;
    mme_go(ch);
}

void mme_resume(GpuChannel *ch)
{
    mme_go(ch);
}

static uint32_t fetch(GpuChannel *ch)
{
    GpuMme *m = &ch->mme;
    uint32_t v = m->pi < m->np && m->pi < GPU_MME_PARAMS ? ch->mme_params[m->pi] : 0;
    if (m->pi < m->np)
        m->pi++;
    return v;
}

static void set_method(GpuMme *m, uint32_t v)
{
    m->method = v & 0xFFF;
    m->incr = (v >> 12) & 63;
}

// Sends a 3D method; methods of macros only store, so a macro never calls another.
static void send(GpuChannel *ch, uint32_t v)
{
    GpuMme *m = &ch->mme;
    if (m->method < 0xE00)
        maxwell3d_method(ch, m->method, v, 1);
    else
        ch->r3d[m->method] = v;
    m->method = (m->method + m->incr) & 0xFFF;
}

void mme_result(GpuChannel *ch, uint32_t op, uint32_t dst, uint32_t value)
{
    GpuMme *m = &ch->mme;
    uint32_t reg = value;
    switch (op & 7) {
    case 0: reg = fetch(ch); break;
    case 1: break;
    case 2: set_method(m, value); break;
    case 3:
        reg = fetch(ch);
        send(ch, value);
        break;
    case 4: send(ch, value); break;
    case 5:
        reg = fetch(ch);
        set_method(m, value);
        break;
    case 6:
        set_method(m, value);
        send(ch, fetch(ch));
        break;
    case 7:
        set_method(m, value);
        send(ch, (value >> 12) & 63);
        break;
    }
    if (dst & 7)
        m->regs[dst & 7] = reg;
}

// What the game uploaded for a macro whose code holds an operation the engine does not
// know: its first 64 words and the start table, once per run of the program.
static void dump_macro(GpuChannel *ch)
{
    static std::atomic<int> once;
    if (once.exchange(1))
        return;
    uint32_t start = ch->mme_start[ch->mme.idx & (GPU_MME_START - 1)];
    logf_(1, "mme: macro %u starts at word %x (upload pointer %x); code from there:\n", ch->mme.idx,
          start, ch->mme_upload_ptr);
    for (uint32_t l = 0; l < 8; l++) {
        const uint32_t *w = ch->mme_code;
        uint32_t a = start + 8 * l;
        logf_(1, "  %04x: %08x %08x %08x %08x %08x %08x %08x %08x\n", a & 0x1FFF, w[a & 0x1FFF],
              w[(a + 1) & 0x1FFF], w[(a + 2) & 0x1FFF], w[(a + 3) & 0x1FFF], w[(a + 4) & 0x1FFF],
              w[(a + 5) & 0x1FFF], w[(a + 6) & 0x1FFF], w[(a + 7) & 0x1FFF]);
    }
    char line[1200];
    int n = snprintf(line, sizeof line, "  macro start table:");
    for (int i = 0; i < 128 && n > 0 && n < (int)sizeof line - 16; i++) {
        if (i && i % 16 == 0)
            n += snprintf(line + n, sizeof line - n, "\n   ");
        n += snprintf(line + n, sizeof line - n, " %x", ch->mme_start[i]);
    }
    logf_(1, "%s\n", line);
}

static uint32_t alu(GpuChannel *ch, uint32_t op, uint32_t a, uint32_t b)
{
    static std::atomic<int> logs;
    GpuMme *m = &ch->mme;
    uint64_t s;
    switch (op) {
    case 0:
        s = (uint64_t)a + b;
        m->carry = (uint32_t)(s >> 32);
        return (uint32_t)s;
    case 1:
        s = (uint64_t)a + b + m->carry;
        m->carry = (uint32_t)(s >> 32) & 1;
        return (uint32_t)s;
    case 2: m->carry = a >= b; return a - b;
    case 3: {
        uint64_t take = (uint64_t)b + (1 - (m->carry & 1));
        m->carry = a >= take;
        return (uint32_t)((uint64_t)a - take);
    }
    case 8: return a ^ b;
    case 9: return a | b;
    case 10: return a & b;
    case 11: return a & ~b;
    case 12: return ~(a & b);
    default:
        if (logs.fetch_add(1, std::memory_order_relaxed) < 8)
            logf_(0, "mme: alu %u (not a Maxwell ALU operation) in macro %u at pc %x\n", op, m->idx,
                  m->pc);
        dump_macro(ch);
        return 0;
    }
}

// 1 while the macro runs and the channel is free to go on.
static int going(GpuChannel *ch)
{
    return ch->mme.running && ch->park == GPU_PARK_NONE;
}

void mme_go(GpuChannel *ch)
{
    static std::atomic<int> long_logs;
    GpuMme *m = &ch->mme;
    while (going(ch)) {
        if (m->steps >= MME_MAX_STEPS) {
            if (long_logs.fetch_add(1, std::memory_order_relaxed) < 4)
                logf_(0, "mme: macro %u ran 5000000 instructions without ending, stopped\n",
                      m->idx);
            m->running = 0;
            return;
        }
        m->steps++;
        int in_slot = m->slot;
        m->slot = 0;
        uint32_t pc = m->pc, w = ch->mme_code[(pc >> 2) & (GPU_MME_CODE - 1)];
        uint32_t next = m->delayed ? m->dpc : pc + 4;
        m->delayed = 0;
        uint32_t op = w & 7, rop = (w >> 4) & 7, dst = (w >> 8) & 7;
        uint32_t a = m->regs[(w >> 11) & 7], b = m->regs[(w >> 14) & 7];
        int32_t imm = (int32_t)w >> 14;
        uint32_t sbit = (w >> 17) & 31, size = (w >> 22) & 31, dbit = w >> 27;
        uint32_t mask = (1u << size) - 1;
        int opened = 0, taken = 0;
        uint32_t v = 0;
        switch (op) {
        case 0: v = alu(ch, sbit, a, b); break;
        case 1: v = a + (uint32_t)imm; break;
        case 2: v = (a & ~(mask << dbit)) | (((b >> sbit) & mask) << dbit); break;
        case 3: v = ((b >> (a & 31)) & mask) << dbit; break;
        case 4: v = ((b >> sbit) & mask) << (a & 31); break;
        case 5: v = ch->r3d[((uint32_t)imm + a) & 0xFFF]; break;
        case 6: logf_(0, "mme: op %u\n", 6u); break;
        case 7: {
            int nonzero = (w >> 4) & 1;
            if (nonzero ? a != 0 : a == 0) {
                taken = 1;
                uint32_t target = pc + (uint32_t)imm * 4;
                if ((w >> 5) & 1) {
                    next = target;
                } else {
                    m->dpc = target;
                    m->delayed = m->slot = 1;
                    opened = 1;
                }
            }
            break;
        }
        }
        if (op <= 5)
            mme_result(ch, rop, dst, v);
        m->pc = next;
        if (!taken && ((w >> 7) & 1) && !in_slot) {
            m->exiting = 1;
            m->slot = 1;
        } else if (in_slot && m->exiting && !opened) {
            m->running = 0;
        }
    }
}
