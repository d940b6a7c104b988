// Command lists: 32-bit words of method headers and data, walked into method calls; the
// routing of a method to its engine by the class bound to its subchannel; the host
// (puller) methods below 64 (class binding, semaphores, syncpoint waits and increments);
// and the submit-time scan that the copy engine's snapshots need.
//
// Header h: mode h >> 29, subchannel (h >> 13) & 7, method h & 0xFFF, count (h >> 16) &
// 0x1FFF. Mode 1 sends `count` words to method, method + 1, ...; mode 3 all to method;
// mode 4 one call with `count` as the value; mode 5 the first word to method and the rest
// to method + 1; a zero word is a no-op; anything else is an odd header, skipped.
#pragma once

#include <stdint.h>

struct GpuChannel;
struct PbBatch;
struct SubmitScan;

enum : uint32_t {
    CLASS_3D = 0xB197,
    CLASS_COMPUTE = 0xB1C0,
    CLASS_2D = 0x902D,
    CLASS_COPY = 0xB0B5,
    CLASS_I2M = 0xA140,
};

// Host method registers.
enum {
    PULLER_BIND = 0,
    PULLER_SEM_HI = 4,
    PULLER_SEM_LO = 5,
    PULLER_SEM_PAYLOAD = 6,
    PULLER_SEM_OP = 7,
    PULLER_SYNCPT_PAYLOAD = 28,
    PULLER_SYNCPT_OP = 29,
};

// One method call of a walk; answers non-zero to stop the walk after it (a park).
typedef int (*PbCall)(void *ctx, uint32_t sub, uint32_t method, uint32_t value, int last);

// Walks n words from *i with the batch state b, calling `call` for every method; stops
// early when a call answers non-zero, with *i at the next word. `channel` names the walk in
// log lines; quiet walks (the submit-time scan) log nothing. Answers 1 when stopped early.
int pb_walk_words(PbBatch *b, const uint32_t *w, uint32_t n, uint32_t *i, PbCall call, void *ctx,
                  uint32_t channel, int quiet);
// The worker's walk of one GPFIFO entry's words.
int pb_walk(GpuChannel *ch, const uint32_t *w, uint32_t n, uint32_t *i);

// Routes one method; answers non-zero when the channel is parked afterwards.
int run_method(GpuChannel *ch, uint32_t sub, uint32_t method, uint32_t value, int last);
int puller_method(GpuChannel *ch, uint32_t sub, uint32_t method, uint32_t value);
// The submit-time scan of one method; answers non-zero when the scan must stop.
int scan_method(SubmitScan *s, uint32_t sub, uint32_t method, uint32_t value);

// The log line about syncpoint ids past the 256 counters, shared by its three sites.
void gpu_log_far_syncpt(uint32_t channel, uint64_t id);
