// The settings engine: the section list, the line reader, the file store, one-run
// overrides, in-game changes, the canonical rewrite, the once-a-second poll and the
// --settings listing.
//
// What the engine keeps of the file:
// - the file store: every key=value read outside the launcher's sections or set in the
//   game, in first-seen order, with a hash index; keys are looked up in every table
//   whatever section held them.
// - foreign sections: sections whose title is none of the engine's (the launcher keeps
//   [Launcher], [Mods], ... in this file). They belong to their owner, so they are neither
//   applied nor merged: each header and the lines below it (comments, repeated keys, lines
//   without '=', any byte) are kept as one block, and a rewrite writes the blocks back byte
//   for byte, in file order, after the engine's own sections.
// Neither store has a fixed capacity, so a rewrite never drops a key the file held (values
// of 2,048 bytes or more for the engine's own keys excepted, which are never read). A NUL
// byte is a character of its line like any other.
//
// The file is read only through the user-file reader (a regular file of at most
// INI_FILE_MAX bytes) and written only through the replace helper, so a FIFO or device in
// its place is never waited on, and instances writing the same file at once never leave a
// partial file behind.
//
// All state is used from the main thread only.
#include "nx/runtime/settings.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

IniSec INI_SECS[INI_NSECS] = {
    {"Display", {{g_ini_display, nullptr, nullptr}}},
    {"Graphics", {{g_ini_graphics, nullptr, nullptr}}},
    {"Performance", {{g_ini_performance, nullptr, nullptr}}},
    {"On-screen controls", {{g_backend_ini, backend_ini, nullptr}}},
    {"Controllers", {}},
    {"Network", {{g_ini_network, nullptr, nullptr}}},
    {"Debug", {{g_ini_debug, nullptr, nullptr}}},
};

char g_ini_path[INI_PATH_MAX];
uint64_t g_ini_hash;
int g_ini_started;

namespace {

struct KeyValue {
    std::string key, value;
};

struct Override {
    char key[INI_KEY_MAX];
    const char *value;
};

std::vector<KeyValue> g_store;                      // the file store
std::unordered_map<std::string, size_t> g_store_at; // key -> index in g_store
std::vector<std::string> g_foreign; // sections the engine does not own, each block whole
std::vector<KeyValue> g_changes;    // in-game changes not yet written
Override g_ovr[INI_OVERRIDES];
int g_ovr_n;
uint64_t g_seen_hash; // the hash the previous poll found
uint64_t g_load_hash; // hash of the bytes the last ini_load read

// Each failure message is given once per run.
bool g_said_long, g_said_write, g_said_replace;

} // namespace

uint64_t ini_fnv(uint64_t h, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// Hash of a file read in 4,096-byte pieces; false (errno tells why) when it is not a regular
// file the engine would read, so a FIFO swapped in during the run cannot stop the poll.
static bool hash_file(const char *path, uint64_t *out)
{
    int fd = plat_open_read(path, INI_FILE_MAX, nullptr);
    if (fd < 0)
        return false;
    uint64_t h = INI_FNV_BASIS, total = 0;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        total += (uint64_t)n;
        if (total > INI_FILE_MAX) {
            errno = EFBIG;
            ok = false;
            break;
        }
        h = ini_fnv(h, buf, (size_t)n);
    }
    int e = errno;
    close(fd);
    errno = e;
    if (ok)
        *out = h;
    return ok;
}

// Line reader.

