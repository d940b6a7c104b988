// The audio renderer: the state one renderer keeps (ARState and its arrays), the update
// that rewrites it, the frame that renders it, and the host record the service and the
// audio clock share.
//
// Files: audren_update.cpp (the update and status buffers), audren_voice.cpp (the state,
// its tables, the mix order and the voices), audren_effects.cpp (the nine effect kinds),
// audren_mix.cpp (the mix stage, the sinks, the frame and the clock's tick) and
// audren_service.cpp (the renderer, manager and audio-device services).
//
// Invariants:
// - Samples are floats on the signed 16-bit scale; output is saturated to 16 bits.
// - Rendering is deterministic: every sum runs in one fixed order and these files are
//   compiled without floating-point contraction, so one update sequence gives the same
//   samples in every build.
// - The renderer touches guest memory only through mem_read and mem_write, and only
//   inside a memory pool the game attached (or the work buffer it lent at open); every
//   count, index and offset from the guest is checked before it forms a position.
// - An ARState is used under its host's lock only (one update or one frame at a time).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct SvcObj;
struct PAudio;

enum : uint32_t {
    KIV_AUDREN_WAVES = 4,
    KIV_AUDREN_CHANNELS = 6,
    KIV_AUDREN_MIX_OUTS = 24,
    KIV_AUDREN_HISTORY = 8,
    KIV_AUDREN_TEMP = 16384,
};

// Sample formats of a voice.
enum : uint8_t {
    KIV_AUDREN_PCM8 = 1,
    KIV_AUDREN_PCM16 = 2,
    KIV_AUDREN_PCMF32 = 5,
    KIV_AUDREN_ADPCM = 6,
};

// Play states of a voice.
enum : uint8_t {
    KIV_AUDREN_STARTED = 0,
    KIV_AUDREN_STOPPED = 1,
    KIV_AUDREN_PAUSED = 2,
    KIV_AUDREN_STOPPING = 3,
};

// Bits of ARState::warned: each warning is logged once per renderer.
enum : uint32_t {
    KIV_AUDREN_WARN_CYCLE = 1,
    KIV_AUDREN_WARN_EFFECT = 4,
    KIV_AUDREN_WARN_FORMAT = 8,
    KIV_AUDREN_WARN_COUNTS = 16,
    KIV_AUDREN_WARN_RANGE = 32,
    KIV_AUDREN_WARN_POOL = 64,   // a guest address outside every attached memory pool
    KIV_AUDREN_WARN_DELAY = 128, // a delay line over the length limit
};

enum : uint8_t {
    KIV_AUDREN_EFFECT_MIX = 1,
    KIV_AUDREN_EFFECT_AUX = 2,
    KIV_AUDREN_EFFECT_DELAY = 3,
    KIV_AUDREN_EFFECT_REVERB = 4,
    KIV_AUDREN_EFFECT_I3DL2 = 5,
    KIV_AUDREN_EFFECT_BIQUAD = 6,
    KIV_AUDREN_EFFECT_LIMITER = 7,
    KIV_AUDREN_EFFECT_CAPTURE = 8,
    KIV_AUDREN_EFFECT_COMPRESSOR = 9,
};

// Parameter status of delay, reverb, I3DL2, biquad and compressor blocks.
enum : uint8_t {
    KIV_AUDREN_PARAM_INITIALIZED = 0,
    KIV_AUDREN_PARAM_UPDATING = 1,
    KIV_AUDREN_PARAM_UPDATED = 2,
};

enum : uint8_t {
    KIV_AUDREN_SINK_DEVICE = 1,
    KIV_AUDREN_SINK_CIRCULAR = 2,
};

// "None" for a mix id, a destination mix and a destination's mix.
constexpr uint32_t KIV_AUDREN_NONE = 0x7FFFFFFF;

// Memory pool states as the update carries them.
enum : uint32_t {
    KIV_AUDREN_POOL_DETACH = 2,
    KIV_AUDREN_POOL_DETACHED = 3,
    KIV_AUDREN_POOL_ATTACH = 4,
    KIV_AUDREN_POOL_ATTACHED = 5,
};

