// The mod list (see launcher_mods.h): the first scan of `mods`, the order from "TROQ.ini",
// the rows of the list control, the tab's buttons (folder and ZIP imports, the catalogue, the
// Spanish translation), the rescan, the [Mods] keys and "active.txt".
//
// A new mod folder is always filled under a hidden name first and renamed when it is
// complete (launcher_zip.h), so the rescan never lists a mod that is half copied.
#include "nx/runtime/launcher_mods.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <wctype.h>
#include <locale.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_catalog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/launcher_zip.h"
#include "nx/runtime/platform/dialogs.h"
#include "nx/runtime/platform/platform.h"

#include <algorithm>
#include <vector>

namespace {

// The code points of UTF-8 text as UTF-16 code units (bytes that are not UTF-8 count as
// themselves, so every name has a key).
template <class Fn>
void utf16_units(const char *text, Fn fn)
{
    // The wide text holds one code point per element, so those from 0x10000 up are split into two
    // units below. U+1F600 is passed on as D83D and then DE00.
    wchar_t *w = wide(text);
    if (!w) {
        for (const unsigned char *p = (const unsigned char *)text; *p; p++)
            fn((uint32_t)*p);
        return;
    }
    for (const wchar_t *p = w; *p; p++) {
        uint32_t c = (uint32_t)*p;
        if (c >= 0x10000) {
            fn(0xD800 + ((c - 0x10000) >> 10));
            fn(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            fn(c);
        }
    }
    free(w);
}

// Lower case by Unicode's rules, whatever the process locale is (it stays "C").
uint32_t lower_unit(uint32_t u)
{
    // Created on the first call and kept for the life of the process, since this runs once for
    // each unit of a folded hash.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    // Half of a surrogate pair is not a character and has no lower case.
    if (u >= 0xD800 && u <= 0xDFFF)
        return u;
    if (!utf8)
        return u < 0x80 ? (uint32_t)towlower((wint_t)u) : u;
    uint32_t l = (uint32_t)towlower_l((wint_t)u, utf8);
    // A lower case outside the 16-bit range would no longer be one unit, so the unit is kept as it
    // was.
    return l < 0x10000 ? l : u;
}

// Sixteen lower-case hex digits with leading zeros, 17 bytes with the terminator. The fixed form
// lets the saved order be compared as plain text, and it holds no comma, which separates the keys
// there.
std::string key_text(uint64_t h)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
    return buf;
}

// The list control owns the ticks while the dialog is open, and items gets them only here. Call it
// before items are moved, added or redrawn, because rows writes the ticks from items and would
// undo what the user changed.
void sync_checks(DlgWindow *w, LauncherMods *m)
{
    // With different counts, row i need not be item i, so nothing is copied and items keeps the
    // state it has.
    if (dlg_list_count(w, 1012) != m->count)
        return;
    for (int i = 0; i < m->count; i++)
        m->items[i].enabled = dlg_list_checked(w, 1012, i);
}

// Rebuilds the whole list from items, so that row i is item i again. A select value outside the
// items, such as -1, leaves no row selected.
void rows(DlgWindow *w, LauncherMods *m, int select)
{
    dlg_list_clear(w, 1012);
    for (int i = 0; i < m->count; i++)
        dlg_list_add(w, 1012, m->items[i].name.c_str(),
                     launcher_text(m->items[i].translation ? "Traducción" : "Mod"),
                     m->items[i].enabled);
    dlg_list_select(w, 1012, select < m->count ? select : -1);
}

// The link test comes first because a directory test alone could follow a link out of the mods
// folder.
bool is_folder(const std::string &p)
{
    return !kiv_is_link(p.c_str()) && kiv_is_dir(p.c_str());
}

// The translation project's page (for "Descargar de VALMOR") and the address written as the
// source of a Spanish translation mod: the mod site's search for the project, which lists
// its releases.
const char *const SPANISH_PAGE = "https://gamebanana.com/search?_sSearchString=VALMOR";

// These Spanish texts are also the keys of the language files. Changing one letter makes the
// lookup miss, and the Spanish text shows in the other languages until their files have the new
// key.
const char *const HINT_ADDED =
    "Añadido. Activa las casillas y usa Aplicar o Jugar. Arriba tiene prioridad.";
const char *const HINT_CANCELLED = "Importación cancelada. El mod no se ha activado.";
const char *const NOT_COMPATIBLE =
    "Selecciona una única carpeta romfs con archivos, o la carpeta que la contiene. Extrae antes "
    "los ZIP/RAR. No se admiten enlaces ni paquetes con varias carpetas romfs.";

const size_t PATH_LIMIT = 32468; // longest folder path the walks go into
// Both limits are inclusive: a payload of exactly 100,000 files passes and one more is refused.
// They count over the whole tree, not per folder.
const uint64_t PAYLOAD_FILES_MAX = 100000;
const uint64_t PAYLOAD_BYTES_MAX = 0x400000000ull; // 16 GiB

// Milliseconds since the system started, as the new folder names use them.
unsigned long long tick_ms()
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, but it starts again at a
    // reboot. The value is therefore no date and cannot order mods from different sessions.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000;
}