void kiv_ini_start(KivIni *r, char *text)
{
    if ((uint8_t)text[0] == 0xEF && (uint8_t)text[1] == 0xBB && (uint8_t)text[2] == 0xBF)
        text += 3;
    r->p = text;
    r->section[0] = 0;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int kiv_ini_next(KivIni *r, char **key, char **value)
{
    while (*r->p) {
        char *line = r->p;
        char *nl = strchr(line, '\n');
        if (nl) {
            *nl = 0;
            r->p = nl + 1;
        } else {
            r->p = line + strlen(line);
        }
        while (is_blank(*line))
            line++;
        size_t len = strlen(line);
        while (len && (line[len - 1] == '\t' || line[len - 1] == '\r' || line[len - 1] == ' '))
            line[--len] = 0;
        if (!len || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const char *end = strchr(line + 1, ']');
            size_t n = end ? (size_t)(end - line - 1) : 0;
            if (end && n < sizeof r->section) {
                memcpy(r->section, line + 1, n);
                r->section[n] = 0;
            } else {
                r->section[0] = 0;
            }
            continue;
        }
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        char *kend = eq;
        while (kend > line && is_blank(kend[-1]))
            kend--;
        *kend = 0;
        char *v = eq + 1;
        while (is_blank(*v))
            v++;
        *key = line;
        *value = v;
        return 1;
    }
    return 0;
}

// Options.

static int table_count(const IniSec *sec)
{
    int n = 0;
    while (n < INI_TABLES && sec->tables[n].opts)
        n++;
    return n;
}

const IniOpt *ini_find(const IniOpt *table, const char *key)
{
    for (const IniOpt *o = table; o->key; o++)
        if (!strcmp(o->key, key))
            return o;
    return nullptr;
}

// The option declared for a key in any section, and the table holding it.
static const IniOpt *find_option(const char *key, const IniTable **table_out)
{
    for (const IniSec &sec : INI_SECS) {
        int n = table_count(&sec);
        for (int t = 0; t < n; t++) {
            if (const IniOpt *o = ini_find(sec.tables[t].opts, key)) {
                if (table_out)
                    *table_out = &sec.tables[t];
                return o;
            }
        }
    }
    return nullptr;
}

void ini_read(const IniOpt *opt, const char *value)
{
    if (opt->type == INI_TEXT) {
        if (opt->set)
            opt->set(opt, value);
        return;
    }
    char *end;
    double d = strtod(value, &end);
    if (end == value || isnan(d))
        return;
    if (d < opt->lo)
        d = opt->lo;
    if (d > opt->hi)
        d = opt->hi;
    if (opt->type == INI_FLOAT) {
        *(float *)opt->var = (float)d;
    } else {
        // A table's range wider than the variable must not make the conversion undefined.
        if (d < -2147483648.0)
            d = -2147483648.0;
        if (d > 2147483647.0)
            d = 2147483647.0;
        *(int32_t *)opt->var = (int32_t)d;
    }
    if (opt->set)
        opt->set(opt, value);
}

void ini_format(const IniOpt *opt, char *out, size_t size)
{
    if (!size)
        return;
    if (opt->type == INI_FLOAT)
        snprintf(out, size, "%g", (double)*(const float *)opt->var);
    else if (opt->type == INI_INT)
        snprintf(out, size, "%d", *(const int32_t *)opt->var);
    else
        out[0] = 0;
}

static int opt_step(const IniOpt *opt)
{
    return opt->step < 2 ? 1 : opt->step;
}

void ini_word(const IniOpt *opt, int value, char *out, size_t size)
{
    if (!size)
        return;
    if (opt->words) {
        int step = opt_step(opt);
        long long pos = (long long)opt->lo;
        const char *w = opt->words;
        for (;;) {
            const char *bar = strchr(w, '|');
            size_t len = bar ? (size_t)(bar - w) : strlen(w);
            const char *hash = (const char *)memchr(w, '#', len);
            if (hash) {
                snprintf(out, size, "%.*s%d%.*s", (int)(hash - w), w, value + opt->shift,
                         (int)(len - (size_t)(hash - w) - 1), hash + 1);
                return;
            }
            if (pos == value) {
                snprintf(out, size, "%.*s", (int)len, w);
                return;
            }
            pos += step;
            if (!bar)
                break;
            w = bar + 1;
        }
    }
    snprintf(out, size, "%d", value);
}

int ini_step(const IniOpt *opt, int value, int direction)
{
    long long step = opt_step(opt);
    long long lo = (long long)opt->lo, hi = (long long)opt->hi;
    if (opt->words && !strchr(opt->words, '#') && hi >= lo) {
        long long n = (hi - lo) / step + 1;
        long long idx = ((long long)value - lo) / step;
        if ((long long)value < lo)
            idx = 0;
        if (idx >= n)
            idx = n - 1;
        idx = ((idx + direction) % n + n) % n;
        return (int)(lo + idx * step);
    }
    long long v = (long long)value + step * direction;
    if (v < lo)
        v = lo;
    if (v > hi)
        v = hi;
    return (int)v;
}

// Overrides, store and changes.

static const Override *find_override(const char *key)
{
    for (int i = 0; i < g_ovr_n; i++)
        if (!strcmp(g_ovr[i].key, key))
            return &g_ovr[i];
    return nullptr;
}

void ini_override(const char *key, const char *value)
{
    if (strlen(key) >= INI_KEY_MAX)
        return;
    for (int i = 0; i < g_ovr_n; i++) {
        if (!strcmp(g_ovr[i].key, key)) {
            g_ovr[i].value = value;
            return;
        }
    }
    if (g_ovr_n == INI_OVERRIDES)
        return;
    strcpy(g_ovr[g_ovr_n].key, key);
    g_ovr[g_ovr_n].value = value;
    g_ovr_n++;
}

static KeyValue *store_find(std::string_view key)
{
    auto it = g_store_at.find(std::string(key));
    return it == g_store_at.end() ? nullptr : &g_store[it->second];
}

static void store_put(std::string_view key, std::string_view value)
{
    if (value.size() > INI_VAL_MAX - 1)
        value = value.substr(0, INI_VAL_MAX - 1);
    if (KeyValue *kv = store_find(key)) {
        kv->value.assign(value);
        return;
    }
    g_store_at.emplace(std::string(key), g_store.size());
    g_store.push_back({std::string(key), std::string(value)});
}

static void store_clear(void)
{
    g_store.clear();
    g_store_at.clear();
}

void ini_store(const char *key, const char *value)
{
    store_put(key, value);
}

int ini_apply(const char *key, const char *value)
{
    const IniTable *table = nullptr;
    const IniOpt *opt = find_option(key, &table);
    if (!opt)
        return backend_ini(key, value);
    if (g_ini_started && (opt->flags & INI_START))
        return 1;
    if (table->apply)
        return table->apply(key, value);
    ini_read(opt, value);
    return 1;
}

int ini_set(const char *key, const char *value)
{
    if (find_override(key))
        return 0;
    ini_store(key, value);
    for (KeyValue &kv : g_changes) {
        if (kv.key == key) {
            kv.value = value;
            return 1;
        }
    }
    g_changes.push_back({key, value});
    return 1;
}

int kiv_setting_known(const char *key)
{
    return find_option(key, nullptr) || unattended_known(key);
}

// Loading.

// The engine's own section titles, and the ones it writes itself.
static bool engine_section(const char *title)
{
    if (!title[0] || !strcasecmp(title, "Other") || !strcasecmp(title, "Deprecated"))
        return true;
    for (const IniSec &sec : INI_SECS)
        if (!strcasecmp(sec.title, title))
            return true;
    return false;
}

static bool blank(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

// Ends the foreign block being read: blank lines at its end are the separator a rewrite
// writes itself, so they are not part of the block (a rewrite gives the same bytes again).
static void foreign_close(std::string *block)
{
    if (!block)
        return;
    std::string_view b = *block;
    size_t keep = 0, pos = 0;
    while (pos < b.size()) {
        size_t nl = b.find('\n', pos);
        size_t next = nl == std::string_view::npos ? b.size() : nl + 1;
        if (!blank(b.substr(pos, next - pos)))
            keep = next;
        pos = next;
    }
    block->resize(keep);
    if (block->empty() || block->back() != '\n')
        block->push_back('\n');
}

static std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int ini_load(const char *path)
{
    size_t size = 0;
    char *text = kiv_read_user_file(path, INI_FILE_MAX, &size);
    if (!text)
        return -1; // errno tells why: ENOENT means there is no file yet
    g_load_hash = ini_fnv(INI_FNV_BASIS, text, size);
    std::string_view rest(text, size);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    std::string *foreign = nullptr; // the foreign block being read, if any
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(raw.size());
        std::string_view line = trim(raw.substr(0, raw.size() - (raw.back() == '\n')));
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            std::string title(close == std::string_view::npos ? "" : line.substr(1, close - 1));
            foreign_close(foreign);
            foreign = nullptr;
            if (!engine_section(title.c_str())) {
                foreign = &g_foreign.emplace_back(raw);
            }
            continue;
        }
        if (foreign) {
            foreign->append(raw);
            continue;
        }
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key(trim(line.substr(0, eq)));
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && is_blank(value.front()))
            value.remove_prefix(1);
        if (value.size() >= INI_VAL_MAX) {
            if (!g_said_long) {
                g_said_long = true;
                logf_(0,
                      "settings: %s's %s is longer than %d bytes: it is not read, and the "
                      "rewritten file drops it\n",
                      path, key.c_str(), INI_VAL_MAX - 1);
            }
            continue;
        }
        store_put(key, value);
        std::string v(value);
        if (!ini_deprecated(key.c_str()) && !find_override(key.c_str()))
            ini_apply(key.c_str(), v.c_str());
    }
    foreign_close(foreign);
    free(text);
    return 0;
}