struct ARWave {
    uint64_t addr, size, ctx, ctx_size;
    int32_t start, end, loop_start, loop_end, loop_count;
    uint8_t loop, ended; // loops; end of stream
    uint8_t sent;        // 1 when the slot is empty or already handed to the channels
};

struct ARBiquad {
    double x1, x2, y1, y2; // float mode
    int64_t s0, s1;        // fixed mode
};

struct ARChannel {
    float mix[KIV_AUDREN_MIX_OUTS], prev_mix[KIV_AUDREN_MIX_OUTS]; // target and last applied
    uint8_t in_use;
    uint8_t valid[KIV_AUDREN_WAVES]; // wave slot queued on this channel
    uint32_t index;                  // current slot, 0-3
    uint32_t consumed;               // slots finished
    uint32_t offset;                 // samples played in the current slot
    uint64_t played;
    int64_t fraction; // Q15 resampling phase
    int32_t loop_count;
    uint16_t adpcm_header;
    int16_t yn0, yn1;
    int16_t history[KIV_AUDREN_HISTORY];
    ARBiquad biquad[2];
};

struct ARVoice {
    uint8_t in_use, fresh, format, quality, channels, flags, play, last_play, was_playing;
    uint32_t rate, wave_count, wave_index, flush, mix_id, splitter_id;
    uint32_t res[KIV_AUDREN_CHANNELS]; // channel resource ids
    float pitch, volume, prev_volume;
    uint64_t data, data_size; // ADPCM coefficients in guest memory
    ARWave wave[KIV_AUDREN_WAVES];
    float bq_b[2][3], bq_a[2][2];
    uint8_t bq_on[2], bq_was_on[2];
};

struct ARMix {
    uint8_t in_use;
    float volume;
    uint32_t buffers;
    uint32_t dest_splitter;
    int32_t dest;     // destination mix, KIV_AUDREN_NONE for a splitter
    int32_t offset;   // first mix buffer of this mix in ARState::buf
    int32_t distance; // hops to the final mix, -1 when not rendered this frame
    float vol[KIV_AUDREN_MIX_OUTS][KIV_AUDREN_MIX_OUTS]; // source buffer by destination buffer
};

struct ARSplitter {
    int32_t head; // first destination or -1
    uint32_t count;
};

struct ARDest {
    float vol[KIV_AUDREN_MIX_OUTS], prev[KIV_AUDREN_MIX_OUTS];
    uint32_t mix_id;
    int32_t next;
    uint8_t in_use, need_update;
};

struct AREffect {
    uint8_t type, enabled, fresh;
    uint32_t mix_id, order;
    uint8_t p[160]; // the parameter block of the update record
    // Limiter.
    float avg[6], gain[6];
    float *look; // 6 x look_len samples
    uint32_t look_len, look_pos[6];
    ARBiquad bq[6]; // biquad effect, one per channel
    void *fx;       // delay, reverb, I3DL2 and compressor working memory
};

struct ARSink {
    uint8_t type, in_use;
    uint8_t p[288];
    uint32_t pos;   // circular buffer: write position in bytes
    uint32_t last;  // position at the start of the last frame
    uint32_t last2; // the one before; reported in the status
};

// A memory pool as the last update described it; state is the answered state.
struct ARPool {
    uint64_t addr, size;
    uint32_t state;
};

// The 52-byte open parameter block.
struct nn_audio_detail_AudioRendererParameterInternal {
    uint32_t sample_rate, sample_count, mix_buffer_count, sub_mix_count, voice_count;
    uint32_t sink_count, effect_count, performance_frame_count;
    uint8_t is_voice_drop_enabled, reserved, rendering_device, execution_mode;
    uint32_t splitter_count, splitter_send_channel_count, external_context_size, revision;
};
static_assert(sizeof(nn_audio_detail_AudioRendererParameterInternal) == 52);