// Joins the clock, the process and the number of mods. At 1000 ms, in process 255 with 3 mods, the
// result is "00000000000003e8-000000ff-03". It becomes the folder name, and its digits and dashes
// pass launcher_mod_valid_id.
std::string new_id(const LauncherMods *m)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%016llx-%08lx-%02x", tick_ms(), (unsigned long)getpid(),
             (unsigned)m->count);
    return buf;
}

// What kind of thing a path is, links not followed.
enum Kind { MISSING, FOLDER, FILE_, OTHER };
Kind kind_of(const std::string &p)
{
    struct stat st;
    // Any failure of lstat, a refused access included, reads as MISSING. Callers compare with the
    // kind they need, so such a path is turned down like an absent one.
    if (lstat(p.c_str(), &st) != 0)
        return MISSING;
    return S_ISDIR(st.st_mode) ? FOLDER : S_ISREG(st.st_mode) ? FILE_ : OTHER;
}

// The names in a folder (not "." and ".."), sorted; false when it cannot be listed whole.
bool names_in(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    // readdir answers null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before the loop, or an older error would make a complete listing look
    // broken.
    errno = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out->push_back(e->d_name);
    bool whole = errno == 0;
    closedir(d);
    // Directory order depends on the file system; sorting makes walks and imports run in the same
    // order each time.
    std::sort(out->begin(), out->end());
    return whole;
}

// Points into path instead of making a copy, so the result lives only as long as path does.
// Trailing slashes are skipped in the search but remain in the result: "a/b/" gives "b/".
const char *last_component(const char *path)
{
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        n--;
    const char *p = path + n;
    while (p > path && p[-1] != '/')
        p--;
    return p;
}

// Answers how many romfs folders the walk met, and callers accept only 1. The walk goes down at
// most six levels below the start, and budget, shared by all branches, limits the folders visited.
// *result is the last one found, so it means something only when the answer is 1.
int find_romfs(const std::string &folder, std::string *result, int depth, int *budget)
{
    if (depth >= 7 || (*budget)-- <= 0 || kind_of(folder) != FOLDER)
        return 0;
    std::string base = last_component(folder.c_str());
    // The component may still end in slashes, and "romfs/" would not match the name.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // A match ends this branch, so a romfs folder inside another one is not counted as a second.
    if (launcher_fold(base) == "romfs") {
        *result = folder;
        return 1;
    }
    if (folder.size() >= PATH_LIMIT)
        return 0;
    std::vector<std::string> names;
    names_in(folder, &names);
    int sum = 0;
    for (const std::string &n : names) {
        if (n[0] == '.')
            continue;
        std::string sub = folder + "/" + n;
        if (kind_of(sub) != FOLDER)
            continue;
        sum += find_romfs(sub, result, depth + 1, budget);
        // Two are already too many, so the rest of the tree need not be read.
        if (sum > 1)
            break;
    }
    return sum;
}

// Checks the whole tree before anything is copied and adds its size to *files and *bytes. The
// caller sets both to 0 first; the recursion keeps adding to the same two counters. After a
// refusal they hold only a partial sum.
bool validate_payload(const std::string &folder, int depth, uint64_t *files, uint64_t *bytes)
{
    if (depth > 64 || kind_of(folder) != FOLDER || folder.size() >= PATH_LIMIT)
        return false;
    std::vector<std::string> names;
    if (!names_in(folder, &names))
        return false;
    for (const std::string &n : names) {
        std::string p = folder + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            return false;
        if (S_ISDIR(st.st_mode)) {
            if (!validate_payload(p, depth + 1, files, bytes))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            *files += 1;
            *bytes += (uint64_t)st.st_size;
            if (*files > PAYLOAD_FILES_MAX || *bytes > PAYLOAD_BYTES_MAX)
                return false;
        } else {
            return false; // links, devices, sockets
        }
    }
    return true;
}