void ini_defaults(void)
{
    for (const IniSec &sec : INI_SECS) {
        int n = table_count(&sec);
        for (int t = 0; t < n; t++)
            for (const IniOpt *o = sec.tables[t].opts; o->key; o++)
                if (o->def && !store_find(o->key) && !find_override(o->key))
                    ini_apply(o->key, o->def);
    }
}

void ini_open(const char *path)
{
    snprintf(g_ini_path, sizeof g_ini_path, "%s", path);
    bool readable = true;
    if (ini_load(path) == 0) {
        g_ini_hash = g_load_hash;
    } else if (errno != ENOENT) {
        readable = false;
    }
    g_seen_hash = g_ini_hash;
    ini_defaults();
    for (int i = 0; i < g_ovr_n; i++)
        if (!ini_apply(g_ovr[i].key, g_ovr[i].value) && strcmp(g_ovr[i].key, "game"))
            logf_(0, "settings: --%s is not a setting, so it does nothing\n", g_ovr[i].key);
    if (!readable) {
        logf_(0, "settings: %s could not be read, so the defaults apply and it is left as it is\n",
              path);
    } else {
        std::vector<const char *> old;
        for (const KeyValue &kv : g_store)
            if (ini_deprecated(kv.key.c_str()))
                old.push_back(kv.key.c_str());
        char note[1024];
        if (ini_deprecated_note(note, sizeof note, path, old.data(), (int)old.size()))
            logf_(0, "%s\n", note);
        ini_write();
    }
    g_ini_started = 1;
}

