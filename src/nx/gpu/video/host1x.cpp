// Host1x channels (see host1x.h): the control codes of the video device files, the
// command-stream parser that fills an engine's register file, and the start of its jobs.
//
// Argument records are little-endian u32 words at byte offsets of the control's scratch;
// every offset is computed in 64 bits and checked against the record's length before it is
// read or written.
#include "nx/gpu/video/host1x.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/video/iova.h"
#include "nx/gpu/video/nvdec.h"
#include "nx/gpu/video/vic.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"

// Turns control codes on a video channel into engine jobs. host1x_ioctl takes g_hlk and
// dispatches; a submission is validated, its command buffers are copied out of guest memory and
// parsed into register writes, and a write to the execute method runs the job on the spot.
// Syncpoints advance only after the last buffer has been handled. Functions ending in _nl expect
// g_hlk to be held already, and the static word buffer relies on that too.
PMutex g_hlk;

// Both REG values are word offsets inside the stream: one selects a method, the other supplies its
// value. MAX_CB_WORDS limits one buffer to 4 MiB before any copy is sized from a guest number.
enum : uint32_t {
    CLASS_HOST1X = 0x01,
    CLASS_VIC = 0x5D,
    CLASS_NVDEC = 0xF0,
    REG_METHOD = 0x10,
    REG_DATA = 0x11,
    MAX_CB_WORDS = 0x100000,
};

static const char *name_of(const H1Ch *ch)
{
    return ch->is_vic ? "vic" : "nvdec";
}

// Checks no bounds, so the caller must have proved that off + 4 fits; memcpy allows an unaligned
// offset.
static uint32_t rd32(const uint8_t *d, uint64_t off)
{
    uint32_t v;
    memcpy(&v, d + off, 4);
    return v;
}

static void wr32(uint8_t *d, uint64_t off, uint32_t v)
{
    memcpy(d + off, &v, 4);
}

// The zeroed record matters: syncpoint id 0 means a free slot, and a null decoder marks a VIC
// channel.
H1Ch *host1x_open(int is_vic)
{
    H1Ch *ch = (H1Ch *)calloc(1, sizeof *ch);
    if (!ch)
        return nullptr;
    ch->is_vic = is_vic;
    if (!is_vic) {
        ch->dec = nvdec_new();
        if (!ch->dec) {
            free(ch);
            return nullptr;
        }
    }
    return ch;
}

// Taking g_hlk waits for a running job. The record itself is freed after the unlock, so no other
// thread may still be using ch. Device mappings stay, as they belong to handles and not to
// channels.
void host1x_close(H1Ch *ch)
{
    if (!ch)
        return;
    pm_lock(&g_hlk);
    for (uint32_t id : ch->syncpt)
        if (id)
            syncpt_free(id);
    nvdec_free(ch->dec);
    pm_unlock(&g_hlk);
    free(ch);
}

void host1x_forget_handle(uint32_t handle)
{
    // Every job runs under g_hlk: taking it first lets the job in flight finish with the
    // handle's memory before the game gets that memory back.
    pm_lock(&g_hlk);
    iova_forget(handle);
    pm_unlock(&g_hlk);
}

// ---- the command stream ----

static void dev_method(H1Ch *ch, uint32_t v)
{
    // The method number comes unmasked from the guest, so this test is what keeps the store inside
    // regs.
    if (ch->method >= H1X_REGS)
        return;
    ch->regs[ch->method] = v;
    // The value is stored before this test, so a job sees everything written up to and including
    // its execute word. Registers are not cleared afterwards, and the next job inherits those it
    // does not set.
    if (ch->method != H1X_EXECUTE)
        return;
    if (ch->is_vic)
        vic_execute(ch->regs);
    else
        nvdec_execute(ch->dec, ch->regs);
}

// Data does not advance the method. The words 0x10100002, 0xC0, 1 are an INCR of two from offset
// 0x10: the first selects method 0xC0, the second lands on offset 0x11 and starts a job.
static void reg_write(H1Ch *ch, uint32_t cls, uint32_t off, uint32_t v)
{
    // Writes to the host class have their words consumed but no effect. Any other class id reaches
    // the channel's own engine.
    if (cls == CLASS_HOST1X)
        return;
    if (off == REG_METHOD)
        ch->method = v;
    else if (off == REG_DATA)
        dev_method(ch, v);
}

