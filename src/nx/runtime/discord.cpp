// Discord presence (see discord.h): the worker thread, the client's frames and the
// activity messages.
//
// Wire format, both directions: a 32-bit little-endian opcode, a 32-bit little-endian
// payload length, then the payload (UTF-8 JSON, not terminated). Opcodes: 0 handshake
// (sent), 1 frame (both ways), 3 ping (received), 4 pong (sent).
//
// The client's socket is used only when it is the user's own: the socket file must be a
// socket (not a link to one) owned by this user, and the process listening on it must run
// as this user (SO_PEERCRED). Anything else in that place could read what we send or feed
// us frames, so it is skipped with one log line.
//
// A frame from the client is read into one fixed buffer: a length over 64 KiB, a frame cut
// short (no byte for a whole transfer wait) or a closed socket drops the connection, which
// is tried again after the idle wait.
//
// Threads: the worker owns the socket and the activity count. The main thread only swaps
// `enabled` and `phase` (atomics) and signals `wake`; `stop` stays signalled once set, so it
// also aborts a transfer in flight. Both are eventfds, so one poll waits on them and on the
// socket together.
#include "nx/runtime/discord.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "common/utilities/log.h"
#include "nx/runtime/launcher_dialog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/platform/platform.h"

DiscordTimes g_discord_times;

// Where the button of the activity leads.
static const char PROJECT_URL[] = "https://troqrecomp.github.io/";
// The longest payload taken from the client.
static constexpr uint32_t FRAME_MAX = 65536;
// The state line's limit, in bytes.
static constexpr size_t STATE_MAX = 128;

enum { OP_HANDSHAKE = 0, OP_FRAME = 1, OP_PING = 3, OP_PONG = 4 };

static std::atomic<int> s_enabled, s_phase, s_connected;
static int s_running; // main thread only
static int s_dlc;
static int64_t s_started;   // seconds since 1970
static char s_ini[1200];    // "TROQ.discord.ini" in the folder given at start
static char s_sockdir[512]; // the client's folder, ending in '/'
static int s_stop_fd = -1, s_wake_fd = -1;
// The worker's end: s_done under s_done_lock, broadcast on s_done_cond. Leaf lock.
static PMutex s_done_lock;
static PCond s_done_cond;
static int s_done;
// Log limits of one run (worker only, reset at start): sockets skipped (one bit per number)
// and connections dropped.
static unsigned s_skip_said;
static int s_drop_said;

// ---- waits ----

static uint64_t now_ms(void)
{
    return plat_ns() / 1000000;
}

static void signal_fd(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // An eventfd only refuses when its count would overflow: it is signalled anyway.
    }
}

static bool stop_signalled(void)
{
    pollfd p = {s_stop_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Up to ms, ended early by stop or wake (wake is consumed).
static void wait_turn(int ms)
{
    pollfd p[2] = {{s_stop_fd, POLLIN, 0}, {s_wake_fd, POLLIN, 0}};
    if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN)) {
        uint64_t v;
        if (read(s_wake_fd, &v, sizeof v) < 0) {
            // Non-blocking: another turn already took it.
        }
    }
}