// Writing.

static const char RULE[] =
    "; =====================================================================\n";

static const char *game_title(void)
{
    if (g_mod && g_mod->title && g_mod->title[0])
        return g_mod->title;
    if (g_arm_mod && g_arm_mod->title && g_arm_mod->title[0])
        return g_arm_mod->title;
    return g_exename;
}

static void write_header(FILE *f)
{
    fputs(RULE, f);
    fprintf(f, "; TROQRecomp settings for %s\n", game_title());
    fputs(";  Edit a value and save: most settings apply while the game runs.\n", f);
    static const char lead[] = ";  These apply when the game starts again: ";
    fputs(lead, f);
    size_t col = sizeof lead - 1;
    bool first = true;
    for (const IniSec &sec : INI_SECS) {
        int n = table_count(&sec);
        for (int t = 0; t < n; t++) {
            for (const IniOpt *o = sec.tables[t].opts; o->key; o++) {
                if (!(o->flags & INI_START))
                    continue;
                size_t len = strlen(o->key);
                if (first) {
                    fputs(o->key, f);
                    col += len;
                    first = false;
                } else if (col + len < 69) {
                    fprintf(f, ", %s", o->key);
                    col += 2 + len;
                } else {
                    fprintf(f, ",\n;  %s", o->key);
                    col = 3 + len;
                }
            }
        }
    }
    fputs(".\n", f);
    fputs(";  Keys in game: F1 help, F2 the game's menu, F3 screenshot,\n", f);
    fputs(";  F4 FPS limit, F5 thread dump, F11 or Alt+Enter fullscreen.\n", f);
    fputs(RULE, f);
}

// key=value and a line break; either may hold any byte.
static void put_pair(FILE *f, const std::string &key, const std::string &value)
{
    fwrite(key.data(), 1, key.size(), f);
    fputc('=', f);
    fwrite(value.data(), 1, value.size(), f);
    fputc('\n', f);
}

static void write_body(FILE *f)
{
    for (const IniSec &sec : INI_SECS) {
        fprintf(f, "\n[%s]\n", sec.title);
        int n = table_count(&sec);
        for (int t = 0; t < n; t++) {
            for (const IniOpt *o = sec.tables[t].opts; o->key; o++) {
                const KeyValue *kv = store_find(o->key);
                if (!kv && !o->def)
                    continue;
                if (o->help)
                    fprintf(f, "; %s\n", o->help);
                put_pair(f, o->key, kv ? kv->value : std::string(o->def));
            }
        }
    }
    bool head = false;
    for (const KeyValue &kv : g_store) {
        if (find_option(kv.key.c_str(), nullptr) || ini_deprecated(kv.key.c_str()))
            continue;
        if (!head) {
            fputs("\n[Other]\n", f);
            head = true;
        }
        put_pair(f, kv.key, kv.value);
    }
    head = false;
    for (const KeyValue &kv : g_store) {
        if (!ini_deprecated(kv.key.c_str()))
            continue;
        if (!head) {
            ini_deprecated_head(f);
            head = true;
        }
        fprintf(f, "; %s: %s\n", kv.key.c_str(), ini_deprecated(kv.key.c_str()));
        put_pair(f, kv.key, kv.value);
    }
    for (const std::string &block : g_foreign) {
        fputc('\n', f);
        fwrite(block.data(), 1, block.size(), f);
    }
}