// The class starts again as the engine's own for each buffer, while the selected method lives in
// ch and carries over from one buffer to the next.
void run_words_nl(H1Ch *ch, const uint32_t *w, uint32_t n)
{
    static std::atomic<int> op_logs;
    uint32_t cls = ch->is_vic ? CLASS_VIC : CLASS_NVDEC;
    uint32_t i = 0;
    // A header announcing more data than the buffer holds ends it after the words there are.
    auto data = [&](uint32_t off) {
        if (i >= n)
            return false;
        reg_write(ch, cls, off, w[i++]);
        return true;
    };
    while (i < n) {
        uint32_t x = w[i++], off = (x >> 16) & 0xFFF;
        switch (x >> 28) {
        case 0: // SETCLASS
            // The class sits in bits 6 to 15 and takes effect before the optional data words are
            // written: 0x00003C00 selects class 0xF0 with an empty mask and so reads no data.
            cls = (x >> 6) & 0x3FF;
            for (uint32_t b = 0; b < 6; b++)
                if ((x >> b & 1) && !data(off + b))
                    return;
            break;
        case 1: // INCR
            for (uint32_t k = 0; k < (x & 0xFFFF); k++)
                if (!data(off + k))
                    return;
            break;
        case 2: // NONINCR
            for (uint32_t k = 0; k < (x & 0xFFFF); k++)
                if (!data(off))
                    return;
            break;
        // Each set bit consumes one word and clear bits consume none: 0x30100003 writes two words,
        // to offsets 0x10 and 0x11.
        case 3: // MASK
            for (uint32_t b = 0; b < 16; b++)
                if ((x >> b & 1) && !data(off + b))
                    return;
            break;
        case 4: // IMM
            reg_write(ch, cls, off, x & 0xFFFF);
            break;
        // How many data words follow an unknown opcode is not known, so the next header can't be
        // found and parsing has to stop.
        default:
            if (vid_quota(op_logs, 6))
                logf_(1, "video: host1x opcode %u not handled (word %08x)\n", x >> 28, x);
            return;
        }
    }
}

// ---- control codes ----

static int ch_owns(const H1Ch *ch, uint32_t id)
{
    // Id 0 is refused first, since it would otherwise match any slot not yet allocated.
    return id && std::find(ch->syncpt, ch->syncpt + H1X_SYNCPTS, id) != ch->syncpt + H1X_SYNCPTS;
}

// Allocates on first use and gives the same id from then on. The caller must have checked index
// against H1X_SYNCPTS.
static uint32_t ch_syncpt(H1Ch *ch, uint32_t index)
{
    if (!ch->syncpt[index])
        ch->syncpt[index] = syncpt_alloc();
    return ch->syncpt[index];
}

// Runs one command buffer of the submission, or skips it with a line.
static void run_cmdbuf(H1Ch *ch, uint32_t handle, uint32_t off, uint32_t nwords)
{
    static std::atomic<int> skip_logs;
    static std::vector<uint32_t> words; // g_hlk held
    uint64_t addr, size;
    nvmap_get(handle, &addr, &size);
    // The word count is limited before it sizes the vector, and the end is summed in 64 bits so
    // that a large offset can't wrap past the size test.
    bool ok = addr != 0 && nwords != 0 && nwords <= MAX_CB_WORDS && off % 4 == 0 &&
              (uint64_t)off + 4ull * nwords <= size;
    if (ok) {
        words.resize(nwords);
        ok = mem_read(words.data(), addr + off, 4ull * nwords) == 0;
    }
    // Only this buffer is dropped; the submission goes on and still applies its increments, so a
    // guest waiting on them is not left hanging.
    if (!ok) {
        if (vid_quota(skip_logs, 4))
            logf_(1,
                  "video: %s command buffer skipped (nvmap %u, offset %x, %u words, buffer %u "
                  "bytes)\n",
                  name_of(ch), handle, off, nwords, (uint32_t)size);
        return;
    }
    run_words_nl(ch, words.data(), nwords);
}