// Shared by the whole recursion of copy_tree, so done grows across folders towards the total that
// validate_payload counted.
struct Copy {
    DlgProgress *progress;
    uint64_t done, total;
};

// Copies a checked payload file by file, the progress window up to date.
bool copy_tree(const std::string &from, const std::string &to, Copy *c)
{
    // The target folder must not exist yet: mkdir fails on an existing one, so two trees are never
    // mixed. What was copied before a failure stays, and the caller discards it with the incoming
    // folder.
    if (mkdir(to.c_str(), 0755) != 0)
        return false;
    std::vector<std::string> names;
    if (!names_in(from, &names))
        return false;
    for (const std::string &n : names) {
        std::string a = from + "/" + n, b = to + "/" + n;
        // The kind is looked up again because the source may have changed since it was validated.
        Kind k = kind_of(a);
        if (k == FOLDER) {
            if (!copy_tree(a, b, c))
                return false;
            continue;
        }
        if (k != FILE_)
            return false;
        // O_NOFOLLOW refuses a link put in the file's place after the test above, and O_NONBLOCK
        // keeps the open from waiting on a pipe. O_EXCL on the target insists on a new file.
        int in = open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        int out = open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        bool ok = in >= 0 && out >= 0;
        // One buffer can serve every level of the recursion because no call to copy_tree happens
        // between a read and its write. It does tie the function to a single thread.
        static char buf[1 << 16];
        while (ok) {
            ssize_t got = read(in, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // Zero bytes is the normal end of the file; a negative count is a read error.
                ok = got == 0;
                break;
            }
            ok = plat_write_all(out, buf, (size_t)got) == 0;
            c->done += (uint64_t)got;
            if (ok && !dlg_progress_step(c->progress, c->done, c->total, n.c_str()))
                ok = false;
        }
        if (in >= 0)
            close(in);
        // A write error may be reported only at close, so a failed close counts as a failed copy.
        if (out >= 0 && close(out) != 0)
            ok = false;
        if (!ok)
            return false;
    }
    // An empty file never reaches the step in the read loop, so this last one also notices a
    // cancel in a folder of empty files.
    return dlg_progress_step(c->progress, c->done, c->total, nullptr) != 0;
}

// Adds the new mod at the bottom, selected, with the hint that says what to do next.
void append(DlgWindow *w, LauncherMods *m, Mod mod)
{
    // Has to run before the count grows: afterwards the list would have one row fewer than items,
    // the ticks would not be read, and the redraw would lose them. Callers have already checked
    // that there is room for one more mod.
    sync_checks(w, m);
    m->items[m->count++] = std::move(mod);
    rows(w, m, m->count - 1);
    launcher_set_control_text(w, 1017, HINT_ADDED);
}

// kind is 0 for a mod, 1 for a translation and 2 for the Spanish translation, which has a fixed
// name and extra keys in "mod.ini". The selection is checked, copied under a temporary folder,
// described, renamed into place, and only then added to the list.
void import_folder(DlgWindow *w, LauncherMods *m, int kind)
{
    if (m->count >= MODS_MAX) {
        launcher_message(w, "Se pueden registrar hasta 128 mods.", "Mods", DLG_MB_INFO);
        return;
    }
    char *picked =
        dlg_pick_folder(w, launcher_text(kind == 0 ? "Añadir mod · selecciona su carpeta romfs"
                                                   : "Añadir traducción · selecciona su "
                                                     "carpeta romfs"));
    if (!picked)
        return;
    std::string selected = picked;
    free(picked);
    if (selected.size() > 32767 - 400)
        return;
    std::string payload;
    int budget = 2048;
    uint64_t files = 0, bytes = 0;
    // The order matters: payload is set only when exactly one romfs was found, and files is
    // counted only by the validation. A romfs folder without a single file is refused too.
    if (find_romfs(selected, &payload, 0, &budget) != 1 ||
        !validate_payload(payload, 0, &files, &bytes) || files == 0) {
        launcher_message(w, NOT_COMPATIBLE, "Contenido no compatible", DLG_MB_INFO);
        return;
    }
    sync_checks(w, m);
    Mod mod{};
    mod.id = new_id(m);
    mod.name = kind == 2 ? "Español · VALMOR 7.0"
                         : launcher_clean_text(last_component(selected.c_str()), 255);
    mod.translation = kind != 0;
    mod.spanish = kind == 2;
    mod.enabled = 1;
    // The key is the hash of the folder name, the same one launcher_mods_load computes, so a tick
    // saved now is found again at the next start.
    mod.key = key_text(launcher_fnv_utf16(mod.id.c_str(), 0));
    std::string dest = m->root + "/" + mod.id;
    auto failed = [&] {
        launcher_message(w, "No se ha podido copiar el mod a la carpeta mods. No se ha activado.",
                         "Mods", DLG_MB_ERROR);
    };
    kiv_mkdirs(m->root.c_str());
    LauncherIncoming in;
    if (!launcher_incoming_open(&in, dest.c_str())) {
        failed();
        return;
    }
    Copy c{dlg_progress_open(w, launcher_text("Mods"), launcher_text("Cancelar")), 0, bytes};
    // The copy is named "romfs" whatever the case of the source folder's name, because the scans
    // look for exactly that name.
    bool copied = copy_tree(payload, in.path + "/romfs", &c);
    dlg_progress_close(c.progress);
    if (!copied) {
        launcher_incoming_discard(&in);
        launcher_set_control_text(w, 1017, HINT_CANCELLED);
        return;
    }
    // "mod.ini" is written before the rename, so the folder already carries its name and type when
    // it appears under its final name.
    std::string meta = in.path + "/mod.ini";
    bool ok = launcher_ini_write(meta.c_str(), "Mod", "name", mod.name.c_str()) &&
              launcher_ini_write(meta.c_str(), "Mod", "translation", mod.translation ? "1" : "0");
    if (ok && kind == 2)
        ok = launcher_ini_write(meta.c_str(), "Mod", "valmor_spanish", "1") &&
             launcher_ini_write(meta.c_str(), "Mod", "source", SPANISH_PAGE);
    if (!ok) {
        launcher_incoming_discard(&in);
        failed();
        return;
    }
    if (!launcher_incoming_commit(&in, dest.c_str())) {
        failed();
        return;
    }
    append(w, m, std::move(mod));
}