// Says once for each kind of fault that changes made in the game are not saved; answers -1.
static int not_saved(bool *said, const char *path, const char *what)
{
    if (!*said) {
        *said = true;
        logf_(0, "settings: %s could not be %s, so changes made in the game are not saved\n", path,
              what);
    }
    return -1;
}

int ini_write(void)
{
    // The text is built in memory first: its hash is what this instance wrote, whatever
    // another instance writing the same file does meanwhile.
    char *text = nullptr;
    size_t size = 0;
    FILE *m = open_memstream(&text, &size);
    if (!m)
        return not_saved(&g_said_write, (std::string(g_ini_path) + ".tmp").c_str(), "written");
    write_header(m);
    write_body(m);
    fclose(m);
    KivNewFile nf;
    if (kiv_new_file(&nf, g_ini_path) != 0) {
        free(text);
        return not_saved(&g_said_write, (std::string(g_ini_path) + ".tmp").c_str(), "written");
    }
    std::string tmp = nf.tmp;
    // A full disk must not replace the settings with a cut-off copy.
    bool ok = fwrite(text, 1, size, nf.f) == size && fflush(nf.f) == 0;
    uint64_t h = ini_fnv(INI_FNV_BASIS, text, size);
    free(text);
    if (!ok) {
        kiv_new_file_discard(&nf);
        return not_saved(&g_said_write, tmp.c_str(), "written");
    }
    if (kiv_new_file_commit(&nf) != 0)
        return not_saved(&g_said_replace, g_ini_path, "replaced");
    g_ini_hash = h;
    g_seen_hash = h;
    return 0;
}

// Polling.

void ini_poll(int final)
{
    if (!g_ini_path[0])
        return;
    bool changes = !g_changes.empty();
    bool write = false;
    uint64_t h = 0;
    if (!hash_file(g_ini_path, &h)) {
        if (errno == ENOENT && changes)
            write = true;
        else
            return;
    } else if (h == g_ini_hash) {
        if (!changes)
            return;
        write = true;
    } else if (h != g_seen_hash && !(final && changes)) {
        // An editor may still be saving: apply an edit only once two polls agree on it.
        g_seen_hash = h;
        return;
    }
    if (!write) {
        g_seen_hash = h;
        std::vector<KeyValue> old_store;
        std::unordered_map<std::string, size_t> old_at;
        std::vector<std::string> old_foreign;
        old_store.swap(g_store);
        old_at.swap(g_store_at);
        old_foreign.swap(g_foreign);
        if (ini_load(g_ini_path) != 0) {
            bool gone = errno == ENOENT;
            g_store.swap(old_store);
            g_store_at.swap(old_at);
            g_foreign.swap(old_foreign);
            if (!(final && gone))
                return;
        } else {
            ini_defaults();
            // Changes made in the game survive an outside edit.
            for (const KeyValue &kv : g_changes) {
                ini_store(kv.key.c_str(), kv.value.c_str());
                ini_apply(kv.key.c_str(), kv.value.c_str());
            }
            g_ini_hash = g_load_hash;
            logf_(1, "settings: %s reloaded\n", g_ini_path);
        }
    }
    if (ini_write() == 0)
        g_changes.clear();
}

void ini_reset(void)
{
    g_ini_path[0] = 0;
    g_ini_hash = g_seen_hash = g_load_hash = 0;
    g_ini_started = 0;
    store_clear();
    g_foreign.clear();
    g_changes.clear();
    g_ovr_n = 0;
    g_said_long = g_said_write = g_said_replace = false;
}

// Listing.

static const char *type_name(int type)
{
    return type == INI_FLOAT ? "float" : type == INI_TEXT ? "text" : "int";
}