// Moves all count bytes; each wait for the socket lasts at most the transfer wait and ends
// at once when stop is signalled. 0 on failure, on a closed socket, or for 0 bytes.
static int transfer(int fd, void *buf, size_t count, bool out)
{
    if (count == 0)
        return 0;
    uint8_t *p = (uint8_t *)buf;
    while (count) {
        ssize_t n = out ? send(fd, p, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                        : recv(fd, p, count, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            count -= (size_t)n;
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        pollfd w[2] = {{fd, (short)(out ? POLLOUT : POLLIN), 0}, {s_stop_fd, POLLIN, 0}};
        int r = poll(w, 2, g_discord_times.transfer_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (w[1].revents & POLLIN))
            return 0;
    }
    return 1;
}

static int send_frame(int fd, uint32_t op, const void *payload, size_t len)
{
    if (len > FRAME_MAX)
        return 0;
    static uint8_t buf[8 + FRAME_MAX]; // worker only
    for (int i = 0; i < 4; i++) {
        buf[i] = (uint8_t)(op >> (8 * i));
        buf[4 + i] = (uint8_t)(len >> (8 * i));
    }
    memcpy(buf + 8, payload, len);
    return transfer(fd, buf, 8 + len, true);
}

static int send_json(int fd, uint32_t op, cJSON *j)
{
    char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
    cJSON_Delete(j);
    int ok = text && send_frame(fd, op, text, strlen(text));
    cJSON_free(text);
    return ok;
}

// ---- the settings file ----

namespace {
// The settings file as read for one message; missing or unreadable, every key has its default.
struct DiscordIni {
    LauncherIni *ini = launcher_ini_open(s_ini);
    ~DiscordIni() { launcher_ini_free(ini); }
    DiscordIni() = default;
    DiscordIni(const DiscordIni &) = delete;
    DiscordIni &operator=(const DiscordIni &) = delete;

    void text(const char *key, const char *def, char *out, size_t size) const
    {
        if (ini)
            launcher_ini_get(ini, "Discord", key, def, out, size);
        else
            snprintf(out, size, "%s", def);
    }
    long long number(const char *key, long long def) const
    {
        return ini ? launcher_ini_get_int(ini, "Discord", key, def) : def;
    }
};
} // namespace

static bool valid_id(const char *id)
{
    size_t n = strlen(id);
    if (n < 1 || n > 20)
        return false;
    for (size_t i = 0; i < n; i++)
        if (id[i] < '0' || id[i] > '9')
            return false;
    return true;
}

// ---- messages ----

static const char *phase_text(int phase)
{
    switch (phase) {
    case 1: return "Playing TROQ";
    case 2: return "In the in-game menu";
    default: return "Starting TROQ";
    }
}

// The phase's text and " | " context, cut to STATE_MAX bytes without splitting a character.
static void state_line(int phase, const char *context, char *out, size_t size)
{
    int n = snprintf(out, size, "%s%s%s", phase_text(phase), *context ? " | " : "", context);
    size_t len = n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
    if (len > STATE_MAX) {
        len = STATE_MAX;
        while (len > 0 && ((uint8_t)out[len] & 0xC0) == 0x80)
            len--;
    }
    out[len] = 0;
}

static int send_activity(int fd)
{
    static uint64_t nonce; // activities sent on this run (worker only)
    DiscordIni ini;
    char details[1024], context[1024], image[256], state[1100];
    ini.text("details", "TROQRecomp", details, sizeof details);
    if (!details[0])
        snprintf(details, sizeof details, "TROQRecomp");
    ini.text("context", "", context, sizeof context);
    ini.text(s_dlc ? "dlc_image" : "normal_image", "", image, sizeof image);
    bool show_time = ini.number("show_time", 1) != 0;
    state_line(s_phase.load(), context, state, sizeof state);

    char count[24];
    snprintf(count, sizeof count, "%llu", (unsigned long long)++nonce);
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "cmd", "SET_ACTIVITY");
    cJSON_AddStringToObject(msg, "nonce", count);
    cJSON *args = cJSON_AddObjectToObject(msg, "args");
    cJSON_AddNumberToObject(args, "pid", (double)getpid());
    cJSON *act = cJSON_AddObjectToObject(args, "activity");
    cJSON_AddNumberToObject(act, "type", 0);
    cJSON_AddStringToObject(act, "details", details);
    cJSON_AddStringToObject(act, "state", state);
    if (image[0]) {
        cJSON *assets = cJSON_AddObjectToObject(act, "assets");
        cJSON_AddStringToObject(assets, "large_image", image);
        cJSON_AddStringToObject(assets, "large_text", "TROQRecomp");
    }
    if (show_time) {
        cJSON *times = cJSON_AddObjectToObject(act, "timestamps");
        cJSON_AddNumberToObject(times, "start", (double)s_started);
    }
    cJSON *buttons = cJSON_AddArrayToObject(act, "buttons");
    cJSON *button = cJSON_CreateObject();
    cJSON_AddStringToObject(button, "label", "Project website");
    cJSON_AddStringToObject(button, "url", PROJECT_URL);
    cJSON_AddItemToArray(buttons, button);
    return send_json(fd, OP_FRAME, msg);
}

static void send_clear(int fd)
{
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddStringToObject(msg, "cmd", "SET_ACTIVITY");
    cJSON_AddStringToObject(msg, "nonce", "exit");
    cJSON *args = cJSON_AddObjectToObject(msg, "args");
    cJSON_AddNumberToObject(args, "pid", (double)getpid());
    cJSON_AddNullToObject(args, "activity");
    send_json(fd, OP_FRAME, msg);
}

static int send_handshake(int fd, const char *id)
{
    cJSON *msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "v", 1);
    cJSON_AddStringToObject(msg, "client_id", id);
    return send_json(fd, OP_HANDSHAKE, msg);
}

