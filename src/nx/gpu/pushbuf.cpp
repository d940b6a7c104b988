// Command lists, method routing, host methods and the submit-time scan (see pushbuf.h).
#include "nx/gpu/pushbuf.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/maxwell/compute.h"
#include "nx/gpu/maxwell/engines.h"
#include "nx/gpu/maxwell/inline_to_memory.h"
#include "nx/gpu/maxwell/maxwell3d.h"
#include "nx/gpu/worker.h"
#include "nx/hle/services/nvdrv.h"

// ---- the word walk ----

static void log_odd(const uint32_t *w, uint32_t n, uint32_t at, uint32_t channel)
{
    static std::atomic<int> logs;
    if (logs.fetch_add(1, std::memory_order_relaxed) >= 6)
        return;
    char line[400];
    int len =
        snprintf(line, sizeof line,
                 "gpu: odd command header %08x (mode %u) at word %u of %u in channel %u; words "
                 "around:",
                 w[at], w[at] >> 29, at, n, channel);
    // Only the words that exist: a header near either end of the list has fewer neighbours.
    uint32_t from = at >= 4 ? at - 4 : 0, to = at + 7 < n ? at + 7 : n - 1;
    // One appended word takes at most 10 characters plus the terminator, so stopping 16 short of
    // the end keeps snprintf from cutting a word and `len` stays the true length.
    for (uint32_t k = from; k <= to && len > 0 && len < (int)sizeof line - 16; k++)
        len += snprintf(line + len, sizeof line - len, " %s%08x", k == at ? "*" : "", w[k]);
    logf_(1, "%s\n", line);
}

// The walk, with the call inlined for the worker's own use.
template <class F>
static int walk(PbBatch *b, const uint32_t *w, uint32_t n, uint32_t *i, F call, uint32_t channel,
                int quiet)
{
    static std::atomic<int> split_logs;
    // The position is kept in `p` and written back to `*i` on each way out, so the caller can go
    // on from the next unread word.
    uint32_t p = *i;
    for (;;) {
        // Finishes the batch held in `b` before reading another header. `b` outlives the call, so
        // a batch cut off by the end of the words takes its remaining data from the start of the
        // next list.
        while (b->k < b->cnt && p < n) {
            // `k` moves on before the call. If the call stops the walk, the word already delivered
            // is counted and is not sent again when the walk resumes.
            uint32_t k = b->k++;
            // With b->m = 0x100 and three words, mode 1 calls 0x100, 0x101, 0x102; mode 5 calls
            // 0x100, 0x101, 0x101; mode 3 calls 0x100 three times.
            uint32_t method = b->mode == 1 ? b->m + k : b->mode == 5 && k > 0 ? b->m + 1 : b->m;
            int stop = call(b->sub, method & 0xFFF, w[p++], b->k == b->cnt);
            if (stop) {
                *i = p;
                return 1;
            }
        }
        if (p >= n) {
            if (b->k < b->cnt && !quiet && split_logs.fetch_add(1, std::memory_order_relaxed) < 6)
                logf_(1,
                      "gpu: method batch continues in the next GPFIFO entry (sub %u method %x mode "
                      "%u, %u of %u words done)\n",
                      b->sub, b->m, b->mode, b->k, b->cnt);
            *i = p;
            return 0;
        }
        uint32_t h = w[p], mode = h >> 29;
        uint32_t sub = (h >> 13) & 7, method = h & 0xFFF, count = (h >> 16) & 0x1FFF;
        // Must come before the mode test: a zero word has mode 0 and would otherwise be logged as
        // an odd header.
        if (h == 0) {
            p++;
            continue;
        }
        if (mode != 1 && mode != 3 && mode != 4 && mode != 5) {
            if (!quiet)
                log_odd(w, n, p, channel);
            p++;
            continue;
        }
        p++;
        // The 13-bit count field is itself the value, so no data word follows and `b` is left
        // alone; the batch it holds is already finished here. The call is its own batch, hence
        // `last` is 1.
        if (mode == 4) {
            if (call(sub, method, count, 1)) {
                *i = p;
                return 1;
            }
            continue;
        }
        *b = PbBatch{mode, sub, method, count, 0};
    }
}