// What the two extraction hooks share. mod and source are borrowed from launcher_mods_import_zip
// and must stay in place until the extraction ends; source is null when there is none to record.
struct ZipImport {
    DlgWindow *w;
    DlgProgress *progress;
    const Mod *mod;
    const char *source;
};

int zip_progress(void *ctx, uint64_t done, uint64_t total)
{
    ZipImport *z = (ZipImport *)ctx;
    // The window opens only for archives of more than 8 MiB, and only once; smaller ones leave
    // progress null for the whole extraction.
    if (!z->progress && total > (8u << 20))
        z->progress = dlg_progress_open(z->w, launcher_text("Mods"), launcher_text("Cancelar"));
    return dlg_progress_step(z->progress, done, total, z->mod->name.c_str());
}

// Describes the mod in the folder it is given and stops at the first key that cannot be written.
// If the folder already holds a "mod.ini", only these keys change in it.
int zip_finish(void *ctx, const char *folder)
{
    ZipImport *z = (ZipImport *)ctx;
    std::string meta = std::string(folder) + "/mod.ini";
    return launcher_ini_write(meta.c_str(), "Mod", "name", z->mod->name.c_str()) &&
           launcher_ini_write(meta.c_str(), "Mod", "translation",
                              z->mod->translation ? "1" : "0") &&
           (!z->source || launcher_ini_write(meta.c_str(), "Mod", "source", z->source));
}

void add_zip(DlgWindow *w, LauncherMods *m, int translation)
{
    char *path = dlg_pick_file(w, launcher_text("Añadir ZIP..."), "ZIP", "*.zip");
    if (!path)
        return;
    // The name passed on points into path, so path may be freed only after the import.
    launcher_mods_import_zip(w, m, path, last_component(path), translation, nullptr);
    free(path);
}

// The first max characters of a UTF-8 text.
std::string cut_chars(const char *text, size_t max)
{
    const char *p = text;
    // Each turn takes one byte and then the continuation bytes behind it, so "ñ" counts as one
    // character although it has two bytes. The terminator is not a continuation byte, which ends
    // the inner loop at the end of the text.
    for (size_t n = 0; *p && n < max; n++)
        do
            p++;
        while (((unsigned char)*p & 0xC0) == 0x80);
    return std::string(text, (size_t)(p - text));
}

