// Unattended runs: frame and time limits, timed and frame-triggered button presses,
// numbered screenshots and the exit line that tests and CI read.
//
// The settings here are in no section (they are not in the settings file's sections or
// the listing); the front end's settings fallback hands them to unattended_ini.
// Everything runs on the main thread.
#include "nx/runtime/unattended.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/runtime/main_loop.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

int g_seconds = 0;
int g_maxframes = -1;
char *g_shot;
int g_shot_every = 0;
uint64_t g_press;
int g_press_at = 0;
int g_press_len = 300;
ScriptPress *g_script;
int g_script_n;
char *g_script_text;

// Entries allocated in g_script, of which g_script_n are in use. script_set resets the count but
// not this, so a new script reuses the old buffer.
static int g_script_cap;
uint64_t g_unattended_start_ns;
static int g_shot_count;
// Starting at -1, it differs from bucket 0, so the first call with periodic shots on takes one
// even at frame 0.
static long long g_shot_bucket = -1;

#define OPT(key, type, var, lo, hi, set)                                                           \
    {                                                                                              \
        key, nullptr, nullptr, type, 0, var, lo, hi, set, nullptr, nullptr, 0, 0                   \
    }

// Number rows carry the variable and its range, while text rows have no variable and rely on their
// setter. The null row closes the table, since ini_find is given no count.
const IniOpt g_unattended_opts[] = {
    OPT("seconds", INI_INT, &g_seconds, 0, 2147483647.0, nullptr),
    OPT("frames", INI_INT, &g_maxframes, -1, 2147483647.0, nullptr),
    OPT("shot", INI_TEXT, nullptr, 0, 0, shot_set),
    OPT("shot_every", INI_INT, &g_shot_every, 0, 2147483647.0, nullptr),
    OPT("press", INI_TEXT, nullptr, 0, 0, press_set),
    OPT("press_at", INI_INT, &g_press_at, 0, 2147483647.0, nullptr),
    OPT("press_len", INI_INT, &g_press_len, 0, 2147483647.0, nullptr),
    OPT("script", INI_TEXT, nullptr, 0, 0, script_set),
    {nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0},
};

int unattended_ini(const char *key, const char *value)
{
    const IniOpt *opt = ini_find(g_unattended_opts, key);
    if (!opt)
        return 0;
    // Whatever ini_read makes of the value, the answer is 1: it says that the key belongs here,
    // not that the value was good.
    ini_read(opt, value);
    return 1;
}

int unattended_known(const char *key)
{
    return ini_find(g_unattended_opts, key) != nullptr;
}

void unattended_start(void)
{
    g_unattended_start_ns = plat_ns();
}

int unattended_active(void)
{
    // Only a limit counts. A script or a screenshot path alone leaves the run attended, while a
    // frame limit of 0 already makes it unattended.
    return g_maxframes >= 0 || g_seconds != 0;
}

static uint64_t elapsed_ns(void)
{
    uint64_t now = plat_ns();
    // The difference is unsigned, so a clock reading before the start would wrap to a huge time
    // and end the run at once; it counts as 0 instead.
    return now > g_unattended_start_ns ? now - g_unattended_start_ns : 0;
}

uint64_t unattended_buttons(void)
{
    // All times below are whole milliseconds since unattended_start. A press covers a half-open
    // span: with press_at 1000 and press_len 300 it is down from 1000 to 1299. A press_len of 0
    // presses nothing.
    uint64_t el = elapsed_ns() / 1000000;
    uint64_t len = (uint64_t)g_press_len;
    uint64_t mask = 0;
    uint64_t at = (uint64_t)g_press_at;
    if (g_press && el >= at && el < at + len)
        mask |= g_press;
    uint32_t frames = g_frames.load(std::memory_order_relaxed);
    for (int i = 0; i < g_script_n; i++) {
        ScriptPress *p = &g_script[i];
        if (!p->frames) {
            if (el >= p->t && el < p->t + len)
                mask |= p->mask;
            continue;
        }
        // A frame press starts on the first turn that sees its frame and then lasts
        // press_len milliseconds, however fast frames come.
        if (!p->began) {
            // The press starts at its frame or any later one, so a turn that skips the exact
            // number still triggers it.
            if (frames < p->t)
                continue;
            // The added one keeps a press that starts in millisecond 0 apart from one that has not
            // begun. This call therefore changes the script's state.
            p->began = el + 1;
        }
        // Both sides carry the added one. A press first seen at 500 ms has began 501, and with a
        // length of 300 it lasts while el is below 800.
        if (el + 1 < p->began + len)
            mask |= p->mask;
    }
    return mask;
}

const char *unattended_shot(void)
{
    return g_shot;
}

int unattended_periodic_shot(char *out, size_t size)
{
    if (!g_shot_every || !g_shot)
        return 0;
    // With shot_every 60, frames 0-59 are bucket 0 and 60-119 are bucket 1. A jump from frame 59
    // to 180 gives one shot, numbered 0001, because the number counts shots taken and not buckets.
    long long k = (long long)(g_frames.load(std::memory_order_relaxed) / (uint32_t)g_shot_every);
    if (k == g_shot_bucket)
        return 0;
    g_shot_bucket = k;
    snprintf(out, size, "%s_%04d", g_shot, g_shot_count);
    g_shot_count++;
    return 1;
}