// ---- the connection ----

namespace {
struct Link {
    int fd = -1;
    int ready = 0;              // the client answered READY
    uint64_t ready_by = 0;      // ms: no READY by then drops the connection
    uint64_t next_activity = 0; // ms
};
} // namespace

// Closes the connection; answers the wait before the next attempt.
static int drop(Link *l, const char *why)
{
    if (why && s_drop_said < 8) {
        s_drop_said++;
        logf_(1, "discord: connection dropped: %s\n", why);
    }
    close(l->fd);
    l->fd = -1;
    l->ready = 0;
    s_connected = 0;
    return g_discord_times.idle_ms;
}

// One line per socket and run: the worker tries again every few seconds.
static void skip_once(int index, const char *path, const char *why, int uid)
{
    if (s_skip_said >> index & 1)
        return;
    s_skip_said |= 1u << index;
    if (uid < 0)
        logf_(0, "discord: %s %s, so it is not used\n", path, why);
    else
        logf_(0, "discord: %s %s (uid %d), so it is not used\n", path, why, uid);
}

// The first of discord-ipc-0..9 that is the user's own and accepts us, or -1.
static int open_socket(void)
{
    const uid_t me = getuid();
    for (int i = 0; i < 10; i++) {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%sdiscord-ipc-%d", s_sockdir, i);
        if (n < 0 || (size_t)n >= sizeof addr.sun_path) {
            static int said;
            if (!said++)
                logf_(0, "discord: the folder %s is too long for a socket path\n", s_sockdir);
            return -1;
        }
        struct stat st;
        if (lstat(addr.sun_path, &st) != 0)
            continue;
        if (!S_ISSOCK(st.st_mode)) {
            skip_once(i, addr.sun_path, "is not a socket", -1);
            continue;
        }
        if (st.st_uid != me) {
            skip_once(i, addr.sun_path, "belongs to another user", (int)st.st_uid);
            continue;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
            close(fd); // a client that has gone leaves its socket file behind
            continue;
        }
        ucred cred = {};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
            skip_once(i, addr.sun_path, "is served by another user", (int)cred.uid);
            close(fd);
            continue;
        }
        return fd;
    }
    return -1;
}

// One frame from the client: 1 to keep the connection, 0 to drop it (why says why).
static int read_frame(Link *l, const char **why)
{
    static uint8_t payload[FRAME_MAX + 1]; // worker only
    uint8_t head[8];
    *why = "the client closed the socket or sent a cut-short frame";
    if (!transfer(l->fd, head, sizeof head, false))
        return 0;
    uint32_t op = 0, len = 0;
    for (int i = 0; i < 4; i++) {
        op |= (uint32_t)head[i] << (8 * i);
        len |= (uint32_t)head[4 + i] << (8 * i);
    }
    if (len > FRAME_MAX) {
        *why = "a frame from the client is longer than 64 KiB";
        return 0;
    }
    if (!transfer(l->fd, payload, len, false))
        return 0;
    payload[len] = 0;
    if (op == OP_PING) {
        *why = "the pong could not be sent";
        return send_frame(l->fd, OP_PONG, payload, len);
    }
    *why = "the client sent an unknown opcode";
    if (op != OP_FRAME)
        return 0;
    cJSON *j = cJSON_ParseWithLength((const char *)payload, len);
    *why = "the client sent a payload that is not JSON";
    if (!j)
        return 0;
    const char *evt = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "evt"));
    int keep = 1;
    if (evt && strcmp(evt, "READY") == 0) {
        l->ready = 1;
    } else if (evt && strcmp(evt, "ERROR") == 0) {
        *why = "the client answered ERROR";
        keep = 0;
    }
    cJSON_Delete(j);
    return keep;
}