// The key under which "imports.ini" notes an archive of `mods` already imported: its name,
// size and last write (in the 100-ns units since 1601 that the file was first keyed by).
std::string import_marker(const char *name, const struct stat &st)
{
    std::string shortened = cut_chars(name, 127);
    uint64_t size = (uint64_t)st.st_size;
    // The added seconds move the start from 1970 to 1601. A time of 1 s and 500 ns after 1970
    // gives 11644473601 * 10000000 + 5 = 116444736010000005.
    uint64_t when = ((uint64_t)st.st_mtim.tv_sec + 11644473600ull) * 10000000ull +
                    (uint64_t)st.st_mtim.tv_nsec / 100;
    char buf[128];
    // Name, size and time all take part, so an archive that was renamed, replaced or written again
    // gets a new marker and is imported again. Size and time are split into 32-bit halves, high
    // half first.
    snprintf(buf, sizeof buf, "%016llx-%08lx%08lx-%08lx%08lx",
             (unsigned long long)launcher_fnv_utf16(shortened.c_str(), 0),
             (unsigned long)(size >> 32), (unsigned long)(size & 0xFFFFFFFF),
             (unsigned long)(when >> 32), (unsigned long)(when & 0xFFFFFFFF));
    return buf;
}

// Nobody is writing the archive any more: it is at least 2 s old, not from the future, and
// no one holds a lock on it.
bool settled(const std::string &path, const struct stat &st)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t age_ns = ((int64_t)now.tv_sec - (int64_t)st.st_mtim.tv_sec) * 1000000000ll +
                     ((int64_t)now.tv_nsec - (int64_t)st.st_mtim.tv_nsec);
    // A time in the future gives a negative age, so this one test covers both cases.
    if (age_ns < 2000000000ll)
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The lock is only tried, never waited for, and closing the descriptor gives it back. It
    // notices only writers that take such a lock themselves; the age test covers the others.
    bool free_ = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free_;
}

} // namespace

std::string launcher_clean_text(const char *text, size_t max_chars)
{
    std::string out;
    size_t chars = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p && chars < max_chars;) {
        if (*p < 32 || *p == 0x7F) {
            p++;
            continue;
        }
        // The lead byte gives the length; 0 stands for a continuation byte without a lead.
        size_t n = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 0;
        bool whole = n > 0;
        // The terminator is not a continuation byte, so a sequence cut off by the end of the text
        // fails here before anything behind it is read.
        for (size_t k = 1; k < n && whole; k++)
            whole = (p[k] & 0xC0) == 0x80;
        if (!whole) {
            p++; // not UTF-8: dropped, so the text stays valid
            continue;
        }
        out.append((const char *)p, n);
        p += n;
        chars++;
    }
    return out;
}

// Hashes 16-bit units, not bytes, with 64-bit wraparound; with fold set, each unit is lowered
// first. The results are stored as the [Mods] keys and inside the import markers, so a change to
// the constants or to the order of the two steps would orphan the saved ticks and order and import
// old archives again.
uint64_t launcher_fnv_utf16(const char *text, int fold)
{
    uint64_t h = 0x14650FB0739D0383ull;
    utf16_units(text, [&](uint32_t u) {
        h ^= fold ? lower_unit(u) : u;
        h *= 0x100000001B3ull;
    });
    return h;
}

int launcher_mod_valid_id(const char *id)
{
    size_t n = strlen(id);
    // The identifier is a folder name, a line of "active.txt" and part of paths, so separators and
    // line breaks are refused. Refusing a leading dot also keeps hidden folders out of the list.
    return n >= 1 && n <= 127 && id[0] != '.' && !strpbrk(id, "/\\:*?\"<>|\r\n\t");
}