int pb_walk_words(PbBatch *b, const uint32_t *w, uint32_t n, uint32_t *i, PbCall call, void *ctx,
                  uint32_t channel, int quiet)
{
    return walk(
        b, w, n, i,
        [&](uint32_t sub, uint32_t method, uint32_t value, int last) {
            return call(ctx, sub, method, value, last);
        },
        channel, quiet);
}

// The batch state is the channel's own `pb`, so a batch split over two GPFIFO entries of one
// channel is joined even when other channels are walked in between.
int pb_walk(GpuChannel *ch, const uint32_t *w, uint32_t n, uint32_t *i)
{
    return walk(
        &ch->pb, w, n, i,
        [ch](uint32_t sub, uint32_t method, uint32_t value, int last) {
            return run_method(ch, sub, method, value, last);
        },
        ch->id, 0);
}

// ---- routing ----

static int is_engine(uint32_t c)
{
    return c == CLASS_2D || c == CLASS_I2M || c == CLASS_COPY || c == CLASS_COMPUTE;
}

int run_method(GpuChannel *ch, uint32_t sub, uint32_t method, uint32_t value, int last)
{
    if (method < 64)
        return puller_method(ch, sub, method, value);
    uint32_t cls = ch->sub_class[sub & 7];
    // Subchannel 0 bound to a class that is no engine is taken as the 3D engine.
    int as_3d = cls == CLASS_3D || (sub == 0 && !is_engine(cls));
    // Other engines may read or write memory that the pending draw or the buffered constant words
    // concern, so both go out before the method is routed. 3D methods skip this, which lets
    // consecutive draws merge and constant words gather into runs.
    if (!as_3d) {
        if (r3d_pending_on())
            r3d_pending_flush();
        if (ch->cb_n)
            r3d_const_flush(ch);
    }
    // The bound class decides. With a class not listed here the subchannel number does: on
    // subchannel 4 the method goes to the copy engine, and on 5 to 7 it is dropped.
    switch (cls) {
    case CLASS_2D: fermi2d_method(ch, method, value); break;
    case CLASS_I2M: kepler_i2m_method(ch, method, value); break;
    case CLASS_COPY: dma_method(ch, method, value); break;
    case CLASS_3D: maxwell3d_method(ch, method, value, last); break;
    case CLASS_COMPUTE: compute_method(ch, method, value, last); break;
    default:
        switch (sub & 7) {
        case 0: maxwell3d_method(ch, method, value, last); break;
        case 1: compute_method(ch, method, value, last); break;
        case 2: kepler_i2m_method(ch, method, value); break;
        case 3: fermi2d_method(ch, method, value); break;
        case 4: dma_method(ch, method, value); break;
        default: break;
        }
        break;
    }
    return ch->park != GPU_PARK_NONE;
}

void gpu_log_far_syncpt(uint32_t channel, uint64_t id)
{
    static std::atomic<int> logs;
    if (logs.fetch_add(1, std::memory_order_relaxed) < 4)
        logf_(0,
              "gpu: channel %u's stream waits for syncpoint %llu, past the %u there are, and goes "
              "on\n",
              channel, (unsigned long long)id, NV_SYNCPTS);
}

// A park set by a host method: tested at once, else given its deadline.
static void park_now(GpuChannel *ch, uint32_t kind, uint64_t addr, uint32_t value, int geq)
{
    // The condition is stored first because park_met is given only the channel and has to find it
    // there. A condition that already holds clears the park again, so the walk is not stopped;
    // otherwise the deadline is set 2000000000 ns, two seconds, ahead.
    ch->park = kind;
    ch->park_addr = addr;
    ch->park_val = value;
    ch->park_geq = geq;
    if (park_met(ch))
        ch->park = GPU_PARK_NONE;
    else
        ch->park_end = plat_ns() + 2000000000ull;
}