// The record is a 16-byte header, then 12 bytes per command buffer, 20 per relocation, 20 per
// increment and 4 per fence. With one buffer, no relocation and one increment, sp_at is 28 and
// fe_at 48.
static uint32_t submit_nl(H1Ch *ch, uint8_t *d, uint32_t n)
{
    static std::atomic<int> foreign_logs, reloc_logs, submit_logs;
    if (n < 16)
        return 4;
    uint32_t ncb = rd32(d, 0), nrel = rd32(d, 4), nsp = rd32(d, 8), nfe = rd32(d, 12);
    uint64_t cb_at = 16, sp_at = cb_at + 12ull * ncb + 20ull * nrel, fe_at = sp_at + 20ull * nsp;
    if (fe_at > n)
        return 4;
    // All ids are checked before the first buffer runs, so a refused submission has started no job
    // and moved no syncpoint.
    for (uint32_t j = 0; j < nsp; j++) {
        uint32_t id = rd32(d, sp_at + 20ull * j);
        if (!ch_owns(ch, id)) {
            if (vid_quota(foreign_logs, 4))
                logf_(0,
                      "video: %s submit increments syncpoint %u, not one of its channel's, "
                      "refused\n",
                      name_of(ch), id);
            return 4;
        }
    }
    if (nrel && vid_quota(reloc_logs, 1))
        logf_(1, "video: %s submit has %u relocations, which aren't applied\n", name_of(ch), nrel);
    for (uint32_t i = 0; i < ncb; i++) {
        uint64_t at = cb_at + 12ull * i;
        run_cmdbuf(ch, rd32(d, at), rd32(d, at + 4), rd32(d, at + 8));
    }
    for (uint32_t j = 0; j < nsp; j++) {
        uint32_t id = rd32(d, sp_at + 20ull * j), count = rd32(d, sp_at + 20ull * j + 4);
        syncpt_add(id, count);
        // The earlier length check stops at fe_at, so each fence is checked here; one without room
        // is left out and the submission still succeeds.
        if (j < nfe && fe_at + 4ull * j + 4 <= n)
            wr32(d, fe_at + 4ull * j, syncpt_read(id));
    }
    if (vid_quota(submit_logs, 3))
        logf_(1,
              "video: %s submit: %u command buffers, %u relocs, %u syncpoint increments, %u "
              "fences (%u bytes)\n",
              name_of(ch), ncb, nrel, nsp, nfe, n);
    return 0;
}

// Entries start at byte 12 and take 8 bytes each, a handle followed by its returned device
// address. A record of 28 bytes has room for two.
static uint32_t map_buffer_nl(H1Ch *ch, uint8_t *d, uint32_t n)
{
    static std::atomic<int> short_logs;
    if (n < 4)
        return 4;
    uint32_t count = rd32(d, 0);
    if (count == 0)
        return 0;
    // The count is the game's; only the entries its record has room for are read.
    uint64_t room = n >= 12 ? (n - 12) / 8 : 0, todo = std::min<uint64_t>(count, room);
    uint32_t r = 0;
    for (uint64_t i = 0; i < todo; i++) {
        uint32_t iova, c = iova_map(rd32(d, 12 + 8 * i), &iova);
        wr32(d, 16 + 8 * i, iova);
        // The first error is the one returned, but later handles are still mapped; a failed entry
        // gets address 0.
        if (c && !r)
            r = c;
    }
    if (count > room) {
        if (vid_quota(short_logs, 4))
            logf_(0,
                  "video: %s MAP_BUFFER names %u handles, but its %u bytes hold only %u; the "
                  "rest aren't mapped\n",
                  name_of(ch), count, n, (uint32_t)room);
        if (!r)
            r = 4;
    }
    return r;
}

static uint32_t ioctl_nl(H1Ch *ch, uint32_t cmd, uint8_t *d, uint32_t n)
{
    static std::atomic<int> unknown_logs[3];
    uint32_t nr = cmd & 0xFF, group = (cmd >> 8) & 0xFF;
    if (group == 0) {
        switch (nr) {
        case 1: return submit_nl(ch, d, n);
        case 2: {
            if (n < 8)
                return 4;
            uint32_t index = rd32(d, 0);
            if (index >= H1X_SYNCPTS)
                return 4;
            wr32(d, 4, ch_syncpt(ch, index));
            return 0;
        }
        case 3:
            if (n >= 8)
                wr32(d, 4, 0);
            return 0;
        case 7: return 0;
        case 9: return map_buffer_nl(ch, d, n);
        case 10: return 0; // mappings go only when their handle is forgotten
        default: break;
        }
    } else if (group == 0x48 && nr == 1) {
        return 0; // SET_NVMAP_FD
    }
    // Separate quotas per group keep a flood of unknown codes in one group from using up the log
    // lines of the others.
    int kind = group == 0 ? 0 : group == 0x48 ? 1 : 2;
    if (vid_quota(unknown_logs[kind], 8))
        logf_(1, "video: %s ioctl %08x not handled\n", name_of(ch), cmd);
    return 0;
}

uint32_t host1x_ioctl(H1Ch *ch, uint32_t cmd, uint8_t *d, uint32_t n)
{
    pm_lock(&g_hlk);
    uint32_t r = ioctl_nl(ch, cmd, d, n);
    pm_unlock(&g_hlk);
    return r;
}