LauncherMods *launcher_mods_load(DlgWindow *w, const char *folder, const char *ini_path)
{
    auto *m = new LauncherMods{};
    // folder must end in '/', since nothing is put between it and "mods".
    m->root = std::string(folder) + "mods";
    kiv_mkdirs(m->root.c_str());
    launcher_zip_sweep(m->root.c_str()); // what an import cut short by a crash left
    m->ini = ini_path;
    dlg_list_columns(w, 1012, launcher_text("Nombre"), launcher_text("Tipo"));
    // If the settings cannot be read this is null, and the lookups below answer their defaults:
    // mods without a tick, in the order of the scan.
    LauncherIni *ini = launcher_ini_open(ini_path);
    char **names;
    size_t n;
    if (kiv_list_dir(m->root.c_str(), &names, &n) == 0) {
        for (size_t i = 0; i < n && m->count < MODS_MAX; i++) {
            std::string dir = m->root + "/" + names[i];
            if (!launcher_mod_valid_id(names[i]) || !is_folder(dir))
                continue;
            std::string meta = dir + "/mod.ini";
            if (!kiv_path_exists(meta.c_str())) {
                // A folder without "mod.ini" counts as a mod only if it holds a romfs folder. It
                // then gets a "mod.ini" with the folder name as its name; should that write fail,
                // the lookup below falls back to the same name.
                if (!is_folder(dir + "/romfs"))
                    continue;
                launcher_ini_write(meta.c_str(), "Mod", "name", names[i]);
            }
            Mod &mod = m->items[m->count++];
            mod.id = names[i];
            mod.key = key_text(launcher_fnv_utf16(names[i], 0));
            LauncherIni *mi = launcher_ini_open(meta.c_str());
            char name[1024];
            launcher_ini_get(mi, "Mod", "name", names[i], name, sizeof name);
            mod.name = launcher_clean_text(name, 255);
            mod.spanish = launcher_ini_get_int(mi, "Mod", "valmor_spanish", 0) != 0;
            mod.translation = launcher_ini_get_int(mi, "Mod", "translation", 0) != 0;
            launcher_ini_free(mi);
            // A tick stored under the plain folder name is only the default for the one stored
            // under the hashed key, so the hashed key wins when both exist.
            long long old = launcher_ini_get_int(ini, "Mods", names[i], 0);
            mod.enabled = launcher_ini_get_int(ini, "Mods", mod.key.c_str(), old) != 0;
        }
        kiv_free_strings(names, n);
    }
    // The saved order: each key in turn is brought to the next place; unknown keys are
    // skipped and mods the order does not name keep where the exchanges leave them.
    char order[8192];
    launcher_ini_get(ini, "Mods", "order", "", order, sizeof order);
    launcher_ini_free(ini);
    int placed = 0;
    // With items A, B, C and order "C,A", C changes places with A, giving C, B, A, and then A with
    // B, giving C, A, B. The search starts at placed, so a key named twice cannot move a mod that
    // already has its place.
    for (char *k = order; *k && placed < m->count;) {
        char *comma = strchr(k, ',');
        if (comma)
            *comma = 0;
        if (!*k)
            break;
        for (int i = placed; i < m->count; i++)
            if (m->items[i].key == k) {
                std::swap(m->items[i], m->items[placed]);
                placed++;
                break;
            }
        if (!comma)
            break;
        k = comma + 1;
    }
    rows(w, m, -1);
    return m;
}

void launcher_mods_free(LauncherMods *m)
{
    // Frees memory only. Ticks and order not yet passed through launcher_mods_write_ini and
    // launcher_mods_publish are lost.
    delete m;
}

// Answers 1 when the button belongs to this tab and was handled, even if nothing moved, and 0 for
// other controls or while an action is still running.
int launcher_mods_command(DlgWindow *w, LauncherMods *m, int id)
{
    if (!m || m->busy)
        return 0;
    switch (id) {
    case 1013:
    case 1014:
    case 1018:
    case 1019: break;
    case 1015:
    case 1016: {
        // Without a selection r is negative and nothing moves; the same holds for the top row
        // going up (to = -1) and the bottom row going down (to = count).
        int r = dlg_list_selected(w, 1012);
        int to = id == 1015 ? r - 1 : r + 1;
        if (r >= 0 && to >= 0 && to < m->count) {
            sync_checks(w, m);
            std::swap(m->items[r], m->items[to]);
            // The moved mod stays selected, so pressing the button again moves it further.
            rows(w, m, to);
        }
        return 1;
    }
    default: return 0;
    }
    // The actions below open windows of their own, and another command could arrive while they are
    // open. busy turns it away until the action has ended.
    m->busy = 1;
    if (id == 1013) {
        import_folder(w, m, 0);
    } else if (id == 1014) {
        const char *links[2] = {launcher_text("Carpeta extraída"), launcher_text("ZIP")};
        // Copies, because a text from the dictionary is valid only until the dictionary is
        // rebuilt.
        std::string l0 = links[0], l1 = links[1];
        const char *texts[2] = {l0.c_str(), l1.c_str()};
        // The links answer 100 and 101 in their order; any other answer starts no import.
        int pick =
            dlg_task(w, launcher_text("Traducción"), launcher_text("Formato de la traducción"), "",
                     texts, 2, 100, launcher_text("Cancelar"));
        if (pick == 100)
            import_folder(w, m, 1);
        else if (pick == 101)
            add_zip(w, m, 1);
    } else if (id == 1018) {
        add_zip(w, m, 0);
    } else {
        launcher_catalog(w, m, m->root.c_str());
    }
    m->busy = 0;
    return 1;
}

void launcher_mods_retranslate(DlgWindow *w, LauncherMods *m)
{
    if (!m)
        return;
    // Ticks and selection are read before the columns and rows are set up again, as the redraw
    // replaces both.
    sync_checks(w, m);
    int sel = dlg_list_selected(w, 1012);
    dlg_list_columns(w, 1012, launcher_text("Nombre"), launcher_text("Tipo"));
    rows(w, m, sel);
}

