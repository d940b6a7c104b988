// The host audio stream over SDL2: one audio device per stream, fed with SDL_QueueAudio
// (SDL2 has no audio stream bound to a device), the gain applied in software as the PCM is
// queued. Devices are opened with the caller's exact format and no callback, so SDL
// converts to the hardware's format itself and the queue holds the caller's bytes.
//
// SDL's queue can only be emptied whole, so when a queue would pass its limit the whole
// queue (the oldest audio) goes, and of a piece larger than the limit only its newest part
// is kept.
#include "nx/runtime/platform/backend/audio.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/runtime/runtime.h"

// How much audio a queue holds at most. Far beyond what a game keeps ahead of its clock
// (audio out books at most 64 buffers, the renderer queues 100 ms), so only a device that
// stopped playing ever meets it.
static constexpr uint64_t QUEUE_LIMIT_MS = 4000;
// SDL_QueueAudio takes a 32-bit length; pieces stay below 2 GiB and whole 4-byte words.
static constexpr uint64_t QUEUE_PIECE = 0x7FFFFFFC;

struct PAudio {
    SDL_AudioDeviceID stream;
    int logged_data;
    int logged_nonzero;
    uint32_t frame_bytes;
    uint64_t limit;
    std::atomic<float> gain;
    uint64_t drops; // times the queue was cut back to its limit
};

int g_audio_ready;

// Failure messages per kind, shared by all streams: four of each per run.
enum { FAIL_QUEUE, FAIL_START, FAIL_CLEAR, FAIL_VOLUME, FAIL_KINDS };
static std::atomic<int> s_failures[FAIL_KINDS];

static int may_log_failure(int kind)
{
    if (s_failures[kind].load(std::memory_order_relaxed) >= 4)
        return 0;
    return s_failures[kind].fetch_add(1, std::memory_order_relaxed) < 4;
}

void backend_audio_start(void)
{
    if (SDL_WasInit(SDL_INIT_AUDIO) || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        g_audio_ready = 1;
        return;
    }
    logf_(0, "audio: SDL could not start its audio: %s\n", SDL_GetError());
}

PAudio *plat_audio_open(uint32_t rate, uint32_t channels)
{
    if (g_opt_headless || !g_audio_ready || rate == 0 || channels == 0 || channels > 255)
        return nullptr;
    SDL_AudioSpec want, have;
    memset(&want, 0, sizeof want);
    want.freq = (int)rate;
    want.format = AUDIO_S16LSB;
    want.channels = (Uint8)channels;
    want.samples = 1024;
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0) {
        logf_(0, "audio: SDL could not open the default output: %s\n", SDL_GetError());
        return nullptr;
    }
    PAudio *a = new (std::nothrow) PAudio();
    if (!a) {
        SDL_CloseAudioDevice(dev);
        return nullptr;
    }
    a->stream = dev;
    a->frame_bytes = channels * 2;
    a->limit = (uint64_t)rate * QUEUE_LIMIT_MS / 1000 * a->frame_bytes;
    a->gain.store(1.0f);
    char *name = nullptr;
    SDL_AudioSpec def;
    int named = SDL_GetDefaultAudioInfo(&name, &def, 0) == 0 && name;
    logf_(1, "audio: SDL %s output opened on %s (%u Hz, %u channels, signed 16-bit PCM)\n",
          SDL_GetCurrentAudioDriver() ? SDL_GetCurrentAudioDriver() : "(none)",
          named ? name : "the system default", rate, channels);
    SDL_free(name);
    return a;
}

void plat_audio_close(PAudio *a)
{
    if (!a)
        return;
    SDL_CloseAudioDevice(a->stream);
    delete a;
}

static int16_t scaled(int16_t s, float gain)
{
    float v = (float)s * gain;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (int16_t)lrintf(v);
}