struct ARState {
    uint32_t rate, frame, buffers, nvoices, nres, nmix, neffects, nsinks, nsplit, ndest;
    uint32_t npools; // effects + 4 x voices
    ARVoice *voice;
    ARChannel *chan;
    ARMix *mix;
    AREffect *effect;
    ARSink *sink;
    ARSplitter *split;
    ARDest *dest;
    ARPool *pool;
    int32_t *stack; // (nmix + 1) x nmix, only with splitters
    uint8_t *seen;  // 2 x nmix
    int32_t *order; // the mix processing order
    uint32_t norder;
    float *buf;    // frame x (buffers + 6): the mix buffers, then six voice scratch buffers
    int16_t *temp; // decoded samples of one voice channel, history first
    uint64_t frames;
    uint32_t rev; // the last update's revision tag
    uint32_t warned;
    uint64_t work, work_size; // the work buffer the game lent at open (0 when none)
    float lut4[3][512];       // 128 phases x 4 taps
    float lut8[3][1024];      // 128 phases x 8 taps
};

// The revision number of a tag ("REV" and a digit).
static inline uint32_t ar_revision(uint32_t tag)
{
    uint32_t d = tag >> 24;
    return d >= 48 ? d - 48 : 0;
}
static inline uint32_t ar_rev(const ARState *st)
{
    return ar_revision(st->rev);
}

// ---- state and voices (audren_voice.cpp) ----

ARState *audren_state_new(const nn_audio_detail_AudioRendererParameterInternal *p);
void audren_state_free(ARState *st);
void make_lut(float *table, int taps, double cutoff, double gain, double beta);
void biquad(float *samples, uint32_t count, const float b[3], const float a[2], ARBiquad *state,
            int float_processing);
// Clears the mix buffers, orders the mixes and renders every voice into them.
void audren_voices(ARState *st);
// Logs "audren: %s\n" once per renderer for the warning bit.
void ar_warn(ARState *st, uint32_t bit, const char *text);
// The attached pool (or the work buffer) that holds [addr, addr + size): 1, else 0.
int ar_in_pool(const ARState *st, uint64_t addr, uint64_t size);
// Guest memory inside the renderer's pools, through the locked helpers: 0, or -1 with
// nothing read or written (and the pool warning logged once).
int ar_read(ARState *st, void *dst, uint64_t addr, uint64_t size);
int ar_write(ARState *st, uint64_t addr, const void *src, uint64_t size);

// ---- the update (audren_update.cpp) ----

// 0, -4 (output too small) or -41 (malformed update); in and out are guest addresses.
int audren_state_update(ARState *st, uint64_t in, uint64_t in_size, uint64_t out,
                        uint64_t out_size);
void update_splitters(ARState *st, uint64_t section, uint64_t size, uint32_t revision);

// ---- effects (audren_effects.cpp) ----

void ar_effect_run(ARState *st, ARMix *mix, AREffect *e);
// Frees an effect's working memory.
void ar_effect_free(AREffect *e);
int fx_buffers(const ARState *st, const ARMix *mix, const uint8_t *p, uint32_t channels,
               float *in[6], float *out[6]);

// ---- mix stage, sinks and the host (audren_mix.cpp) ----

// 1 when a device sink wrote the stereo frame (frame x 2 interleaved samples).
int audren_frame(ARState *st, int16_t *stereo);
void sink_frame(ARState *st, ARSink *sink, int16_t *stereo, int *device);
void audren_tick(void);
// Saturation to 16 bits, rounding to nearest (NaN gives 0).
int16_t ar_sat16(float v);

struct ARHost {
    ARHost *next; // ar_list, under ar_lk
    SvcObj *obj;
    ARState *st;
    PMutex lk; // serialises updates against rendering; after ar_lk
    PAudio *out;
    int out_failed;
    int16_t *stereo;
};

// Every open renderer, newest first, and its lock (taken before any host's lk).
extern ARHost *ar_list;
extern PMutex ar_lk;