// Does not test busy, because the buttons and the rescan call it while they hold busy themselves.
// Answers 1 only when the mod is in place and in the list.
int launcher_mods_import_zip(DlgWindow *w, LauncherMods *m, const char *archive, const char *name,
                             int translation, const char *source)
{
    if (!m || m->count >= MODS_MAX)
        return 0;
    Mod mod{};
    mod.id = new_id(m);
    // Names and sources may come from the network or from file names: no line breaks or
    // other control characters reach "mod.ini" or the list.
    mod.name = launcher_clean_text(name, 255);
    // A name made only of control characters or invalid bytes is empty after cleaning; the
    // identifier then stands in, so the row still has a text.
    if (mod.name.empty())
        mod.name = mod.id;
    mod.enabled = 1;
    mod.translation = translation != 0;
    mod.key = key_text(launcher_fnv_utf16(mod.id.c_str(), 0));
    std::string dest = m->root + "/" + mod.id;
    std::string clean_source = source ? launcher_clean_text(source, 4095) : "";
    // The hooks read mod and clean_source through these pointers, so both must stay unchanged
    // until the extraction returns. Only after that is mod moved into the list.
    ZipImport z{w, nullptr, &mod, source ? clean_source.c_str() : nullptr};
    ZipHooks hooks{zip_progress, zip_finish, &z};
    kiv_mkdirs(m->root.c_str());
    char err[512];
    int ok = launcher_zip_extract(archive, dest.c_str(), err, sizeof err, &hooks);
    dlg_progress_close(z.progress);
    if (!ok) {
        if (*err)
            launcher_message(w, err, "Mods", DLG_MB_INFO);
        return 0;
    }
    append(w, m, std::move(mod));
    return 1;
}

void launcher_mods_rescan(DlgWindow *w, LauncherMods *m)
{
    if (!m || m->count >= MODS_MAX || m->busy)
        return;
    std::vector<std::string> names;
    // The names are taken once at the start, so a folder that an import creates during the loop is
    // not met again as a new mod.
    if (!names_in(m->root, &names))
        return;
    m->busy = 1;
    sync_checks(w, m);
    int added = 0;
    std::string imports = m->root + "/imports.ini";
    for (const std::string &n : names) {
        if (m->count >= MODS_MAX)
            break;
        if (n[0] == '.')
            continue;
        std::string path = m->root + "/" + n;
        struct stat st;
        // An entry removed since the listing is passed over.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!launcher_mod_valid_id(n.c_str()) || !is_folder(path + "/romfs"))
                continue;
            // Compared without regard to case, so a folder whose name differs from a listed one
            // only in case is not added a second time.
            std::string folded = launcher_fold(n);
            bool listed = false;
            for (int i = 0; i < m->count && !listed; i++)
                listed = launcher_fold(m->items[i].id) == folded;
            if (listed)
                continue;
            // Unlike the imports, this path does not set enabled; the hint at the end asks the
            // user to tick the new mods.
            Mod mod{};
            mod.id = n;
            mod.key = key_text(launcher_fnv_utf16(n.c_str(), 0));
            LauncherIni *mi = launcher_ini_open((path + "/mod.ini").c_str());
            char name[1024];
            launcher_ini_get(mi, "Mod", "name", n.c_str(), name, sizeof name);
            mod.name = launcher_clean_text(name, 255);
            mod.spanish = launcher_ini_get_int(mi, "Mod", "valmor_spanish", 0) != 0;
            mod.translation = launcher_ini_get_int(mi, "Mod", "translation", 0) != 0;
            launcher_ini_free(mi);
            m->items[m->count++] = std::move(mod);
            added++;
        } else if (S_ISREG(st.st_mode) && n.size() > 4 &&
                   launcher_fold(n.substr(n.size() - 4)) == ".zip") {
            std::string marker = import_marker(n.c_str(), st);
            LauncherIni *ii = launcher_ini_open(imports.c_str());
            // If "imports.ini" exists but cannot be read, the archive counts as done; otherwise it
            // could be imported again on every rescan. A missing file opens as empty, so the first
            // archive is still taken.
            bool done = !ii || launcher_ini_has(ii, "Imported", marker.c_str());
            launcher_ini_free(ii);
            // An archive still being written gets no marker, so a later rescan looks at it again.
            if (done || !settled(path, st))
                continue;
            // The marker is written before the import. An archive that fails is therefore not
            // tried again, with its message, on each rescan, and one that cannot be marked is not
            // imported at all.
            if (!launcher_ini_write(imports.c_str(), "Imported", marker.c_str(), "1"))
                continue;
            // The import redraws the list itself; rows added above are already in items.
            rows(w, m, -1);
            // The redraw just before gives the list as many rows as items has. Without it, the
            // import would find different counts and could not read the ticks.
            launcher_mods_import_zip(w, m, path.c_str(), n.c_str(), 0, nullptr);
        }
    }
    m->busy = 0;
    // Only folders are counted, since an import draws its own row and hint.
    if (added) {
        rows(w, m, -1);
        launcher_set_control_text(w, 1017,
                                  "Se han detectado mods nuevos. Marca sus casillas para "
                                  "activarlos.");
    }
}