// One turn of the worker; answers how long to wait before the next.
static int turn(Link *l)
{
    const DiscordTimes &t = g_discord_times;
    if (!s_enabled.load()) {
        if (l->fd >= 0) {
            send_clear(l->fd);
            drop(l, nullptr);
        }
        s_connected = 0;
        return t.idle_ms;
    }
    if (l->fd < 0) {
        l->fd = open_socket();
        if (l->fd < 0)
            return t.idle_ms;
        char id[64];
        DiscordIni().text("application_id", TROQ_DISCORD_APPLICATION_ID, id, sizeof id);
        if (!valid_id(id))
            return drop(l, "application_id is not 1 to 20 decimal digits");
        if (!send_handshake(l->fd, id))
            return drop(l, "the handshake could not be sent");
        l->ready = 0;
        l->ready_by = now_ms() + (uint64_t)t.ready_ms;
        l->next_activity = 0;
    }
    pollfd p = {l->fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 && errno != EINTR)
        return drop(l, "the socket could not be polled");
    if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        const char *why;
        if (!read_frame(l, &why))
            return drop(l, why);
    }
    uint64_t now = now_ms();
    if (l->ready) {
        s_connected = 1;
        if (now < l->next_activity)
            return t.open_ms;
        if (!send_activity(l->fd))
            return drop(l, "the activity could not be sent");
        l->next_activity = now + (uint64_t)t.activity_ms;
        return t.open_ms;
    }
    s_connected = 0;
    if (now < l->ready_by)
        return t.open_ms;
    return drop(l, "the client did not answer the handshake");
}

static void presence_thread(void *)
{
    Link l;
    while (!stop_signalled())
        wait_turn(turn(&l));
    if (l.fd >= 0) {
        send_clear(l.fd);
        close(l.fd);
    }
    s_connected = 0;
    pm_lock(&s_done_lock);
    s_done = 1;
    pc_broadcast(&s_done_cond);
    pm_unlock(&s_done_lock);
}

// ---- the main thread's side ----

// The client's folder: the user's runtime folder, else the temporary one.
static void find_socket_folder(void)
{
    const char *dir = nullptr;
    for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char *v = getenv(name);
        if (v && *v) {
            dir = v;
            break;
        }
    }
    if (!dir)
        dir = "/tmp";
    size_t n = strlen(dir);
    snprintf(s_sockdir, sizeof s_sockdir, "%s%s", dir, n && dir[n - 1] == '/' ? "" : "/");
}

static void close_events(void)
{
    if (s_stop_fd >= 0)
        close(s_stop_fd);
    if (s_wake_fd >= 0)
        close(s_wake_fd);
    s_stop_fd = s_wake_fd = -1;
}

void discord_presence_start(const char *directory, int dlc)
{
    if (s_running)
        return;
    snprintf(s_ini, sizeof s_ini, "%sTROQ.discord.ini", directory ? directory : "");
    s_enabled = DiscordIni().number("enabled", 1) != 0;
    s_phase = 0;
    s_connected = 0;
    s_dlc = dlc;
    s_started = plat_unix_time();
    find_socket_folder();
    s_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s_done = 0;
    s_skip_said = 0;
    s_drop_said = 0;
    if (s_stop_fd < 0 || s_wake_fd < 0 || plat_thread(presence_thread, nullptr, 256 << 10) != 0) {
        logf_(0, "discord: the presence worker could not start\n");
        close_events();
        s_enabled = 0;
        return;
    }
    s_running = 1;
}

void discord_presence_stop(void)
{
    if (!s_running)
        return;
    signal_fd(s_stop_fd);
    pm_lock(&s_done_lock);
    while (!s_done)
        pc_wait(&s_done_cond, &s_done_lock, -1);
    pm_unlock(&s_done_lock);
    close_events();
    s_running = 0;
    s_enabled = 0;
}

void discord_presence_update(int menu, int rendered)
{
    if (!s_running)
        return;
    int phase = menu ? 2 : rendered ? 1 : 0;
    if (s_phase.exchange(phase) != phase)
        signal_fd(s_wake_fd);
}

int discord_presence_enabled(void)
{
    return s_enabled.load();
}

int discord_presence_connected(void)
{
    return s_connected.load();
}

int discord_presence_toggle(void)
{
    if (!s_running)
        return 0;
    int on = s_enabled.fetch_xor(1) ^ 1;
    if (!launcher_ini_write(s_ini, "Discord", "enabled", on ? "1" : "0"))
        logf_(1, "discord: %s could not be written\n", s_ini);
    signal_fd(s_wake_fd);
    return on;
}