void ini_list(void)
{
    for (const IniSec &sec : INI_SECS) {
        int n = table_count(&sec);
        for (int t = 0; t < n; t++) {
            const IniTable &tab = sec.tables[t];
            for (const IniOpt *o = tab.opts; o->key; o++) {
                if (o->flags & INI_HIDDEN)
                    continue;
                printf("%s%s%s\t%s\t%s\t%s\t%g\t%g\t", sec.title, tab.page ? "/" : "",
                       tab.page ? tab.page : "", o->key, o->def ? o->def : "", type_name(o->type),
                       o->lo, o->hi);
                for (const char *h = o->help; h && *h; h++) {
                    if (*h == '\n') {
                        putchar(' ');
                        if (h[1] == ';')
                            h++;
                        while (h[1] == ' ')
                            h++;
                    } else {
                        putchar(*h);
                    }
                }
                printf("\t%s\t", o->name ? o->name : "");
                if (o->type == INI_INT && (o->words || (o->lo >= 0 && o->hi - o->lo <= 16))) {
                    int step = opt_step(o);
                    char word[128];
                    for (long long v = (long long)o->lo; v <= (long long)o->hi; v += step) {
                        ini_word(o, (int)v, word, sizeof word);
                        printf("%s%d=%s", v == (long long)o->lo ? "" : "|", (int)v, word);
                    }
                }
                putchar('\n');
            }
        }
    }
    fflush(stdout);
}

// Keys an older version used.

static const struct {
    const char *key, *note;
} DEPRECATED[] = {
    {"audio_device", "playback follows the system's default"},
    {"renderer", "Vulkan is the only renderer"},
    {"dynamic_resolution", "went with the OpenGL renderer"},
    {"dynamic_resolution_min", "went with the OpenGL renderer"},
    {"game_dynamic_resolution", "went with the OpenGL renderer"},
    {"low_priority_shader_compiler", "went with the OpenGL renderer"},
    {"forced_vsync", "now vsync"},
    {"smooth_recording", "the F7 recorder went with the OpenGL renderer"},
    {"recording_fps", "the F7 recorder went with the OpenGL renderer"},
    {"lsfg", "LSFG went with the OpenGL renderer"},
    {"lsfg_dll", "LSFG went with the OpenGL renderer"},
    {"lsfg_target", "LSFG went with the OpenGL renderer"},
    {"lsfg_multiplier", "LSFG went with the OpenGL renderer"},
    {"lsfg_flow", "LSFG went with the OpenGL renderer"},
    {"lsfg_resolution", "LSFG went with the OpenGL renderer"},
    {"lossless_scaling", "LSFG went with the OpenGL renderer"},
    {"lossless_path", "LSFG went with the OpenGL renderer"},
    {"touch_controls", "now controls"},
    {"touch_controls_opacity", "now controls_opacity"},
    {"modo_tv", "now docked"},
    {"idioma", "now language"},
    {"resolucion", "now resolution"},
    {"sombras", "now shadows"},
    {"perfil", "now profile"},
    {"gamepad_buttons", "now gamepad_swap_ab; gamepad_map always applies"},
};

const char *ini_deprecated(const char *key)
{
    for (const auto &d : DEPRECATED)
        if (!strcmp(d.key, key))
            return d.note;
    return nullptr;
}

void ini_deprecated_head(FILE *f)
{
    fputs("\n[Deprecated]\n; keys an older version used, which do nothing now "
          "(docs/DEPRECATIONS.md): "
          "delete them, or use Settings > App >\n;   Clean old settings in the launcher\n",
          f);
}

void ini_deprecated_key(FILE *f, const char *key, const char *value)
{
    fprintf(f, "; %s: %s\n%s=%s\n", key, ini_deprecated(key), key, value);
}

// Appends to a fixed buffer, stopping quietly when it fills.
struct Appender {
    char *out;
    size_t size, len;
};

static void append(Appender *a, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void append(Appender *a, const char *fmt, ...)
{
    if (a->len + 1 >= a->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(a->out + a->len, a->size - a->len, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    a->len += (size_t)n;
    if (a->len >= a->size)
        a->len = a->size - 1;
}

int ini_deprecated_note(char *out, size_t size, const char *path, const char *const *keys,
                        int count)
{
    if (!count || !size)
        return 0;
    Appender a = {out, size, 0};
    out[0] = 0;
    append(&a, "settings: %s keeps %d key%s this version does not use (", path, count,
           count > 1 ? "s" : "");
    for (int i = 0; i < count; i++)
        append(&a, "%s%s", i ? ", " : "", keys[i]);
    append(&a,
           "), under [Deprecated]: delete %s, or use Settings > App > Clean old settings in "
           "the launcher",
           count > 1 ? "them" : "it");
    return 1;
}