// Changes only the INI object in memory; the caller has to save it. Two mods with keys K1 and K2
// give one tick each and "order=K1,K2", top row first. It answers 0 at the first key that is
// refused.
int launcher_mods_write_ini(DlgWindow *w, LauncherMods *m, LauncherIni *ini)
{
    sync_checks(w, m);
    std::string order;
    for (int i = 0; i < m->count; i++) {
        if (!launcher_ini_set(ini, "Mods", m->items[i].key.c_str(),
                              m->items[i].enabled ? "1" : "0"))
            return 0;
        if (i)
            order += ",";
        order += m->items[i].key;
    }
    return launcher_ini_set(ini, "Mods", "order", order.c_str());
}

// Writes the folder names of the enabled mods, one per line from the top row down. It uses the
// ticks held in items and does not read the list control, so launcher_mods_write_ini, which does,
// has to come first.
int launcher_mods_publish(LauncherMods *m)
{
    kiv_mkdirs(m->root.c_str());
    std::string text;
    for (int i = 0; i < m->count; i++) {
        if (!m->items[i].enabled)
            continue;
        // Refused before anything is written, so the previous "active.txt" stays. With no mod
        // enabled the file is still written, empty, which clears the earlier selection.
        if (m->items[i].id.size() > 512)
            return 0;
        text += m->items[i].id + "\n";
    }
    std::string path = m->root + "/active.txt";
    return kiv_write_file_atomic(path.c_str(), text.data(), text.size()) == 0;
}

int launcher_mods_has_spanish(const LauncherMods *m)
{
    if (!m)
        return 0;
    for (int i = 0; i < m->count; i++)
        if (m->items[i].spanish)
            return 1;
    return 0;
}

// Turns the Spanish translation on or off in the list. With enable set, the first such mod from
// the top is ticked and further ones are cleared, so two copies are never active together; with 0
// all of them are cleared. Other mods keep their ticks, and nothing is saved here.
void launcher_mods_select_spanish(DlgWindow *w, LauncherMods *m, int enable)
{
    if (!m)
        return;
    sync_checks(w, m);
    bool taken = false;
    for (int i = 0; i < m->count; i++) {
        if (!m->items[i].spanish)
            continue;
        m->items[i].enabled = enable && !taken;
        if (m->items[i].enabled)
            taken = true;
    }
    rows(w, m, -1);
}

void launcher_mods_spanish(DlgWindow *w, LauncherMods *m)
{
    if (!m || m->busy)
        return;
    // Held while the question and the folder import are open, so no other mod command or rescan
    // starts meanwhile.
    m->busy = 1;
    std::string l0 = launcher_text("Descargar de VALMOR");
    std::string l1 = launcher_text("Instalar carpeta extraída");
    const char *links[2] = {l0.c_str(), l1.c_str()};
    std::string title = launcher_text("Español · VALMOR 7.0");
    std::string head = launcher_text("Traducción española y créditos");
    std::string body = launcher_text(
        "Traducción al español de VALMOR, versión 7.0. Todo el mérito de la traducción es de su "
        "equipo: descárgala de su página y apoya su trabajo. Para instalarla, extrae el archivo "
        "descargado y elige la carpeta que contiene romfs (o la propia carpeta romfs).");
    // 100 opens the project's page and installs nothing; 101 imports the extracted folder as kind
    // 2, which marks it as the Spanish translation.
    int pick = dlg_task(w, title.c_str(), head.c_str(), body.c_str(), links, 2, 100,
                        launcher_text("Cerrar"));
    if (pick == 100)
        dlg_open_uri(w, SPANISH_PAGE);
    else if (pick == 101)
        import_folder(w, m, 2);
    m->busy = 0;
}