int unattended_done(void)
{
    // The sign test must come first: -1 cast to unsigned would be a real, very large limit.
    if (g_maxframes >= 0 && g_frames.load(std::memory_order_relaxed) >= (uint32_t)g_maxframes)
        return 1;
    return g_seconds != 0 && elapsed_ns() >= (uint64_t)g_seconds * 1000000000ull;
}

void unattended_exit(uint64_t hash, int width, int height)
{
    unsigned frames = g_frames.load(std::memory_order_relaxed);
    if (width > 0 && height > 0)
        fprintf(stderr, "\nframes=%d hash=%016llx %dx%d\n", (int)frames, (unsigned long long)hash,
                width, height);
    else
        fprintf(stderr, "\nframes=%d hash=%016llx\n", (int)frames, (unsigned long long)hash);
    // The exit line is written before the settings are polled and the save step runs, so a test
    // can read it even if one of those does not come back.
    ini_poll(1);
    kiv_save_before_exit();
    plat_exit_now(0);
}

void shot_set(const IniOpt *, const char *value)
{
    // This frees the string that unattended_shot hands out, so a caller must not keep that pointer
    // across a settings change. An empty value turns off both the final and the periodic
    // screenshots.
    free(g_shot);
    g_shot = value[0] ? strdup(value) : nullptr;
}

void press_set(const IniOpt *, const char *value)
{
    // Text without hex digits gives 0, which unattended_buttons treats as no press.
    g_press = strtoull(value, nullptr, 16);
}

// One "ms:hex" or "Nf:hex" entry at p; false when it does not have that form.
static bool parse_press(const char *p, ScriptPress *out, const char **next)
{
    uint64_t t = 0;
    const char *s = p;
    while (*s >= '0' && *s <= '9') {
        // Tested before the multiplication: any t up to this bound still fits in 64 bits after
        // times ten plus nine.
        if (t > (UINT64_MAX - 9) / 10)
            return false;
        t = t * 10 + (uint64_t)(*s++ - '0');
    }
    if (s == p)
        return false;
    int frames = 0;
    if (*s == 'f') {
        frames = 1;
        s++;
    }
    if (*s++ != ':')
        return false;
    uint64_t mask = 0;
    int digits = 0;
    for (;; s++, digits++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        // A seventeenth digit would push the first one out of the 64-bit mask, so the entry is
        // refused, leading zeros included.
        if (digits == 16)
            return false;
        mask = mask << 4 | (uint64_t)d;
    }
    if (!digits || (*s && *s != ','))
        return false;
    *out = {t, mask, frames, 0};
    *next = *s ? s + 1 : s;
    return true;
}

void script_set(const IniOpt *, const char *value)
{
    // Setting the same text again must not parse it anew, since that would clear began and fire
    // frame presses a second time.
    if (g_script_text && !strcmp(g_script_text, value))
        return;
    // The copy is made before the old text is freed, so running out of memory leaves the current
    // script whole.
    char *text = strdup(value);
    if (!text) {
        logf_(0, "script: out of memory, keeping the current script\n");
        return;
    }
    free(g_script_text);
    g_script_text = text;
    g_script_n = 0;
    const char *p = text;
    while (*p) {
        ScriptPress press;
        const char *next;
        if (!parse_press(p, &press, &next)) {
            logf_(0,
                  "script: \"%s\" is not ms:hex or Nf:hex, so it and the presses after it are "
                  "ignored\n",
                  p);
            // The entries parsed before the bad one stay active. The text is already stored, so
            // setting the same value again does not repeat the message.
            return;
        }
        if (g_script_n == g_script_cap) {
            int cap = g_script_cap ? g_script_cap * 2 : 16;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // valid, and the presses in it are still used.
            void *grown = realloc(g_script, (size_t)cap * sizeof *g_script);
            if (!grown) {
                logf_(0, "script: out of memory, so the presses from \"%s\" on are ignored\n", p);
                return;
            }
            g_script = (ScriptPress *)grown;
            g_script_cap = cap;
        }
        g_script[g_script_n++] = press;
        p = next;
    }
}

void input_key_sticks(uint64_t b, int32_t s[4])
{
    auto bit = [b](int n) { return (int32_t)((b >> n) & 1); };
    // Opposite directions held together cancel to 0. Two adjacent ones give both axes full
    // deflection, which lies outside the circle that input_stick_clamp enforces.
    s[0] = (bit(42) - bit(40)) * 32767;
    s[1] = (bit(41) - bit(43)) * 32767;
    s[2] = (bit(46) - bit(44)) * 32767;
    s[3] = (bit(45) - bit(47)) * 32767;
}

void input_stick_clamp(int *x, int *y)
{
    // -32768 has no positive counterpart, so it is raised first and both directions share one
    // range.
    if (*x < -32767)
        *x = -32767;
    if (*y < -32767)
        *y = -32767;
    // The length is taken before either axis changes, so both are scaled by the same factor and
    // the angle holds. For example, (32767, 32767) has length about 46340 and becomes (23169,
    // 23169).
    double len = sqrt((double)*x * *x + (double)*y * *y);
    if (len > 32767) {
        *x = (int)(*x * 32767.0 / len);
        *y = (int)(*y * 32767.0 / len);
    }
}