int puller_method(GpuChannel *ch, uint32_t sub, uint32_t method, uint32_t value)
{
    static std::atomic<int> sem_logs;
    if (ch->cb_n)
        r3d_const_flush(ch);
    if (r3d_pending_on())
        r3d_pending_flush();
    // Stored before the switch, since the operations take their operands from these registers. A
    // stream therefore sends the address and payload first and the operation method last.
    ch->puller[method & 63] = value;
    switch (method & 63) {
    case PULLER_BIND: ch->sub_class[sub & 7] = value & 0xFFFF; break;
    case PULLER_SYNCPT_OP: {
        // The field is 12 bits wide and can name ids up to 4095, more than there are counters,
        // hence the range test before parking.
        uint32_t id = (value >> 8) & 0xFFF;
        if (value & 1) {
            gpu_stream_incr(id);
        } else {
            gpu_before_syncwait();
            gpu_mem_may_have_changed();
            if (id >= NV_SYNCPTS)
                gpu_log_far_syncpt(ch->id, id);
            else
                park_now(ch, GPU_PARK_SYNCPOINT, id, ch->puller[PULLER_SYNCPT_PAYLOAD], 1);
        }
        break;
    }
    case PULLER_SEM_OP: {
        // The address has 40 bits: the low register whole, and 8 bits of the high one.
        uint64_t addr = ch->puller[PULLER_SEM_LO] | (uint64_t)(ch->puller[PULLER_SEM_HI] & 0xFF)
                                                        << 32;
        uint32_t op = value & 0x1F, payload = ch->puller[PULLER_SEM_PAYLOAD];
        // Both operations wait on the word at `addr`; operation 4 parks with `park_geq` set,
        // operation 1 with it clear.
        if (op == 1 || op == 4) {
            gpu_mem_may_have_changed();
            park_now(ch, GPU_PARK_SEMAPHORE, addr, payload, op == 4);
        } else if (op == 2) {
            // With bit 24 set only the 4-byte payload is written. Otherwise a 16-byte record is:
            // payload in bytes 0 to 3, zeros in 4 to 7, the tick count in 8 to 15.
            if (value & (1u << 24)) {
                gpu_release_write(addr, &payload, 4);
            } else {
                uint8_t rec[16] = {0};
                uint64_t t = gpu_ticks();
                memcpy(rec, &payload, 4);
                memcpy(rec + 8, &t, 8);
                gpu_release_write(addr, rec, 16);
            }
        } else if (op == 8 || op == 16) {
            if (sem_logs.fetch_add(1, std::memory_order_relaxed) < 4)
                logf_(0, "gpu: semaphore operation %x at %llx not done\n", op,
                      (unsigned long long)addr);
        }
        break;
    }
    default: break;
    }
    return ch->park != GPU_PARK_NONE;
}

// ---- the submit-time scan ----

static int copy_class(uint32_t sub, uint32_t cls)
{
    // Follows the fallback in run_method, where subchannel 4 with an unlisted class reaches the
    // copy engine. The two have to change together, or the scan would number other launches than
    // the worker runs.
    return cls == CLASS_COPY || (sub == 4 && cls != CLASS_2D && cls != CLASS_I2M &&
                                 cls != CLASS_3D && cls != CLASS_COMPUTE);
}

// Tracks only class bindings and copy-engine registers, in the scan's own state. No method is
// carried out, and the first thing that may wait ends the scan.
int scan_method(SubmitScan *s, uint32_t sub, uint32_t method, uint32_t value)
{
    sub &= 7;
    if (method < 64) {
        if (method == PULLER_BIND)
            s->sub_class[sub] = value & 0xFFFF;
        else if (method == PULLER_SYNCPT_OP && !(value & 1))
            s->waits = 1;
        else if (method == PULLER_SEM_OP &&
                 ((value & 0x1F) == 1 || (value & 0x1F) == 4 || (value & 0x1F) == 8))
            s->waits = 1;
        // `waits` is not cleared here, so a binding scanned after a wait would also answer
        // non-zero.
        return s->waits;
    }
    uint32_t cls = s->sub_class[sub];
    int as_3d = cls == CLASS_3D || (sub == 0 && !is_engine(cls));
    if ((as_3d && method >= 0xE00) ||
        (method == 0x6C3 && (cls == CLASS_3D || cls == CLASS_COMPUTE))) {
        s->waits = 1;
        return 1;
    }
    if (copy_class(sub, cls)) {
        // The launch register is stored like the others before it is tested, so the register set
        // handed on already holds the launch value. `launch_index` numbers the launches in stream
        // order.
        s->rdma[method & 0x1FF] = value;
        if ((method & 0x1FF) == 0xC0)
            dma_snap_launch(s->id, s->job_id, s->launch_index++, s->rdma, value);
    }
    return 0;
}