static int queue_piece(PAudio *a, const uint8_t *p, uint32_t n, float gain)
{
    if (gain == 1.0f)
        return SDL_QueueAudio(a->stream, p, n);
    // Converted through a small buffer of our own: the game's PCM is never changed.
    int16_t buf[2048];
    while (n >= 2) {
        uint32_t k = std::min<uint32_t>(n / 2, 2048);
        for (uint32_t i = 0; i < k; i++) {
            int16_t s;
            memcpy(&s, p + 2 * i, 2);
            buf[i] = scaled(s, gain);
        }
        if (SDL_QueueAudio(a->stream, buf, k * 2) != 0)
            return -1;
        p += 2 * k;
        n -= 2 * k;
    }
    return 0;
}

// Makes room for bytes more under the limit by dropping the oldest audio; answers how many
// leading bytes of the new piece are dropped as well.
static uint64_t make_room(PAudio *a, uint64_t bytes)
{
    uint64_t queued = SDL_GetQueuedAudioSize(a->stream);
    if (queued + bytes <= a->limit)
        return 0;
    uint64_t skip = 0;
    if (bytes > a->limit) {
        skip = bytes - a->limit;
        skip += (a->frame_bytes - skip % a->frame_bytes) % a->frame_bytes;
    }
    SDL_ClearQueuedAudio(a->stream);
    uint64_t n = ++a->drops;
    if (n <= 20 || n % 65536 == 0)
        logf_(0,
              "audio: the output queue passed %llu ms, %llu bytes of the oldest PCM dropped "
              "(%llu times so far)\n",
              (unsigned long long)QUEUE_LIMIT_MS, (unsigned long long)(queued + skip),
              (unsigned long long)n);
    return skip;
}

static void note_first_data(PAudio *a, const uint8_t *p, uint64_t bytes)
{
    if (!a->logged_data) {
        a->logged_data = 1;
        logf_(1, "audio: queued %u bytes of guest PCM\n", (unsigned)bytes);
    }
    if (a->logged_nonzero || bytes < 2)
        return;
    uint64_t n = std::min<uint64_t>(bytes, 65536) / 2;
    unsigned peak = 0;
    for (uint64_t i = 0; i < n; i++) {
        int16_t s;
        memcpy(&s, p + 2 * i, 2);
        unsigned m = s < 0 ? (unsigned)(-(int)s) : (unsigned)s;
        peak = std::max(peak, m);
    }
    if (peak) {
        a->logged_nonzero = 1;
        logf_(1, "audio: queued nonzero guest PCM (s16 peak %u)\n", peak);
    }
}

int plat_audio_queue(PAudio *a, const void *samples, uint64_t bytes)
{
    if (!a || !bytes || !samples)
        return 0;
    const uint8_t *p = (const uint8_t *)samples;
    uint64_t skip = make_room(a, bytes);
    p += skip;
    bytes -= skip;
    float gain = a->gain.load(std::memory_order_relaxed);
    for (uint64_t done = 0; done < bytes;) {
        uint32_t n = (uint32_t)std::min(bytes - done, QUEUE_PIECE);
        if (queue_piece(a, p + done, n, gain) != 0) {
            if (may_log_failure(FAIL_QUEUE))
                logf_(0, "audio: SDL could not queue PCM: %s\n", SDL_GetError());
            return 0;
        }
        done += n;
    }
    note_first_data(a, p, bytes);
    return 1;
}

void plat_audio_start(PAudio *a, int started)
{
    // SDL2's pause and resume cannot fail; the start and pause failure messages have no
    // cause here.
    if (a)
        SDL_PauseAudioDevice(a->stream, started ? 0 : 1);
}

void plat_audio_clear(PAudio *a)
{
    if (a)
        SDL_ClearQueuedAudio(a->stream);
}

uint32_t plat_audio_queued(PAudio *a)
{
    return a ? SDL_GetQueuedAudioSize(a->stream) : 0;
}

void plat_audio_volume(PAudio *a, float volume)
{
    if (!a)
        return;
    // A gain is a factor: negative or not a number is refused, as a stream's gain would be.
    if (!(volume >= 0.0f) || isinf(volume)) {
        if (may_log_failure(FAIL_VOLUME))
            logf_(0, "audio: SDL could not set output volume: %s\n", "not a gain of 0 or more");
        return;
    }
    a->gain.store(volume, std::memory_order_relaxed);
}

uint64_t plat_audio_limit(PAudio *a)
{
    return a ? a->limit : 0;
}
